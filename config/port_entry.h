// One virtual port of the configuration, with its values as last stored.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace portvane::config {

// Driver index: 0 is the Lanbox port driver, 1 the LAN modem driver.
inline constexpr int kLanboxDriver = 0;
inline constexpr int kModemDriver = 1;
inline constexpr int kDriverCount = 2;
// "Vanelink" or "Vanedial": the service names and the prefixes of the port
// key and section names.
const char* DriverName(int driver);

enum PortType : uint32_t {
  LanboxPort = 0,       // driver 0
  LanModem = 1,         // driver 1
  SoftLinkPassive = 2,  // driver 1
  SoftLinkActive = 3,   // driver 1
};
inline int DriverOf(PortType type) { return type == LanboxPort ? kLanboxDriver : kModemDriver; }
const char* PortTypeName(PortType type);

// Entry states. OLD: stored and unchanged since the last load or save. DEL:
// deleted at the next save. NEW: not stored yet.
enum EntryState : int { OLD = 0, DEL = 1, NEW = 2 };

// Field limits, in UTF-16 code units for texts.
inline constexpr size_t kMaxAddressChars = 79;
inline constexpr size_t kMaxDescriptionChars = 79;
inline constexpr size_t kMaxPskIdentityChars = 128;
inline constexpr size_t kMaxPhoneChars = 60;
inline constexpr size_t kMaxCustomAtiChars = 79;
inline constexpr size_t kMaxLineSettingsChars = 19;
inline constexpr size_t kPasswordField = 40;  // bytes: 39 characters and the zero
inline constexpr size_t kMaxPasswordChars = kPasswordField - 1;
inline constexpr size_t kPskField = 64;
inline constexpr size_t kProfileBytes = 41;
inline constexpr int kPhoneEntries = 4;

struct PortEntry {
  // A port of driver with the index n of its key and section name; the
  // defaults are those of a port the user just created.
  PortEntry(int driver, int index, int com);
  ~PortEntry();  // wipes the secrets
  PortEntry(const PortEntry&) = default;
  PortEntry& operator=(const PortEntry&) = default;

  int driver;
  int index;
  int state = NEW;
  int com;
  int stored_com = 0;
  PortType type;
  PortType stored_type;
  int disabled = 0;
  int stored_disabled = 0;
  bool disabled_absent = false;
  int ignore_reservation = 0;
  // Index of the registry key that holds this port now (-1: none). Differs
  // from index after an import paired this entry with a stored port of
  // another index; the next save then deletes that key.
  int stored_index = -1;

  // Lanbox ports.
  std::string target_address;
  uint32_t data_port = 8000;
  bool fifo = false;
  uint32_t baud_table = 3;
  uint32_t msr_fake = 0;
  std::string password;  // clear text in memory, at most 39 bytes
  uint32_t encryption = 0;
  std::string psk_identity;
  std::array<uint8_t, kPskField> psk{};  // clear in memory
  size_t psk_length = 0;

  // Modem-driver ports.
  bool listen_enabled = true;
  uint16_t listen_port;
  uint16_t tls_listen_port;
  bool softlink_tls = false;
  bool stored_listen_enabled = true;
  uint16_t stored_listen_port = 0;
  uint16_t stored_tls_listen_port = 0;
  bool stored_softlink_tls = false;
  std::array<std::string, kPhoneEntries> phone;
  std::array<uint8_t, kProfileBytes> profile0{};
  std::array<uint8_t, kProfileBytes> profile1{};
  uint32_t active_profile = 0;
  uint32_t cfg_version = 0;
  uint32_t cfg_revision = 0;
  std::string custom_ati0;
  std::string custom_atin;
  uint32_t custom_reply_map = 0;

  // All types.
  std::string description;
  std::string line_settings = "9600,n,8,1";

  // "Vanelink3": the name of the key and of the section.
  std::string KeyName() const;
  // Makes this entry OLD with the values the registry holds for it: its own
  // current values when s is this entry (just read or written), else
  // the stored values of s, the stored port it replaces.
  void TakeStoredValues(const PortEntry& s);
};

// The letter of TargetPort for a data port: 'A' + (port - 8000) / 100, 'A'
// below 8000 and whenever the result is not a letter from A to Z.
char TargetPortLetter(uint32_t data_port);

}  // namespace portvane::config
