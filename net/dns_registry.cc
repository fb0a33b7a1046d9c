/*
 * Collects the machine's TCP/IP texts from the registry into one TcpIpValues. Read takes the
 * values of each interface subkey in enumeration order and then the global ones, all through
 * ReadSz. A key or value that cannot be read leaves its part empty, and no error reaches the
 * caller.
 */
#include "net/dns_registry.h"

#include <cstring>

#include "platform/registry.h"

namespace portvane::net {

namespace {

constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

// A REG_SZ value as UTF-16 without its terminator; other types do not count.
std::optional<std::u16string> ReadSz(const reg::Key& key, const char* name) {
  uint32_t type = 0;
  uint32_t size = 0;
  // The first query passes no buffer and fetches just the type and the size in bytes.
  if (key.QueryValue(name, &type, nullptr, &size) != ERROR_SUCCESS || type != reg::REG_SZ)
    return std::nullopt;
  std::u16string text(size / 2, u'\0');
  if (size >= 2) {
    uint32_t got = size;
    // The value may change between the two queries, so the type is checked again and the length
    // taken from the second.
    if (key.QueryValue(name, &type, text.data(), &got) != ERROR_SUCCESS || type != reg::REG_SZ)
      return std::nullopt;
    text.resize(got / 2);
  }
  const size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  return text;
}

}  // namespace

TcpIpValues RegistryDnsConfig::Read() const {
  TcpIpValues v;
  reg::Key params;
  if (reg::Key::LocalMachine().Open(kParameters, &params) != ERROR_SUCCESS) return v;
  reg::Key interfaces;
  if (params.Open("Interfaces", &interfaces) == ERROR_SUCCESS) {
    std::string name;
    for (uint32_t i = 0; interfaces.EnumKey(i, &name) == ERROR_SUCCESS; ++i) {
      reg::Key itf;
      // An interface that cannot be opened is passed over, and the enumeration goes on.
      if (interfaces.Open(name, &itf) != ERROR_SUCCESS) continue;
      TcpIpValues::Interface entry;
      entry.name_server = ReadSz(itf, "NameServer");
      entry.dhcp_name_server = ReadSz(itf, "DhcpNameServer");
      entry.domain = ReadSz(itf, "Domain");
      v.interfaces.push_back(std::move(entry));
    }
  }
  v.name_server = ReadSz(params, "NameServer");
  v.dhcp_name_server = ReadSz(params, "DhcpNameServer");
  v.domain = ReadSz(params, "Domain");
  v.search_list = ReadSz(params, "SearchList");
  return v;
}

}  // namespace portvane::net
