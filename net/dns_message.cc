/*
 * Encodes a query into a fixed 200-byte buffer and decodes a received datagram. Both BuildDnsQuery
 * overloads go through Build, which writes the header, the labels of host and domain, the closing
 * zero and the question's type and class. ParseDnsReply checks the identifier and the response
 * code, then walks questions and answers with one running offset until it meets an IPv4 address
 * record. It sets the result to garbled before the walk, so each early return inside it reports
 * that.
 */
#include "net/dns_message.h"

#include <cstring>

namespace portvane::net {

namespace {

template <class Ch>
void PutLabels(std::basic_string_view<Ch> name, uint8_t (&buf)[kDnsQuerySize], size_t* size) {
  size_t start = 0;
  while (start < name.size()) {
    size_t end = start;
    while (end < name.size() && name[end] != Ch('.') && name[end] != Ch(',')) ++end;
    const size_t len = end - start;
    // The 2 stands for the length byte and the closing zero: at size 190 a label of 8 characters
    // fits and one of 9 is left out. Later, shorter labels are still tried.
    if (len > 0 && len + *size + 2 <= kDnsQuerySize) {
      buf[(*size)++] = static_cast<uint8_t>(len);
      for (size_t i = start; i < end; ++i) buf[(*size)++] = static_cast<uint8_t>(name[i] & 0xFF);
    }
    if (end >= name.size() || name[end] == Ch(',')) break;
    start = end + 1;
  }
}

template <class Ch>
size_t Build(std::basic_string_view<Ch> host, std::basic_string_view<Ch> domain,
             uint8_t (&buf)[kDnsQuerySize]) {
  static const uint8_t header[12] = {kDnsIdHigh, kDnsIdLow, 0x01, 0x00, 0x00, 0x01,
                                     0x00,       0x00,      0x00, 0x00, 0x00, 0x00};
  std::memcpy(buf, header, sizeof header);
  size_t size = sizeof header;
  PutLabels(host, buf, &size);
  if (!domain.empty()) PutLabels(domain, buf, &size);
  buf[size++] = 0;  // always fits: a label is written only with 2 bytes to spare
  for (int field = 0; field < 2; ++field) {  // type A, class IN
    // A name that fills the buffer can leave no room for these fields, so each is written only
    // when its two bytes fit.
    if (kDnsQuerySize - size >= 2) {
      buf[size++] = 0x00;
      buf[size++] = 0x01;
    }
  }
  return size;
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Skips a name at *off; false when it runs past length.
bool SkipName(const uint8_t* d, size_t length, size_t* off) {
  for (;;) {
    if (*off >= length) return false;
    const uint8_t b = d[*off];
    if (b == 0) {
      *off += 1;
      return true;
    }
    // The pointer is stepped over and not followed, so each pass moves forward and the walk must
    // end.
    if (b >= 64) {  // a compression pointer ends the name
      if (*off + 2 > length) return false;
      *off += 2;
      return true;
    }
    *off += 1 + static_cast<size_t>(b);
  }
}

}  // namespace

size_t BuildDnsQuery(std::u16string_view host, std::u16string_view domain,
                     uint8_t (&buf)[kDnsQuerySize]) {
  return Build<char16_t>(host, domain, buf);
}

size_t BuildDnsQuery(std::string_view host, std::string_view domain,
                     uint8_t (&buf)[kDnsQuerySize]) {
  return Build<char>(host, domain, buf);
}

DnsReply ParseDnsReply(const uint8_t* d, size_t length) {
  DnsReply r;
  if (length < 2 || d[0] != kDnsIdHigh || d[1] != kDnsIdLow) return r;
  if (length < 12) {
    r.kind = DnsReplyKind::kGarbled;
    return r;
  }
  r.rcode = d[3] & 0x0F;
  if (r.rcode != 0) {
    r.kind = DnsReplyKind::kRefused;
    return r;
  }
  unsigned questions = Be16(d + 4);
  unsigned answers = Be16(d + 6);
  size_t off = 12;
  r.kind = DnsReplyKind::kGarbled;
  // Questions come first in the message and are counted down before the answers; both begin with a
  // name.
  while (questions + answers != 0) {
    if (!SkipName(d, length, &off)) return r;
    if (questions != 0) {
      if (off + 4 > length) return r;
      // For the name a.bc the question has 6 bytes of name and 4 of type and class, so the first
      // answer starts at 12 + 10 = 22.
      off += 4;
      --questions;
      continue;
    }
    // Ten fixed bytes follow the name: type, class, a four-byte lifetime and the data length at
    // offset 8.
    if (off + 10 > length) return r;
    const uint16_t type = Be16(d + off);
    const uint16_t klass = Be16(d + off + 2);
    const size_t data_len = Be16(d + off + 8);
    if (type == 1 && klass == 1) {
      // The address is the record's data: it must hold four bytes and lie
      // within the datagram as a whole.
      if (data_len < 4 || off + 10 + data_len > length) return r;
      std::memcpy(&r.address, d + off + 10, 4);
      r.kind = DnsReplyKind::kAnswered;
      return r;
    }
    // Other records, such as an alias in front of the address, are passed by their own data
    // length.
    off += 10 + data_len;
    if (off > length) return r;
    --answers;
  }
  r.kind = DnsReplyKind::kNoAddress;
  return r;
}

}  // namespace portvane::net
