// How the Qt programs turn an address field into an IPv4 address: through
// the system's resolver (getaddrinfo), not the drivers' own DNS client.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace portvane::apps {

// Leading blanks are skipped and the text is taken in 8-bit characters. A
// text without a letter must be a dotted IPv4 address (the forms inet_aton
// accepts); a text with a letter is a host name, looked up by the system's
// resolver (IPv4 only), and its first address is used. *address is in
// network byte order. False when the text is neither; this may block for as
// long as the resolver takes.
bool ResolveHostAddress(const QString& text, uint32_t* address);

// Only the dotted form of ResolveHostAddress (no lookup): false for a text
// that inet_aton refuses.
bool ParseDottedAddress(const QString& text, uint32_t* address);

// True when the text holds a letter (A-Z, a-z), so that it counts as a host
// name.
bool HasLetter(const QString& text);

// "a.b.c.d" for an address in network byte order.
QString DottedAddress(uint32_t address);

}  // namespace portvane::apps
