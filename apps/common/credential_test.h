// The credential test of the Qt programs: checks an address, a data port,
// TLS-PSK credentials and a system password against a Lanbox, the way its
// port driver will meet the device, and says in one message box what it
// found.
//
// RunCredentialTest blocks for at most a few seconds (every connect and
// every wait is limited to 2 s; a silent device ends the test within about
// 8 s) and may run on any thread; CredentialTask (network_task.h) runs it
// off the GUI thread. Every connection the test opens is closed before it
// returns, whatever the outcome.
//
// The steps, in order:
//  1. TLS on and an empty identity: message 446.
//  2. The address resolves (host_address.h), else message 656.
//  3. The data port is probed with a connect: refused is remembered, any
//     other failure (a time-out is ETIMEDOUT) is a socket error box.
//  4. The command port (data port + 1094) is connected; the first
//     connection always tries TLS, whatever the TLS box says. Refused:
//     message 658 (data port 8000) or 659; no answer: message 666.
//  5. The TLS handshake (2 s): an invalid message is 445 with TLS on, else a
//     retry without TLS on a new connection; a refusal is 447 (TLS on) or
//     448; any other failure is a library error box with TLS on, else a
//     retry without TLS.
//  6. The password is sent with its zero byte (one record under TLS).
//  7. One reply is awaited (2 s) and judged: a 30-byte status image is 372
//     (or 448 when TLS worked although the box is off, or 665 when the data
//     port refused); "PASSW" is 450 (a password was given) or 449; anything
//     else is 660 with the byte count and the first bytes.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace portvane::apps {

// What a dialog's fields hold when the test starts.
struct CredentialInput {
  // The address field as typed: a dotted IPv4 address or a host name.
  QString address;
  uint16_t data_port = 8000;
  // The dialog's "encrypted connection (TLS-PSK)" box.
  bool tls = false;
  // The PSK identity; sent in UTF-8, "*" when empty (possible only with tls
  // off, since an empty identity with tls on stops the test at once).
  QString identity;
  // The pre-shared key bytes as the key field's display mode gives them
  // (KeyFromField in psk_key_text.h).
  QByteArray key;
  // The system password in 8-bit characters (PasswordBytes in
  // psk_key_text.h), without its terminating zero; at most 39 bytes are used.
  QByteArray password;
};

// The icon of a message box.
enum class BoxIcon { kInformation, kWarning, kError };

// How a test ended: exactly one message box.
struct CredentialOutcome {
  enum class Kind {
    kMessage,       // a message of the string table (message_id, args)
    kSocketError,   // a socket error box (error = errno value, step)
    kLibraryError,  // a tessel error box (error = the result code, step)
  };
  Kind kind = Kind::kMessage;
  // kMessage: 372, 445 to 450, 656, 658, 659, 660, 665 or 666.
  int message_id = 0;
  // The placeholders of the message in order: 656 the address as typed; 660
  // the byte count and the detail (":" and up to four " %02x", "..." when
  // there were more, empty for no bytes); 665 command port and data port;
  // 666 command port, data port and the text of 667 or 668.
  QStringList args;
  BoxIcon icon = BoxIcon::kInformation;
  // The step named in an error box's caption: "select()", "recv()",
  // "TlsHandshake", "tessel_encrypt", "tessel_decrypt"; empty for the
  // connects and the probe.
  QString step;
  // kSocketError: the errno value (ETIMEDOUT for a time-out);
  // kLibraryError: the TesselResult.
  int error = 0;
  // What the test went through, for callers and tests: whether the reply
  // came over TLS, how many connections reached the command port, whether
  // the data port accepted, and the reply bytes as received (decrypted).
  bool used_tls = false;
  int command_connections = 0;
  bool data_port_accepted = false;
  QByteArray reply;
};

// Runs the test; blocks (see above). Never throws.
CredentialOutcome RunCredentialTest(const CredentialInput& input);

// The box to show for an outcome, in the current language: caption 657 for
// message 656, string 258 + ": " + step for error boxes (258 alone when the
// step is empty), 258 otherwise.
QString OutcomeCaption(const CredentialOutcome& outcome);
// The box's text: the message with its placeholders filled; for a socket
// error SocketErrorText(error); for a library error TesselErrorText(error).
QString OutcomeText(const CredentialOutcome& outcome);

// "WSAECONNREFUSED" and the like for an errno value; empty when the value
// has no such name.
QString SocketErrorName(int errno_value);
// The socket error box's text: the name, a blank and the system's text for
// the error, or "Error 0x%x" (with the errno value) when there is no name.
QString SocketErrorText(int errno_value);
// "TESSEL_INVALID_MESSAGE" and the like; empty for an unknown code.
QString TesselResultName(int32_t result);
// "Error %d: %s" with the code and its name, or "Unknown Tessel error %d".
QString TesselErrorText(int32_t result);

}  // namespace portvane::apps
