#include "config/port_entry.h"

#include <cstdio>

#include "config/scramble.h"

namespace portvane::config {

const char* DriverName(int driver) { return driver == kLanboxDriver ? "Vanelink" : "Vanedial"; }

const char* PortTypeName(PortType type) {
  switch (type) {
    case LanboxPort:
      return "lanbox";
    case LanModem:
      return "modem";
    case SoftLinkPassive:
      return "softlink-passive";
    case SoftLinkActive:
      return "softlink-active";
  }
  return "unknown";
}

PortEntry::PortEntry(int driver_, int index_, int com_)
    : driver(driver_),
      index(index_),
      com(com_),
      type(driver_ == kLanboxDriver ? LanboxPort : LanModem),
      stored_type(type),
      listen_port(static_cast<uint16_t>(8000 + 100 * index_)),
      tls_listen_port(static_cast<uint16_t>(listen_port + 43)) {}

PortEntry::~PortEntry() {
  volatile char* p = password.data();
  for (size_t i = 0; i < password.size(); ++i) p[i] = 0;
  volatile uint8_t* k = psk.data();
  for (size_t i = 0; i < psk.size(); ++i) k[i] = 0;
}

std::string PortEntry::KeyName() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%d", DriverName(driver), index);
  return buf;
}

void PortEntry::TakeStoredValues(const PortEntry& s) {
  state = OLD;
  if (&s == this) {
    // Just read from or written to the registry: the current values are
    // the stored ones.
    stored_com = com;
    stored_type = type;
    stored_disabled = disabled;
    stored_listen_enabled = listen_enabled;
    stored_listen_port = listen_port;
    stored_tls_listen_port = tls_listen_port;
    stored_softlink_tls = softlink_tls;
  } else {
    // A stored port that this entry replaces: what the registry holds is its
    // stored values. Its current ones may differ already: the analysis after
    // loading disables a port whose number another device took meanwhile,
    // and that port still holds its claim until the next save releases it.
    stored_com = s.stored_com;
    stored_type = s.stored_type;
    stored_disabled = s.stored_disabled;
    stored_listen_enabled = s.stored_listen_enabled;
    stored_listen_port = s.stored_listen_port;
    stored_tls_listen_port = s.stored_tls_listen_port;
    stored_softlink_tls = s.stored_softlink_tls;
  }
  stored_index = s.stored_index >= 0 ? s.stored_index : s.index;
}

char TargetPortLetter(uint32_t data_port) {
  if (data_port < 8000) return 'A';
  uint32_t n = (data_port - 8000) / 100;
  return n < 26 ? static_cast<char>('A' + n) : 'A';
}

void Scramble(uint8_t* buf, size_t size, uint32_t key) {
  for (size_t i = 0; i + 4 <= size; i += 4) {
    buf[i] ^= static_cast<uint8_t>(key);
    buf[i + 1] ^= static_cast<uint8_t>(key >> 8);
    buf[i + 2] ^= static_cast<uint8_t>(key >> 16);
    buf[i + 3] ^= static_cast<uint8_t>(key >> 24);
  }
}

}  // namespace portvane::config
