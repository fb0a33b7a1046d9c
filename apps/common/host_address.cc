/*
 * Turns typed text into an IPv4 address and back. The text becomes Latin-1 bytes without leading
 * blanks; a letter in them decides between a resolver lookup and inet_aton, and addresses stay in
 * network byte order throughout.
 */
#include "apps/common/host_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "apps/common/psk_key_text.h"

namespace portvane::apps {

namespace {

// The 8-bit text without its leading blanks.
QByteArray Prepared(const QString& text) {
  QByteArray bytes = EightBit(text, 4096);
  qsizetype i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t')) ++i;
  return bytes.mid(i);
}

// Only ASCII letters count. The x in "0x7f.1" is enough to send that text to getaddrinfo instead
// of inet_aton.
bool HasLetterBytes(const QByteArray& bytes) {
  for (char c : bytes)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return false;
}

bool Dotted(const QByteArray& bytes, uint32_t* address) {
  // A zero byte inside would cut the text short: such a text is no address.
  if (bytes.contains('\0')) return false;
  in_addr a{};
  // Short forms pass too: "10.1" is read as 10.0.0.1.
  if (inet_aton(bytes.constData(), &a) == 0) return false;
  *address = a.s_addr;
  return true;
}

}  // namespace

bool HasLetter(const QString& text) { return HasLetterBytes(EightBit(text, 4096)); }

bool ParseDottedAddress(const QString& text, uint32_t* address) {
  return Dotted(Prepared(text), address);
}

bool ResolveHostAddress(const QString& text, uint32_t* address) {
  const QByteArray bytes = Prepared(text);
  if (!HasLetterBytes(bytes)) return Dotted(bytes, address);
  if (bytes.contains('\0')) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(bytes.constData(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  bool ok = false;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sa;
    std::memcpy(&sa, ai->ai_addr, sizeof sa);
    *address = sa.sin_addr.s_addr;
    ok = true;
    break;
  }
  // The loop leaves by break, not return, so that the list is freed on success as well.
  freeaddrinfo(list);
  return ok;
}

QString DottedAddress(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return QString::fromLatin1(buf);
}

}  // namespace portvane::apps
