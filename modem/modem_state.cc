/*
 * Maps the numeric codes of the modem state to display text and classifies disconnect causes. The
 * functions are pure lookups that touch no modem state, so they need no lock and can be called in
 * any order. The returned pointers refer to string literals: they are never null and must not be
 * freed.
 */
#include "modem/modem_state.h"

namespace portvane::modem {

const char* DisconnectCauseText(DisconnectCause cause) {
  switch (cause) {
    case DisconnectCause::kNone: return "";
    case DisconnectCause::kLocalAtCommand: return "local AT command";
    case DisconnectCause::kDtrDropped: return "DTR dropped";
    case DisconnectCause::kPortWasClosed: return "port was closed";
    case DisconnectCause::kCarrierLost: return "carrier lost";
    case DisconnectCause::kRemoteHungUp: return "remote modem has hung up";
    case DisconnectCause::kInterruptedFromKeyboard: return "interrupted from keyboard";
    case DisconnectCause::kInterruptedByDtr: return "interrupted by DTR";
    case DisconnectCause::kNoTcpConnection: return "no TCP connection";
    case DisconnectCause::kClosedDuringHandshake: return "connection closed during handshake";
    case DisconnectCause::kNoModemIdentification: return "got no modem identification";
    case DisconnectCause::kBadModemId: return "bad modem ID";
    case DisconnectCause::kIncompatibleProtocol: return "incompatible protocol versions";
    case DisconnectCause::kNotAnswered: return "call was not answered";
    case DisconnectCause::kNoDnsServers: return "local config has no DNS servers";
    case DisconnectCause::kCouldNotSendDnsQuery: return "could not send DNS query";
    case DisconnectCause::kDnsError1: return "DNS error 1: bad query";
    case DisconnectCause::kDnsError2: return "DNS error 2: server failure";
    case DisconnectCause::kDnsError3: return "DNS error 3: no such host name";
    case DisconnectCause::kDnsError4: return "DNS error 4: bad query type";
    case DisconnectCause::kDnsError5: return "DNS error 5: refused by policy";
    case DisconnectCause::kUnexpectedDnsError: return "unexpected DNS error code";
    case DisconnectCause::kGarbledDnsReply: return "DNS server sent a garbled reply";
    case DisconnectCause::kNoDnsReply: return "no reply from any DNS server";
    case DisconnectCause::kOutOfMemoryForSsl: return "out of memory for SSL context";
    case DisconnectCause::kSslHandshakeFailed: return "SSL handshake failed";
  }
  // Reached only for a value that is none of the enumerators, for example one cast from a stray
  // integer.
  return "";
}

// The causes are listed one by one, so a newly added enumerator counts as false until it is named
// here.
bool EndsEstablishedCall(DisconnectCause cause) {
  return cause == DisconnectCause::kLocalAtCommand || cause == DisconnectCause::kDtrDropped ||
         cause == DisconnectCause::kCarrierLost || cause == DisconnectCause::kRemoteHungUp;
}

const char* ResultText(uint8_t code) {
  // The index is the result code, so the order is fixed and the empty text at 5 must stay to keep
  // the later ones in place: 7 gives "BUSY".
  static const char* const kTexts[] = {"OK",    "CONNECT", "RING",  "NO CARRIER", "ERROR",
                                       "",      "NO DIALTONE", "BUSY", "NO ANSWER"};
  // The table has nine entries, so 8 is the last valid index and codes from 9 up give an empty
  // text.
  return code < sizeof kTexts / sizeof kTexts[0] ? kTexts[code] : "";
}

}  // namespace portvane::modem
