/*
 * Turns configured texts into a bounded array of server addresses and one comma-separated domain
 * text, with the same templates for 8-bit and UTF-16 characters. BuildDnsLists drives the work:
 * each value passes through Take, which applies the length rule and the character width, and then
 * into ParseAddressList or AddDomains, which append to the shared lists. The resolver file is read
 * only when the registry's texts gave no server. Duplicate servers are removed last, so a repeated
 * address takes up one of the seven places while the lists are being filled.
 */
#include "net/dns_config.h"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace portvane::net {

namespace {

template <class Ch>
bool IsDigit(Ch c) {
  return c >= Ch('0') && c <= Ch('9');
}

template <class Ch>
Ch Lower(Ch c) {
  return (c >= Ch('A') && c <= Ch('Z')) ? static_cast<Ch>(c - Ch('A') + Ch('a')) : c;
}

template <class Ch>
bool EqualNoCase(std::basic_string_view<Ch> a, std::basic_string_view<Ch> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The text of a value in the variant's width and length rule; nullopt when
// the value does not count.
template <class Ch>
std::optional<std::basic_string<Ch>> Take(const std::optional<std::u16string>& v,
                                         DnsVariant variant) {
  if (!v) return std::nullopt;
  std::u16string s = *v;
  // A text of exactly 119 characters passes in both variants; one of 120 is dropped for kLanbox
  // and loses its last character for kModem.
  if (s.size() > kMaxDnsValueChars) {
    if (variant == DnsVariant::kLanbox) return std::nullopt;
    s.resize(kMaxDnsValueChars);
  }
  std::basic_string<Ch> out;
  out.reserve(s.size());
  for (char16_t c : s) {
    // The 8-bit variant keeps characters below 0x100 as one byte and turns the others into '?'.
    if constexpr (sizeof(Ch) == 1)
      out.push_back(c < 0x100 ? static_cast<Ch>(c) : Ch('?'));
    else
      out.push_back(static_cast<Ch>(c));
  }
  return out;
}

template <class Ch>
std::basic_string<Ch> Widen(const std::string& s) {
  return std::basic_string<Ch>(s.begin(), s.end());
}

template <class Ch>
void AddServers(const std::optional<std::u16string>& primary,
                const std::optional<std::u16string>& fallback, DnsVariant variant,
                DnsLists<Ch>* lists) {
  size_t added = 0;
  if (auto t = Take<Ch>(primary, variant)) added = ParseAddressList<Ch>(*t, lists);
  // The fallback counts when the primary added nothing: it was absent, dropped for its length,
  // malformed from the start, or held just 0.0.0.0.
  if (added == 0) {
    if (auto t = Take<Ch>(fallback, variant)) ParseAddressList<Ch>(*t, lists);
  }
}

template <class Ch>
void AddDomainValue(const std::optional<std::u16string>& v, DnsVariant variant,
                    DnsLists<Ch>* lists) {
  if (auto t = Take<Ch>(v, variant)) AddDomains<Ch>(*t, lists);
}

}  // namespace

template <class Ch>
int ScanDotted(std::basic_string_view<Ch> text, size_t* pos, uint32_t* address) {
  uint8_t octets[4] = {0, 0, 0, 0};
  int dots = 0;
  size_t i = *pos;
  for (; i < text.size(); ++i) {
    const Ch c = text[i];
    if (IsDigit(c)) {
      // The cast keeps the low 8 bits, so an octet written as 300 becomes 44 and does not end the
      // scan.
      octets[dots] = static_cast<uint8_t>(octets[dots] * 10 + (c - Ch('0')));
    } else if (c == Ch('.')) {
      // Leaving at the fourth dot, before another digit is read, keeps the index into octets at 3
      // or below.
      if (++dots == 4) break;
    } else {
      break;
    }
  }
  *pos = i;
  // Copying bytes puts the first octet first in memory whatever the byte order of the host.
  std::memcpy(address, octets, 4);
  return dots;
}

bool ParseAddressShortcut(std::u16string_view text, uint32_t* address) {
  size_t pos = 0;
  while (pos < text.size() && text[pos] == u' ') ++pos;
  if (pos >= text.size() || !IsDigit(text[pos])) return false;
  uint32_t a = 0;
  if (ScanDotted<char16_t>(text, &pos, &a) != 3) return false;
  *address = a;
  return true;
}

template <class Ch>
size_t ParseAddressList(std::basic_string_view<Ch> text, DnsLists<Ch>* lists) {
  size_t added = 0;
  size_t pos = 0;
  while (lists->server_count < kMaxDnsServers) {
    while (pos < text.size() && text[pos] == Ch(' ')) ++pos;
    if (pos >= text.size() || !IsDigit(text[pos])) break;
    uint32_t a = 0;
    if (ScanDotted<Ch>(text, &pos, &a) != 3) break;
    if (a != 0) {
      lists->servers[lists->server_count++] = a;
      ++added;
    }
    if (pos >= text.size()) break;
    ++pos;  // the one separator after an item
  }
  return added;
}

template <class Ch>
void AddDomains(std::basic_string_view<Ch> text, DnsLists<Ch>* lists) {
  std::basic_string<Ch>& list = lists->domains;
  size_t start = 0;
  // The last item sets start to size + 1, which ends the loop; a trailing comma gives one more,
  // empty item that is skipped.
  while (start <= text.size()) {
    size_t end = text.find(Ch(','), start);
    if (end == std::basic_string_view<Ch>::npos) end = text.size();
    const std::basic_string_view<Ch> item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    bool present = false;
    std::basic_string_view<Ch> have(list);
    size_t p = 0;
    while (p <= have.size() && !have.empty()) {
      size_t e = have.find(Ch(','), p);
      if (e == std::basic_string_view<Ch>::npos) e = have.size();
      // Whole items are compared, so "corp" is still added to a list that holds "corp.example".
      if (EqualNoCase(have.substr(p, e - p), item)) {
        present = true;
        break;
      }
      p = e + 1;
    }
    if (present) continue;
    if (!list.empty()) {
      if (list.size() >= kMaxDomainChars) return;
      list.push_back(Ch(','));
    }
    for (Ch c : item) {
      // The limit is tested before each character, so the text stays within 119: a list of 110
      // takes the comma and the first 8 characters of the next item.
      if (list.size() >= kMaxDomainChars) return;  // the rest is cut off
      list.push_back(c);
    }
  }
}

template <class Ch>
void RemoveDuplicateServers(DnsLists<Ch>* lists) {
  // Going downwards means that the entry moved into the gap has already been compared with all
  // those before it. The order can change: A A B C becomes A C B. With fewer than two servers the
  // loop body does not run.
  for (size_t i = lists->server_count; i-- > 1;) {
    for (size_t j = 0; j < i; ++j) {
      if (lists->servers[j] == lists->servers[i]) {
        lists->servers[i] = lists->servers[lists->server_count - 1];
        --lists->server_count;
        break;
      }
    }
  }
}

template <class Ch>
void BuildDnsLists(const TcpIpValues& values, DnsVariant variant,
                   const std::string& resolv_conf_path, DnsLists<Ch>* lists) {
  *lists = DnsLists<Ch>{};
  for (const TcpIpValues::Interface& itf : values.interfaces) {
    AddServers<Ch>(itf.name_server, itf.dhcp_name_server, variant, lists);
    AddDomainValue<Ch>(itf.domain, variant, lists);
  }
  AddServers<Ch>(values.name_server, values.dhcp_name_server, variant, lists);
  AddDomainValue<Ch>(values.domain, variant, lists);
  AddDomainValue<Ch>(values.search_list, variant, lists);
  if (lists->server_count == 0) {
    const ResolvConf rc = ReadResolvConf(resolv_conf_path);
    ParseAddressList<Ch>(Widen<Ch>(rc.name_servers), lists);
    // Domains already taken from the registry stay in front; the file's are appended behind them.
    AddDomains<Ch>(Widen<Ch>(rc.domains), lists);
  }
  RemoveDuplicateServers(lists);
}

ResolvConf ReadResolvConf(const std::string& path) {
  ResolvConf rc;
  // A file that cannot be opened fails the first getline, and both texts stay empty.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find_first_of("#;");
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string key;
    if (!(words >> key)) continue;
    std::string word;
    if (key == "nameserver") {
      // IPv4 servers only: the client asks over IPv4.
      in_addr a{};
      // One address is taken per line. inet_pton accepts nothing but a full dotted address, so no
      // malformed item can end ParseAddressList early.
      if (words >> word && inet_pton(AF_INET, word.c_str(), &a) == 1) {
        if (!rc.name_servers.empty()) rc.name_servers += ',';
        rc.name_servers += word;
      }
    } else if (key == "search" || key == "domain") {
      while (words >> word) {
        while (!word.empty() && word.back() == '.') word.pop_back();
        // A comma inside a word would split it in two once the text is read as a list. A word of
        // dots alone is empty by now.
        if (word.empty() || word.find(',') != std::string::npos) continue;
        if (!rc.domains.empty()) rc.domains += ',';
        rc.domains += word;
      }
    }
  }
  return rc;
}

// The template bodies are in this source file, so other files can link only against the character
// types instantiated here.
#define PV_DNS_INSTANTIATE(Ch)                                                              \
  template int ScanDotted<Ch>(std::basic_string_view<Ch>, size_t*, uint32_t*);             \
  template size_t ParseAddressList<Ch>(std::basic_string_view<Ch>, DnsLists<Ch>*);         \
  template void AddDomains<Ch>(std::basic_string_view<Ch>, DnsLists<Ch>*);                 \
  template void RemoveDuplicateServers<Ch>(DnsLists<Ch>*);                                 \
  template void BuildDnsLists<Ch>(const TcpIpValues&, DnsVariant, const std::string&,      \
                                  DnsLists<Ch>*);
PV_DNS_INSTANTIATE(char)
PV_DNS_INSTANTIATE(char16_t)
#undef PV_DNS_INSTANTIATE

}  // namespace portvane::net
