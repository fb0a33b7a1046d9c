// Where the drivers' DNS client finds its servers and search domains, and
// how it turns the configured texts into its two lists.
//
// The values come from the TCP/IP parameters key of the registry and its
// interface subkeys (NameServer, DhcpNameServer, Domain, SearchList; REG_SZ
// only). Where they name no server at all, the resolver configuration file
// (paths::ResolvConf(): nameserver, search, domain) fills the same lists.
// Both are read again at every resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portvane::net {

inline constexpr size_t kMaxDnsServers = 7;
inline constexpr size_t kMaxDomainChars = 119;   // the list's capacity
inline constexpr size_t kMaxDnsValueChars = 119;  // longer values: see DnsVariant

// The two drivers read the same values with different character widths and
// one different rule for long values.
enum class DnsVariant : uint8_t {
  kLanbox,  // UTF-16 texts; a value longer than 119 characters is ignored
  kModem,   // 8-bit texts; a value longer than 119 characters is cut to 119
};

// The configured texts as read, UTF-16 as the registry keeps them.
struct TcpIpValues {
  struct Interface {
    std::optional<std::u16string> name_server, dhcp_name_server, domain;
  };
  std::vector<Interface> interfaces;  // in enumeration order
  std::optional<std::u16string> name_server, dhcp_name_server, domain, search_list;
};

// The source of the texts: the registry in the drivers, fixed values in
// tests. Read is called once per resolution.
class DnsConfigSource {
 public:
  virtual ~DnsConfigSource() = default;
  virtual TcpIpValues Read() const = 0;
};

// Fixed values (tests, tools).
class StaticDnsConfig final : public DnsConfigSource {
 public:
  explicit StaticDnsConfig(TcpIpValues values = {}) : values_(std::move(values)) {}
  TcpIpValues Read() const override { return values_; }
  void Set(TcpIpValues values) { values_ = std::move(values); }

 private:
  TcpIpValues values_;
};

// Servers (at most 7, no 0.0.0.0, duplicates removed) and the
// comma-separated domain list (at most 119 characters) of one resolution.
// Ch is char16_t for the Lanbox driver and char for the modem driver.
template <class Ch>
struct DnsLists {
  uint32_t servers[kMaxDnsServers] = {};
  size_t server_count = 0;
  std::basic_string<Ch> domains;
};

// Dotted IPv4 scan as the drivers do it: digits build the current octet
// (kept to 8 bits), a dot moves to the next one, a fourth dot or any other
// character ends the scan. Returns the number of dots seen (4 when a fourth
// ended the scan) and the position where the scan stopped.
template <class Ch>
int ScanDotted(std::basic_string_view<Ch> text, size_t* pos, uint32_t* address);

// The address shortcut of the Lanbox driver: leading blanks skipped, a
// digit first and exactly three dots make the text an address.
bool ParseAddressShortcut(std::u16string_view text, uint32_t* address);

// Appends the addresses of a NameServer-style text (items separated by one
// comma or blank) while the list has room; returns how many were added.
template <class Ch>
size_t ParseAddressList(std::basic_string_view<Ch> text, DnsLists<Ch>* lists);

// Appends the comma-separated items of text that the list does not hold yet
// (compared without regard to case), up to the list's capacity.
template <class Ch>
void AddDomains(std::basic_string_view<Ch> text, DnsLists<Ch>* lists);

// Removes duplicate servers: from the last position down to the second, an
// address found earlier is replaced by the current last one.
template <class Ch>
void RemoveDuplicateServers(DnsLists<Ch>* lists);

// Builds both lists from the registry's texts in the drivers' order
// (interfaces, then the global values); when they give no server, the
// resolver configuration file at resolv_conf_path fills the lists.
template <class Ch>
void BuildDnsLists(const TcpIpValues& values, DnsVariant variant,
                   const std::string& resolv_conf_path, DnsLists<Ch>* lists);

// The resolver configuration file's content: nameserver lines as an
// address-list text, search and domain lines as a comma-separated text.
struct ResolvConf {
  std::string name_servers;
  std::string domains;
};
ResolvConf ReadResolvConf(const std::string& path);

}  // namespace portvane::net
