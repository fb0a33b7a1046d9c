/*
 * Builds a port's configuration from the registry and works out which baud rates it allows.
 * ReadConfiguration starts from defaults, lays the shared protected values and then the port's own
 * over them, and takes the extended data only when the address is still open. QueryRaw tells
 * missing values from unfit ones, so that its callers can treat the two differently. Secrets stay
 * scrambled until the source is settled, because either area can supply the scrambling key. Find
 * and SettableMask work on the table that Build made last.
 */
#include "lanbox/port_config.h"

#include <algorithm>
#include <cstring>

#include "config/scramble.h"
#include "lanbox/protocol.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/registry.h"

namespace portvane::lanbox {
namespace {

constexpr uint32_t kValidUnlimited = 0;
constexpr uint32_t kValidOnce = 1;
constexpr uint32_t kValidToday = 2;
constexpr uint32_t kValidExpired = 0xFFFFFFFFu;

// Writes through a volatile pointer, so the compiler cannot drop the stores to a buffer that is
// about to go out of scope.
void Wipe(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

// kMissing lets a caller keep an inherited value or report absent data, while kUnfit means that a
// value exists but is too large or, for text, of the wrong type.
enum class Got { kMissing, kUnfit, kRead };

// Raw data of a value into buf (at most cap bytes). kUnfit when it is
// larger; *type and *size describe what was read.
Got QueryRaw(const reg::Key& key, std::string_view name, uint8_t* buf, uint32_t cap, uint32_t* type,
             uint32_t* size) {
  *size = cap;
  // size goes in as the capacity and comes back as the length of the data. Errors other than
  // ERROR_MORE_DATA, not just an absent value, count as missing.
  Win32Error e = key.QueryValue(name, type, buf, size);
  if (e == ERROR_SUCCESS) return Got::kRead;
  if (e == ERROR_MORE_DATA) return Got::kUnfit;
  return Got::kMissing;
}

// 32-bit values: any type whose data are at most 8 bytes; the first 4 count.
bool ReadDword(const reg::Key& key, std::string_view name, uint32_t* field) {
  // Zero-filled so that short data read as a number with zero upper bytes: a single byte 05 gives
  // 5, and an empty value gives 0.
  uint8_t buf[8] = {};
  uint32_t type = 0, size = 0;
  // On failure the field is left untouched, which is how defaults and values from an earlier key
  // survive.
  if (QueryRaw(key, name, buf, sizeof buf, &type, &size) != Got::kRead) return false;
  *field = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
           static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
  return true;
}

// REG_SZ of at most max_chars characters plus the terminating zero, as
// UTF-16 up to the first zero.
Got ReadText16(const reg::Key& key, std::string_view name, size_t max_chars, std::u16string* out) {
  std::vector<uint8_t> buf((max_chars + 1) * 2);
  uint32_t type = 0, size = 0;
  Got got = QueryRaw(key, name, buf.data(), static_cast<uint32_t>(buf.size()), &type, &size);
  if (got != Got::kRead) return got;
  if (type != reg::REG_SZ) return Got::kUnfit;
  std::u16string s;
  // Testing i + 1 skips a trailing odd byte: with size 5 only the units at offsets 0 and 2 are
  // read.
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(buf[i] | buf[i + 1] << 8);
    if (c == 0) break;
    s.push_back(c);
  }
  *out = std::move(s);
  return Got::kRead;
}

std::string ToUtf8(std::u16string_view s) { return eventlog::Utf16ToUtf8(s); }

// max_chars counts UTF-16 units, so the UTF-8 result can hold more bytes than that. Unless the
// result is kRead, out keeps its old text.
Got ReadText(const reg::Key& key, std::string_view name, size_t max_chars, std::string* out) {
  std::u16string s;
  Got got = ReadText16(key, name, max_chars, &s);
  if (got == Got::kRead) *out = ToUtf8(s);
  return got;
}

// First UTF-16 unit of a text value of any length ("A" when missing or not
// a REG_SZ).
uint32_t ReadLetter(const reg::Key& key, std::string_view name) {
  uint32_t type = 0, size = 0;
  if (key.QueryValue(name, &type, nullptr, &size) != ERROR_SUCCESS || type != reg::REG_SZ) {
    return 'A';
  }
  // At least two bytes, so that buf[0] and buf[1] exist even when the first query reported no
  // data. If the value grows between the two queries, the second one fails and the letter falls
  // back to A.
  std::vector<uint8_t> buf(std::max<uint32_t>(size, 2));
  size = static_cast<uint32_t>(buf.size());
  if (key.QueryValue(name, &type, buf.data(), &size) != ERROR_SUCCESS || size < 2) return 'A';
  return static_cast<uint32_t>(buf[0] | buf[1] << 8);
}

// Password and pre-shared key: a REG_SZ gives the low bytes of its
// characters (terminating zero included), any other type its raw bytes.
// Data that do not fit the field leave it empty; a missing value leaves it
// as it was.
template <size_t N>
void ReadSecret(const reg::Key& key, std::string_view name, Secret<N>* field) {
  // Twice the field size, because a REG_SZ spends two bytes on each character. The text "abc"
  // takes 8 bytes with its terminator and gives a length of 4.
  uint8_t buf[2 * N] = {};
  uint32_t type = 0, size = 0;
  Got got = QueryRaw(key, name, buf, sizeof buf, &type, &size);
  if (got == Got::kMissing) return;
  // Cleared only once the value is known to exist, so that an absent one keeps the inherited
  // secret while an oversized one cannot leave a stale secret behind.
  field->Clear();
  if (got == Got::kRead) {
    if (type == reg::REG_SZ) {
      size_t chars = size / 2;
      if (chars <= N) {
        for (size_t i = 0; i < chars; ++i) field->bytes[i] = buf[2 * i];
        field->length = chars;
      }
    } else if (size <= N) {
      std::memcpy(field->bytes.data(), buf, size);
      field->length = size;
    }
  }
  // The stack copy still holds the secret, possibly unscrambled when the key is 0, so it is erased
  // before returning.
  Wipe(buf, sizeof buf);
}

// The protected values of one key, in their reading order.
void ReadProtectedKey(const reg::Key& key, PortConfig* cfg) {
  ReadText(key, "TargetAddress", kMaxTargetAddressChars, &cfg->target_address);
  // The letter must be read before DataPort, whose number replaces the port derived from it.
  // Letter B gives (0x42 - 1) & 0x1F = 1, so 8100, unless DataPort is present.
  cfg->data_port = DataPortOfLetter(ReadLetter(key, "TargetPort"));
  ReadDword(key, "DataPort", &cfg->data_port);
  ReadDword(key, "BaudTable", &cfg->baud_table);
  ReadDword(key, "Scramble", &cfg->scramble);
  ReadSecret(key, "Password", &cfg->password);
  ReadDword(key, "Encryption", &cfg->encryption);
  ReadSecret(key, "PresharedKey", &cfg->preshared_key);
  // A missing identity is emptied instead of inherited, and PskIdentityUtf8 then yields "*". An
  // unfit one leaves the earlier identity in place.
  if (ReadText16(key, "PskIdentity", kMaxPskIdentityChars, &cfg->psk_identity) == Got::kMissing) {
    cfg->psk_identity.clear();
  }
  ReadDword(key, "Flags", &cfg->flags);
  ReadDword(key, "MsrFake", &cfg->msr_fake);
  ReadDword(key, "ConnectTimeout", &cfg->connect_timeout);
  ReadDword(key, "ExtendedTimeout", &cfg->extended_timeout);
  ReadDword(key, "CommandTimeout", &cfg->command_timeout);
  ReadDword(key, "DrainTimeout", &cfg->drain_timeout);
  ReadDword(key, "PollRate", &cfg->poll_rate);
  ReadDword(key, "FifoLevel", &cfg->fifo_level);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

void Log(const ConfigSource& src, uint32_t id, uint32_t unique, NTSTATUS status) {
  if (src.log) src.log->Write(src.dos_name, id, unique, status);
}

}  // namespace

bool PortConfig::HasTarget() const { return !EqualsNoCase(target_address, kNoTarget); }

// One unpaired surrogate turns the whole identity into "*"; no partial text is returned.
std::string PortConfig::PskIdentityUtf8() const {
  std::string out;
  for (size_t i = 0; i < psk_identity.size(); ++i) {
    uint32_t c = psk_identity[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= psk_identity.size()) return "*";
      uint32_t lo = psk_identity[i + 1];
      if (lo < 0xDC00 || lo > 0xDFFF) return "*";
      // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600, which the last branch below writes as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return "*";
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out.empty() ? "*" : out;
}

void ScrambleField(uint8_t* field, size_t size, uint32_t key) {
  config::Scramble(field, size, key);
}

ExtendedResult ReadExtendedData(const reg::Key& machine, std::string_view dos_name, bool may_write,
                                const Clock& clock, PortConfig* cfg) {
  // Reset before any key is opened, so that a protected scrambling key or password never gets
  // mixed with extended data, even on an early return.
  cfg->scramble = 0;
  cfg->password.Clear();
  reg::Key ext;
  if (machine.Open(kExtendedKeyPath, &ext) != ERROR_SUCCESS) return ExtendedResult::kNoData;
  ReadDword(ext, "Scramble", &cfg->scramble);
  reg::Key port;
  if (ext.Open(dos_name, &port) != ERROR_SUCCESS) return ExtendedResult::kNoData;
  // Only an absent address ends the reading here. An unfit one leaves target_address as it was,
  // and ReadConfiguration then finds no target through HasTarget.
  if (ReadText(port, "IpAddress", kMaxTargetAddressChars, &cfg->target_address) == Got::kMissing) {
    return ExtendedResult::kNoData;
  }
  cfg->data_port = DataPortOfLetter(ReadLetter(port, "SerialPort"));
  ReadDword(port, "DataPort", &cfg->data_port);
  // Overrides the Scramble value read from the parent key, when the port has its own.
  ReadDword(port, "Scramble", &cfg->scramble);
  ReadSecret(port, "Password", &cfg->password);
  ReadDword(port, "Encryption", &cfg->encryption);
  cfg->preshared_key.Clear();
  ReadSecret(port, "PresharedKey", &cfg->preshared_key);
  if (ReadText16(port, "PskIdentity", kMaxPskIdentityChars, &cfg->psk_identity) == Got::kMissing) {
    cfg->psk_identity.clear();
  }
  // Stays unlimited when the port has no readable Valid value.
  uint32_t valid = kValidUnlimited;
  ReadDword(port, "Valid", &valid);

  // Read once, so that the day compared and the day written are the same even around midnight. A
  // Valid of 2 opened on day 20000 becomes 20000: later opens that day match it in the default
  // case, and on day 20001 it has expired.
  const uint32_t today = clock.LocalDay();
  uint32_t rewrite = 0;
  switch (valid) {
    case kValidUnlimited:
      return ExtendedResult::kValid;
    case kValidExpired:
      return ExtendedResult::kExpired;
    case kValidOnce:
      rewrite = kValidExpired;
      break;
    case kValidToday:
      rewrite = today;
      break;
    default:
      return valid == today ? ExtendedResult::kValid : ExtendedResult::kExpired;
  }
  if (!may_write) return ExtendedResult::kValid;
  reg::Key writable;
  // Opened a second time for writing, so that readings which consume nothing need no write access.
  // If the new value cannot be stored the assignment is refused, since otherwise a valid-once one
  // could be used again and again.
  if (ext.Open(dos_name, &writable, reg::KEY_WRITE) != ERROR_SUCCESS ||
      writable.SetDword("Valid", rewrite) != ERROR_SUCCESS) {
    return ExtendedResult::kWriteFailed;
  }
  return ExtendedResult::kValid;
}

NTSTATUS ReadConfiguration(const ConfigSource& src, ReadPurpose purpose, PortConfig* cfg,
                           BaudRates* rates) {
  const reg::Key& machine = *src.machine;
  const Clock& clock = src.clock ? *src.clock : SystemClock();

  // Look-ahead: are there usable extended data that the protected address
  // would override? Never writes.
  bool extended_usable = false;
  {
    // A scratch record keeps this trial out of cfg, and its Secret members wipe the password and
    // key when the block ends.
    PortConfig scratch;
    extended_usable =
        ReadExtendedData(machine, src.dos_name, false, clock, &scratch) == ExtendedResult::kValid &&
        scratch.HasTarget();
  }

  *cfg = PortConfig{};
  reg::Key params;
  if (machine.Open(kProtectedKeyPath, &params) == ERROR_SUCCESS) {
    ReadProtectedKey(params, cfg);
    reg::Key port;
    if (!src.port_key.empty() && params.Open(src.port_key, &port) == ERROR_SUCCESS) {
      ReadProtectedKey(port, cfg);
    }
  }

  if (!cfg->HasTarget()) {
    // Only an open consumes a valid-once or valid-today assignment; the
    // reading at creation must leave it for the first open.
    const bool may_write = purpose == ReadPurpose::kOpen;
    ExtendedResult r = ReadExtendedData(machine, src.dos_name, may_write, clock, cfg);
    uint32_t id = 0, unique = 0;
    if (r == ExtendedResult::kExpired) {
      id = 0xe0040140, unique = 230;
    } else if (r == ExtendedResult::kWriteFailed) {
      id = 0xe0040141, unique = 231;
    } else if (r == ExtendedResult::kNoData || !cfg->HasTarget()) {
      id = 0xe004013f, unique = 232;
    }
    if (id != 0) {
      Log(src, id, unique, STATUS_DEVICE_CONFIGURATION_ERROR);
      // ReadExtendedData fills the secrets before it checks the validity, and the protected keys
      // may have supplied some too, so a refused configuration can still hold them here.
      cfg->password.Clear();
      cfg->preshared_key.Clear();
      return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
  } else if (extended_usable && (!src.marks || PortLogMarks::First(src.marks->extended_ignored))) {
    // The mark is tested last in the condition, so it is used up only when there really are usable
    // extended data to report.
    Log(src, 0xa00400d0, 233, STATUS_SUCCESS);
  }

  // Derived only now that the source is final: data port 8100 gives command port 9194.
  cfg->command_port = cfg->data_port + kCommandPortOffset;

  // The scrambling covers the whole fixed fields, whatever the lengths.
  ScrambleField(cfg->password.bytes.data(), cfg->password.bytes.size(), cfg->scramble);
  ScrambleField(cfg->preshared_key.bytes.data(), cfg->preshared_key.bytes.size(), cfg->scramble);
  // The stored password includes its terminating zero.
  if (cfg->password.length > 0) --cfg->password.length;
  // Unscrambling also changes the unused bytes behind the text, so with a nonzero key they would
  // hold copies of it. The pre-shared key gets the same treatment below, but keeps its full
  // length.
  Wipe(cfg->password.bytes.data() + cfg->password.length,
       cfg->password.bytes.size() - cfg->password.length);
  Wipe(cfg->preshared_key.bytes.data() + cfg->preshared_key.length,
       cfg->preshared_key.bytes.size() - cfg->preshared_key.length);

  // rates may be null. The failure return above comes earlier, so a refused configuration leaves
  // the caller's previous table as it was.
  if (rates) rates->Build(cfg->baud_table);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Baud rates

namespace {

// Which of the two rate sets each device code belongs to (bit 0x01 the
// "300 - 57600" set, 0x02 the "50 - 230400" set).
constexpr std::array<uint8_t, 21> kSetsOfCode = {3, 3, 3, 3, 2, 3, 3, 3, 3, 3, 2,  // 0-10
                                                 2, 2, 2, 2, 2, 2,                 // 11-16
                                                 0, 0, 0,                          // 17-19
                                                 1};                               // 20

struct StandardRate {
  uint32_t rate;  // as tested
  uint32_t bit;   // SERIAL_BAUD_*
};
// The bits do not follow the order of the rates: 57600 has a higher bit than 115200.
// SERIAL_BAUD_134_5 is tested as 135 because rates are whole numbers.
constexpr StandardRate kStandardRates[] = {
    {75, 0x00000001},    {110, 0x00000002},    {135, 0x00000004},    {150, 0x00000008},
    {300, 0x00000010},   {600, 0x00000020},    {1200, 0x00000040},   {1800, 0x00000080},
    {2400, 0x00000100},  {4800, 0x00000200},   {7200, 0x00000400},   {9600, 0x00000800},
    {14400, 0x00001000}, {19200, 0x00002000},  {38400, 0x00004000},  {56000, 0x00008000},
    {57600, 0x00040000}, {115200, 0x00020000}, {128000, 0x00010000},
};
constexpr uint32_t kSerialBaudUser = 0x10000000;

}  // namespace

void BaudRates::Build(uint32_t baud_table) {
  baud_table_ = baud_table;
  rates_.clear();
  for (uint8_t code = 0; code < kSetsOfCode.size(); ++code) {
    // The set masks use only bits 0 and 1, so the rounding and custom-divisor bits of baud_table
    // add no rates. Codes 17 to 19 belong to no set, which keeps their zero rate out of the table.
    if ((kSetsOfCode[code] & baud_table) == 0) continue;
    rates_.push_back({BaudRateOfCode(code), code});
  }
  // Find depends on ascending order, both for the midpoints between neighbours and for taking the
  // last entry as the highest rate.
  std::sort(rates_.begin(), rates_.end(),
            [](const Rate& a, const Rate& b) { return a.rate < b.rate; });
}

BaudRates::Match BaudRates::Find(uint32_t requested, uint8_t device_code) const {
  Match m;
  if (requested == 0) return m;
  // Comes before the table search: while the device reports code 31, every nonzero request is
  // accepted and the device's own code stays.
  if ((baud_table_ & kBaudCustomDivisor) && (device_code & kBaudCodeMask) == kBaudCodeCustom) {
    m.accepted = true;
    m.keep_device_code = true;
    m.code = kBaudCodeCustom;
    return m;
  }
  const uint64_t r = requested;
  for (const Rate& b : rates_) {
    // Computed in 64 bits so that the products cannot overflow. For 9600 the limits are 9120 and
    // 10080, both excluded, so 9121 to 10079 match.
    if (uint64_t{b.rate} * 19 / 20 < r && r < uint64_t{b.rate} * 21 / 20) {
      m.accepted = true;
      m.code = b.code;
      return m;
    }
  }
  if (!(baud_table_ & kBaudRoundToNearest) || rates_.empty()) return m;
  m.accepted = true;
  // Starts from the highest rate, which stands when the request lies at or above every midpoint.
  // Between 9600 and 14400 the midpoint is 12000: 11999 picks 9600 and 12000 picks 14400.
  m.code = rates_.back().code;
  for (size_t i = 0; i + 1 < rates_.size(); ++i) {
    if (r < (uint64_t{rates_[i].rate} + rates_[i + 1].rate) / 2) {
      m.code = rates_[i].code;
      break;
    }
  }
  return m;
}

uint32_t BaudRates::SettableMask() const {
  // The custom-divisor rule depends on what the device reports and does not
  // count here: ask with a code that is never custom.
  uint32_t mask = kSerialBaudUser;
  // A bit means that Find accepts the rate, not that the device runs it exactly: 56000 counts
  // because it is within 5 % of 57600. With rounding on and a table that is not empty, every
  // standard rate gets its bit.
  for (const StandardRate& s : kStandardRates) {
    if (Find(s.rate, 0).accepted) mask |= s.bit;
  }
  return mask;
}

}  // namespace portvane::lanbox
