/*
 * Loads a port's modem settings from its registry key and writes them back. LoadAtCreation fills
 * the state with defaults, overlays what the registry holds, resets everything if the version
 * demands it, and then copies the power-on profile into the active registers. Write stores only
 * the items its caller selects, plus the write counter. The key is opened afresh in each call, so
 * the store itself keeps no settings between calls.
 */
#include "modem/modem_store.h"

#include <vector>

#include "platform/registry.h"

namespace portvane::modem {
namespace {

constexpr uint32_t kMsgReset = 0x60040066;
constexpr uint32_t kMsgNotReadable = 0xa00400cc;
constexpr uint32_t kMsgNotWritable = 0xa00400cd;
constexpr uint32_t kMsgOnceNotDeletable = 0xa00400cf;

constexpr Registers kFactory = {
    0,  0, 43, 13, 10, 8, 3, 50, 2, 10, 20, 95, 50, 0, 138, 0,   0, 0, 20, 0, 0,
    52, 117, 59, 0, 5, 1, 0, 0,  70, 0, 2,  17, 19, 0, 0,   0, 0, 0, 3,  105};

// Counts characters of a UTF-8 text, for the limits that are given in
// characters.
std::string CutChars(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls on the
    // first byte of the character beyond the limit, so no sequence is split: with a limit of 1,
    // the bytes C3 A9 61 give C3 A9.
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

}  // namespace

// The profiles build on each other: 2 includes the changes of 1, and 3 those of both. Any number
// above 3 gives profile 0. Register 21, for example, starts at 0x34, becomes 0x24 in profile 1 and
// 0x60 in profile 2.
Registers FactoryProfile(unsigned n) {
  Registers r = kFactory;
  if (n > 3) n = 0;
  if (n >= 1) {
    r[sreg::kFlowControl] &= static_cast<uint8_t>(~sreg::kS39FlowMask);  // &K0
    r[sreg::kOptions21] &= static_cast<uint8_t>(~sreg::kS21DtrMask);     // &D0
  }
  if (n >= 2) {
    r[sreg::kOptions14] &= static_cast<uint8_t>(~sreg::kS14Echo);
    r[sreg::kOptions14] |= sreg::kS14Quiet;
    r[sreg::kOptions21] &= static_cast<uint8_t>(~sreg::kS21CtsAlwaysOn);  // &R0
    r[sreg::kOptions21] |= sreg::kS21DsrFollowsRemote;                   // &S1
    r[sreg::kOptions27] |= sreg::kS27DumbMode | sreg::kS27SoftLink;
    r[sreg::kAutoAnswerRings] = 1;
  }
  if (n == 3) {
    // Only the two low bits are replaced, so the 0x44 left by the step above becomes 0x46.
    r[sreg::kOptions27] = static_cast<uint8_t>((r[sreg::kOptions27] & ~sreg::kS27DtrDialMask) | 2);
  }
  return r;
}

ModemStore::ModemStore(std::string port_key, std::string dos_name, const eventlog::EventLog* log)
    : port_key_(std::move(port_key)), dos_name_(std::move(dos_name)), log_(log) {}

void ModemStore::Log(uint32_t id, uint32_t unique) const {
  if (log_) log_->Write(dos_name_, id, unique, 0);
}

void ModemStore::LoadAtCreation(ModemState& m) {
  m.flash_cycles = 0;
  // Version 2 is the default so that a key without CfgVersion, or one that cannot be opened, takes
  // the reset path below.
  m.cfg_version = 2;
  m.cfg_revision = 0;
  m.power_on_profile = 0;
  m.profile[0] = FactoryProfile(0);
  m.profile[1] = FactoryProfile(1);

  reg::Key key;
  if (reg::Key::LocalMachine().Open(port_key_, &key) != ERROR_SUCCESS) {
    Log(kMsgNotReadable, 1);
  } else {
    uint32_t v = 0;
    if (key.QueryDword("CfgVersion", &v) == ERROR_SUCCESS) m.cfg_version = v;
    if (key.QueryDword("CfgRevision", &v) == ERROR_SUCCESS) m.cfg_revision = v;
    if (key.QueryDword("FlashCycles", &v) == ERROR_SUCCESS) m.flash_cycles = v;
    if (key.QueryDword("ActiveProfile", &v) == ERROR_SUCCESS) m.power_on_profile = v;
    for (int p = 0; p < 2; ++p) {
      std::vector<uint8_t> bytes;
      uint32_t type = 0;
      if (key.QueryBinary(p == 0 ? "Profile0" : "Profile1", &bytes, &type) == ERROR_SUCCESS &&
          bytes.size() <= kRegisterCount) {
        // A stored profile shorter than the register set replaces only the leading registers; the
        // rest keep their factory values. A longer one is ignored, since it would overrun the
        // array.
        std::copy(bytes.begin(), bytes.end(), m.profile[p].begin());
      }
    }
  }
  if (m.cfg_version > 1) {
    m.profile[0] = FactoryProfile(0);
    m.profile[1] = FactoryProfile(1);
    m.power_on_profile = 0;
    // Write sets the version to 1, so the next creation keeps the stored settings. The reset is
    // logged only when everything was stored.
    if (Write(m, kVersion | kActiveProfile | kProfile0 | kProfile1)) Log(kMsgReset, 2);
  }
  m.s = m.profile[m.power_on_profile != 0 ? 1 : 0];
}

bool ModemStore::Write(ModemState& m, unsigned items, unsigned phone_index,
                       std::string_view phone) {
  // The counter and version change in memory even if the key then cannot be opened.
  m.flash_cycles++;
  m.cfg_version = 1;
  m.cfg_revision = 0;
  reg::Key key;
  if (reg::Key::LocalMachine().Open(port_key_, &key, reg::KEY_ALL_ACCESS) != ERROR_SUCCESS) {
    Log(kMsgNotWritable, 3);
    return false;
  }
  // Every item is tried, so that one value that cannot be written does not
  // keep the others from being stored.
  bool ok = true;
  // The registry call is the argument, so it runs before ok is tested and an earlier failure
  // cannot skip it.
  auto check = [&](Win32Error e) { ok = ok && e == ERROR_SUCCESS; };
  check(key.SetDword("FlashCycles", m.flash_cycles));
  if (items & kVersion) {
    check(key.SetDword("CfgVersion", m.cfg_version));
    check(key.SetDword("CfgRevision", m.cfg_revision));
  }
  if (items & kActiveProfile) check(key.SetDword("ActiveProfile", m.power_on_profile));
  for (int p = 0; p < 2; ++p) {
    if (items & (p == 0 ? kProfile0 : kProfile1)) {
      check(key.SetValue(p == 0 ? "Profile0" : "Profile1", reg::REG_BINARY, m.profile[p].data(),
                         kRegisterCount));
    }
  }
  if (items & kPhone) {
    check(key.SetString("Phone" + std::to_string(phone_index), CutChars(phone, kMaxPhoneChars)));
  }
  if (!ok) Log(kMsgNotWritable, 3);
  return ok;
}

std::string ModemStore::ReadPhone(unsigned n) const {
  reg::Key key;
  std::string text;
  if (reg::Key::LocalMachine().Open(port_key_, &key) != ERROR_SUCCESS) return {};
  if (key.QueryString("Phone" + std::to_string(n), &text) != ERROR_SUCCESS) return {};
  // The limit is applied on reading too, because the value need not have been stored by Write.
  return CutChars(text, kMaxPhoneChars);
}

std::optional<std::string> ModemStore::CustomReply(unsigned n) const {
  reg::Key key;
  if (reg::Key::LocalMachine().Open(port_key_, &key) != ERROR_SUCCESS) return std::nullopt;
  uint32_t map = 0;
  if (key.QueryDword("CustomReplyMap", &map) != ERROR_SUCCESS) return std::nullopt;
  // Bit n of the map enables reply n. The remainder keeps the shift in range, so 33 tests bit 1.
  if (!(map & (1u << (n % 32)))) return std::nullopt;
  std::string text;
  if (key.QueryString(n == 0 ? "CustomATI0" : "CustomATIn", &text) != ERROR_SUCCESS)
    return std::nullopt;
  return CutChars(text, 99);
}

std::optional<std::string> ModemStore::TakeOneTimeCommand() {
  reg::Key key;
  const reg::Key root = reg::Key::LocalMachine();
  // A subkey that cannot be opened for writing is still read, so that an
  // undeletable command is reported instead of silently ignored.
  if (root.Open(port_key_, &key, reg::KEY_ALL_ACCESS) != ERROR_SUCCESS &&
      root.Open(port_key_, &key, reg::KEY_READ) != ERROR_SUCCESS)
    return std::nullopt;
  std::string line;
  if (key.QueryString("ExecuteOnce", &line) != ERROR_SUCCESS) return std::nullopt;
  // The command is handed out only once it is deleted; otherwise it would run again at each
  // creation of the port.
  if (key.DeleteValue("ExecuteOnce") != ERROR_SUCCESS) {
    Log(kMsgOnceNotDeletable, 4);
    return std::nullopt;
  }
  return CutChars(line, kMaxLineChars);
}

}  // namespace portvane::modem
