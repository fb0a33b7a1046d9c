// PortConfig: the protected and the extended registry areas, the value
// readers, validity of the extended data, unscrambling, the settable baud
// rates and the configuration events.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/scramble.h"
#include "lanbox/port_config.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/support/test_env.h"

namespace portvane::lanbox {
namespace {

using eventlog::Record;

// Each call opens a new reader, so it returns all records logged so far in the test and not just
// those added since the last call; NoTargetAddressAnywhere counts on this when it expects one more
// record per step.
std::vector<Record> ReadLog() {
  std::vector<Record> records;
  std::vector<eventlog::Damage> damaged;
  std::string error;
  eventlog::LogFileReader reader(paths::EventLogFile());
  // Only kError counts as a failure, because tests that expect an empty log come through here as
  // well.
  auto st = reader.Poll(&records, &damaged, &error);
  EXPECT_NE(st, eventlog::LogFileReader::Status::kError) << error;
  EXPECT_TRUE(damaged.empty());
  return records;
}

// Gives each test an emptied registry with the driver-wide key params_ and, below it, the port's
// own key port_. A test writes values there or through Ext() and ExtRoot(), calls Read(), and then
// checks cfg_, rates_, the log and what was written back to the registry. The objects live through
// all readings of one test, so several Read() calls stand for the same port over time.
class PortConfigTest : public ::testing::Test {
 protected:
  // The reset has to come before the keys are created: it clears what earlier tests stored, and
  // the handles taken afterwards belong to the new contents.
  void SetUp() override {
    reg::Store::ResetMachine();
    machine_ = reg::Key::LocalMachine();
    ASSERT_EQ(machine_.Create(kProtectedKeyPath, &params_), ERROR_SUCCESS);
    ASSERT_EQ(params_.Create("Vanelink0", &port_), ERROR_SUCCESS);
  }
  // Faults are set through free functions and not through the fixture, so one left behind by a
  // test that stopped at an ASSERT could still be in force in the next test.
  void TearDown() override { reg::testing::ClearFaults(); }

  // The port's extended key, created on first use.
  const reg::Key& Ext() {
    // Creating the key only on demand matters: a test that never calls Ext() reads with no
    // extended key for the port at all, which is the first step of NoTargetAddressAnywhere.
    if (!ext_.valid()) {
      EXPECT_EQ(machine_.Create(std::string(kExtendedKeyPath) + "\\COM5", &ext_), ERROR_SUCCESS);
    }
    return ext_;
  }
  // The parent of the key from Ext(). A Scramble stored here applies to a port whose own extended
  // key has none.
  const reg::Key& ExtRoot() {
    if (!ext_root_.valid()) {
      EXPECT_EQ(machine_.Create(kExtendedKeyPath, &ext_root_), ERROR_SUCCESS);
    }
    return ext_root_;
  }

  // Reads the port into cfg_ and rates_, which are reused from call to call, so a loop of cases
  // also checks that nothing of the previous reading shows through. The protected values are found
  // under "Vanelink0", the extended ones under "COM5", and "COM5" is also the string the events
  // carry.
  NTSTATUS Read(ReadPurpose purpose = ReadPurpose::kOpen) {
    ConfigSource src;
    src.machine = &machine_;
    src.port_key = "Vanelink0";
    src.dos_name = "COM5";
    src.clock = &clock_;
    src.log = &log_;
    // The same marks go into every reading of a test; without that, an event meant to appear once
    // per port would be logged again by each Read().
    src.marks = &marks_;
    return ReadConfiguration(src, purpose, &cfg_, &rates_);
  }

  // Reads the stored value back from the registry to show whether a reading has changed it. The
  // start value is none of those the tests expect, so a failed query cannot pass for 0, 1 or a day
  // number.
  uint32_t ExtValid() {
    uint32_t v = 0x12345678;
    EXPECT_EQ(Ext().QueryDword("Valid", &v), ERROR_SUCCESS);
    return v;
  }

  // Stores a secret as the configuration library writes it: the fixed
  // field scrambled with key, then the first n bytes.
  static std::vector<uint8_t> Scrambled(const std::string& clear, size_t field, size_t n,
                                        uint32_t key) {
    // The whole field is scrambled before it is cut, so bytes kept past the clear text are
    // scrambled zeros and not plain ones: "s3cret" with n = 7 gives six letters and one scrambled
    // zero. The clear text must fit the field, since the copy does not grow the buffer, and n must
    // not exceed it, or the resize would append unscrambled zeros.
    std::vector<uint8_t> buf(field, 0);
    std::copy(clear.begin(), clear.end(), buf.begin());
    config::Scramble(buf.data(), buf.size(), key);
    buf.resize(n);
    return buf;
  }

  // Takes exactly length bytes and does not stop at a zero, so a terminator counted in the length
  // would show up as an extra character in the comparison.
  std::string Password() const {
    return std::string(reinterpret_cast<const char*>(cfg_.password.bytes.data()),
                       cfg_.password.length);
  }
  std::string Key() const {
    return std::string(reinterpret_cast<const char*>(cfg_.preshared_key.bytes.data()),
                       cfg_.preshared_key.length);
  }

  // The two extended handles stay invalid until Ext() or ExtRoot() is called, so tests go through
  // those methods and not through the members.
  reg::Key machine_, params_, port_, ext_, ext_root_;
  // Starts on a fixed local day, which keeps the day comparisons independent of the real date;
  // tests move it with SetLocalDay.
  SimulatedClock clock_{0, DayNumber(2026, 3, 10)};
  eventlog::EventLog log_{eventlog::Source::kVanelink};
  // Remembers which events this port has already reported. The test framework builds a new fixture
  // for each test, so every test starts with nothing reported.
  PortLogMarks marks_;
  PortConfig cfg_;
  BaudRates rates_;
};

// The address is the only value written, because a reading without any address fails; the other
// fields checked here therefore show what a missing value leaves.
TEST_F(PortConfigTest, DefaultsWithAProtectedAddress) {
  ASSERT_EQ(port_.SetString("TargetAddress", "10.1.2.3"), ERROR_SUCCESS);
  ASSERT_EQ(Read(), STATUS_SUCCESS);
  EXPECT_EQ(cfg_.target_address, "10.1.2.3");
  // The address is kept as text, and the reading does not fill in the resolved form, not even for
  // a numeric address.
  EXPECT_EQ(cfg_.resolved_address, 0u);
  EXPECT_EQ(cfg_.data_port, 8000u);
  EXPECT_EQ(cfg_.command_port, 9094u);
  EXPECT_EQ(cfg_.baud_table, 3u);
  EXPECT_EQ(cfg_.flags, 0x0Eu);
  EXPECT_EQ(cfg_.msr_fake, 0u);
  EXPECT_EQ(cfg_.connect_timeout, 2000u);
  EXPECT_EQ(cfg_.extended_timeout, 2u);
  EXPECT_EQ(cfg_.command_timeout, 8u);
  EXPECT_EQ(cfg_.drain_timeout, 3u);
  EXPECT_EQ(cfg_.poll_rate, 1000u);
  EXPECT_EQ(cfg_.fifo_level, 3u);
  EXPECT_EQ(cfg_.encryption, 0u);
  EXPECT_EQ(cfg_.password.length, 0u);
  EXPECT_EQ(cfg_.preshared_key.length, 0u);
  EXPECT_EQ(cfg_.PskIdentityUtf8(), "*");
  EXPECT_TRUE(ReadLog().empty());
}

// Values are layered: the driver-wide key supplies a value and the port's key replaces it where it
// has its own. ConnectTimeout is 500 and then 700, so 700 holds; Flags and TargetAddress exist
// only driver-wide and are kept. A driver-wide address is thus enough for a successful reading.
TEST_F(PortConfigTest, PortSubkeyOverridesDriverWideValues) {
  ASSERT_EQ(params_.SetDword("ConnectTimeout", 500), ERROR_SUCCESS);
  ASSERT_EQ(params_.SetDword("Flags", 0x2000), ERROR_SUCCESS);
  ASSERT_EQ(params_.SetString("TargetAddress", "lanbox.example"), ERROR_SUCCESS);
  ASSERT_EQ(port_.SetDword("ConnectTimeout", 700), ERROR_SUCCESS);
  ASSERT_EQ(port_.SetDword("PollRate", 250), ERROR_SUCCESS);
  ASSERT_EQ(Read(), STATUS_SUCCESS);
  EXPECT_EQ(cfg_.target_address, "lanbox.example");
  EXPECT_EQ(cfg_.connect_timeout, 700u);
  EXPECT_EQ(cfg_.flags, 0x2000u);
  EXPECT_EQ(cfg_.poll_rate, 250u);
}

// The value readers: what fits is taken, what does not fit leaves the field.
TEST_F(PortConfigTest, ValueReaders) {
  ASSERT_EQ(port_.SetString("TargetAddress", "10.1.2.3"), ERROR_SUCCESS);
  // The upper four bytes are 0xFF so that using them would show. The lower four, 34 12 00 00 in
  // little-endian order, give 0x1234.
  const uint8_t qword[8] = {0x34, 0x12, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Two bytes in little-endian order give 0x0105; the missing upper bytes must count as zero and
  // not keep what the field held before.
  const uint8_t two[2] = {0x05, 0x01};
  ASSERT_EQ(port_.SetValue("PollRate", reg::REG_QWORD, qword, sizeof qword), ERROR_SUCCESS);
  ASSERT_EQ(port_.SetValue("DrainTimeout", reg::REG_BINARY, nine, sizeof nine), ERROR_SUCCESS);
  ASSERT_EQ(port_.SetValue("CommandTimeout", reg::REG_BINARY, two, sizeof two), ERROR_SUCCESS);
  ASSERT_EQ(port_.SetString("PskIdentity", std::string(129, 'x')), ERROR_SUCCESS);
  // With a driver-wide identity present, the result tells two outcomes apart: the overlong port
  // value leaves the earlier layer standing and does not reset the field to its default.
  ASSERT_EQ(params_.SetString("PskIdentity", "driver-wide"), ERROR_SUCCESS);
  ASSERT_EQ(Read(), STATUS_SUCCESS);
  EXPECT_EQ(cfg_.poll_rate, 0x1234u);                // first 4 of 8 bytes
  EXPECT_EQ(cfg_.drain_timeout, 3u);                 // 9 bytes: default kept
  EXPECT_EQ(cfg_.command_timeout, 0x105u);           // short data, zero-extended
  EXPECT_EQ(cfg_.PskIdentityUtf8(), "driver-wide");  // 129 characters do not fit
}

TEST_F(PortConfigTest, TargetAddressForms) {
  struct Case {
    const char* name;
    // The optional keeps a missing value apart from an empty one, since the two have opposite
    // results.
    std::optional<std::string> text;
    uint32_t type;
    bool has_target;
  } cases[] = {
      {"missing", std::nullopt, reg::REG_SZ, false},
      {"empty text is a host name", "", reg::REG_SZ, true},
      {"79 characters", std::string(79, 'h'), reg::REG_SZ, true},
      {"80 characters do not fit", std::string(80, 'h'), reg::REG_SZ, false},
      {"REG_EXPAND_SZ is not taken", "10.0.0.1", reg::REG_EXPAND_SZ, false},
      {"the zero address", "0.0.0.0", reg::REG_SZ, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)port_.DeleteValue("TargetAddress");
    if (c.text) {
      ASSERT_EQ(port_.SetString("TargetAddress", *c.text, c.type), ERROR_SUCCESS);
    }
    NTSTATUS st = Read();
    // Only success or failure matters here; the exact status and its event are checked in
    // NoTargetAddressAnywhere.
    EXPECT_EQ(st == STATUS_SUCCESS, c.has_target);
    if (c.has_target) {
      EXPECT_EQ(cfg_.target_address, *c.text);
    }
  }
}

// The letter picks a data port in steps of 100 from 8000, so D gives 8000 + 3 * 100 = 8300. Case
// does not matter and only the first character counts. A DataPort value wins over the letter: B
// alone means 8100, but with DataPort 8250 the result is 8250.
TEST_F(PortConfigTest, TargetPortLetters) {
  struct Case {
    std::optional<std::string> letter;
    std::optional<uint32_t> data_port;
    uint32_t want;
  } cases[] = {
      {std::nullopt, std::nullopt, 8000},
      {"A", std::nullopt, 8000},
      {"B", std::nullopt, 8100},
      {"c", std::nullopt, 8200},
      {"D", std::nullopt, 8300},
      {"Bxyz", std::nullopt, 8100},
      {"B", 8250u, 8250},
  };
  ASSERT_EQ(port_.SetString("TargetAddress", "10.1.2.3"), ERROR_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter.value_or("(none)"));
    (void)port_.DeleteValue("TargetPort");
    (void)port_.DeleteValue("DataPort");
    if (c.letter) {
      ASSERT_EQ(port_.SetString("TargetPort", *c.letter), ERROR_SUCCESS);
    }
    if (c.data_port) {
      ASSERT_EQ(port_.SetDword("DataPort", *c.data_port), ERROR_SUCCESS);
    }
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    EXPECT_EQ(cfg_.data_port, c.want);
    // The command port has no setting of its own in these cases and follows the data port at a
    // distance of 1094, also for an explicit DataPort: 8250 gives 9344.
    EXPECT_EQ(cfg_.command_port, c.want + 1094);
  }
}

// The scrambling key is stored driver-wide and the secrets in the port's key, so unscrambling has
// to use the key left after both layers are read, not just one found beside the secret.
TEST_F(PortConfigTest, ProtectedSecretsAreUnscrambled) {
  const uint32_t key = 0x5A17C3E9;
  ASSERT_EQ(port_.SetString("TargetAddress", "10.1.2.3"), ERROR_SUCCESS);
  ASSERT_EQ(params_.SetDword("Scramble", key), ERROR_SUCCESS);
  // Seven bytes are the six letters and their terminator, which is stored scrambled like the rest.
  ASSERT_EQ(port_.SetBinary("Password", Scrambled("s3cret", 40, 7, key)), ERROR_SUCCESS);
  std::string psk = "0123456789abcdefghij";  // 20 bytes, not a multiple of 4 words
  ASSERT_EQ(port_.SetBinary("PresharedKey", Scrambled(psk, 64, psk.size(), key)), ERROR_SUCCESS);
  ASSERT_EQ(port_.SetString("PskIdentity", "client-7"), ERROR_SUCCESS);
  ASSERT_EQ(port_.SetDword("Encryption", 1), ERROR_SUCCESS);
  ASSERT_EQ(Read(), STATUS_SUCCESS);
  EXPECT_EQ(Password(), "s3cret");
  // The seventh stored byte becomes zero again only if it was unscrambled too; it ends the text
  // and is not counted in the length of 6.
  EXPECT_EQ(cfg_.password.bytes[6], 0);
  EXPECT_EQ(Key(), psk);
  EXPECT_EQ(cfg_.PskIdentityUtf8(), "client-7");
  EXPECT_EQ(cfg_.encryption, 1u);
  // Nothing of the secrets reaches the log.
  EXPECT_TRUE(ReadLog().empty());
}

// No Scramble is set, so the stored bytes are read as they stand. The limit is 40 bytes with the
// terminator: 39 characters and a zero fit, 40 characters and a zero make 41 and do not. A value
// that is present but empty or too long gives an empty password, unlike PskIdentity, where the
// driver-wide value stays.
TEST_F(PortConfigTest, PasswordForms) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
    std::string want;
  } cases[] = {
      // A REG_SZ gives the low bytes of its characters; its zero is dropped.
      {"REG_SZ of three characters", reg::REG_SZ, reg::Utf8ToRegSz("abc"), "abc"},
      {"empty REG_SZ", reg::REG_SZ, reg::Utf8ToRegSz(""), ""},
      {"REG_SZ of 39 characters", reg::REG_SZ, reg::Utf8ToRegSz(std::string(39, 'p')),
       std::string(39, 'p')},
      {"REG_SZ of 40 characters does not fit", reg::REG_SZ, reg::Utf8ToRegSz(std::string(40, 'p')),
       ""},
      {"binary with its zero", reg::REG_BINARY, {'x', 'y', 0}, "xy"},
      {"41 bytes do not fit", reg::REG_BINARY, std::vector<uint8_t>(41, 'q'), ""},
      {"empty binary", reg::REG_BINARY, {}, ""},
  };
  ASSERT_EQ(port_.SetString("TargetAddress", "10.1.2.3"), ERROR_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A driver-wide password is in place for every case, so an empty result proves that the port's
    // value cleared it; falling back would give "def".
    ASSERT_EQ(params_.SetBinary("Password", {'d', 'e', 'f', 0}), ERROR_SUCCESS);
    ASSERT_EQ(port_.SetValue("Password", c.type, c.data.data(), c.data.size()), ERROR_SUCCESS);
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    EXPECT_EQ(Password(), c.want);
  }
  // Missing in the port's key: the driver-wide value stays.
  ASSERT_EQ(port_.DeleteValue("Password"), ERROR_SUCCESS);
  ASSERT_EQ(Read(), STATUS_SUCCESS);
  EXPECT_EQ(Password(), "def");
}

// ---------------------------------------------------------------------------
// Extended data

TEST_F(PortConfigTest, ExtendedDataFillTheOpenTarget) {
  // Two extended keys and a third, protected one are in play, all different, so the password comes
  // out right only if the most specific extended key, the one under COM5, is used. There is no
  // protected TargetAddress, which is what lets the extended data in.
  const uint32_t key = 0x01020304, port_key = 0xCAFEBABE;
  ASSERT_EQ(port_.SetDword("DataPort", 8300), ERROR_SUCCESS);
  ASSERT_EQ(port_.SetDword("PollRate", 400), ERROR_SUCCESS);
  ASSERT_EQ(port_.SetDword("Scramble", 0x11111111), ERROR_SUCCESS);
  // This protected password must not survive, since the extended data bring their own.
  ASSERT_EQ(port_.SetBinary("Password", {'p', 'r', 0}), ERROR_SUCCESS);
  ASSERT_EQ(port_.SetDword("Encryption", 1), ERROR_SUCCESS);
  ASSERT_EQ(ExtRoot().SetDword("Scramble", key), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetString("IpAddress", "192.168.7.9"), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetString("SerialPort", "B"), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetDword("Scramble", port_key), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetBinary("Password", Scrambled("ext-pw", 40, 7, port_key)), ERROR_SUCCESS);
  ASSERT_EQ(Read(), STATUS_SUCCESS);
  EXPECT_EQ(cfg_.target_address, "192.168.7.9");
  EXPECT_EQ(cfg_.data_port, 8100u);  // from SerialPort "B", whatever the protected DataPort
  EXPECT_EQ(cfg_.command_port, 9194u);
  EXPECT_EQ(cfg_.poll_rate, 400u);  // not part of the extended data
  EXPECT_EQ(cfg_.encryption, 1u);   // kept: not in the extended data
  EXPECT_EQ(Password(), "ext-pw");
  EXPECT_EQ(cfg_.preshared_key.length, 0u);

  // Without its own Scramble the key's Scramble applies; `Encryption` 0
  // present in the extended data wins.
  ASSERT_EQ(Ext().DeleteValue("Scramble"), ERROR_SUCCESS);
  // Six bytes are the five letters and the terminator, now scrambled with the key of the parent.
  ASSERT_EQ(Ext().SetBinary("Password", Scrambled("other", 40, 6, key)), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetDword("Encryption", 0), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetBinary("PresharedKey", Scrambled("k3y", 64, 3, key)), ERROR_SUCCESS);
  ASSERT_EQ(Read(), STATUS_SUCCESS);
  EXPECT_EQ(Password(), "other");
  EXPECT_EQ(Key(), "k3y");
  EXPECT_EQ(cfg_.encryption, 0u);
  EXPECT_TRUE(ReadLog().empty());
}

// Encryption falls back to the protected value when the extended data lack it, but the password
// does not: once the target comes from the extended data, the protected "pr" is dropped and the
// length is 0.
TEST_F(PortConfigTest, ExtendedPasswordMissingMeansNone) {
  ASSERT_EQ(port_.SetBinary("Password", {'p', 'r', 0}), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetString("IpAddress", "192.168.7.9"), ERROR_SUCCESS);
  ASSERT_EQ(Read(), STATUS_SUCCESS);
  EXPECT_EQ(cfg_.password.length, 0u);
}

// One reading under a given Valid value, with the result and the value that must be stored
// afterwards. In the cases below 0 means unlimited, 1 one open, 2 the day of the first open and
// 0xFFFFFFFF expired; another number is the one day on which the data are good.
struct ValidCase {
  const char* name;
  ReadPurpose purpose;
  uint32_t valid;
  int day_shift;  // the local day of the read relative to the fixture's
  bool ok;
  uint32_t valid_after;
};

class PortConfigValidTest : public PortConfigTest,
                            public ::testing::WithParamInterface<ValidCase> {};

// The parameters are built without access to the fixture's clock, so the real day is put in when
// the test runs. The placeholder must differ from 0, 1, 2 and 0xFFFFFFFF, which have meanings of
// their own.
constexpr uint32_t kToday = 0xFFFFFFF0;  // stands for the fixture's day number

TEST_P(PortConfigValidTest, Validity) {
  const ValidCase& c = GetParam();
  // Taken before the clock is moved, so kToday means the fixture's day in both the stored and the
  // expected value. With day D stored and a shift of 1, the reading happens on D + 1 and must
  // fail.
  const uint32_t today = clock_.LocalDay();
  auto resolve = [&](uint32_t v) { return v == kToday ? today : v; };
  ASSERT_EQ(Ext().SetString("IpAddress", "192.168.7.9"), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetDword("Valid", resolve(c.valid)), ERROR_SUCCESS);
  // A shift of -1 is converted to unsigned and wraps, which still gives the day before. That case
  // fails too, so the stored day has to equal the current one and is not a last day of validity.
  clock_.SetLocalDay(today + c.day_shift);
  NTSTATUS st = Read(c.purpose);
  EXPECT_EQ(st, c.ok ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR);
  // A refused reading leaves the stored value as it was; an outdated day number is not turned into
  // 0xFFFFFFFF.
  EXPECT_EQ(ExtValid(), resolve(c.valid_after));
  auto log = ReadLog();
  if (c.ok) {
    EXPECT_TRUE(log.empty());
  } else {
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message_id, 0xe0040140u);
    EXPECT_EQ(log[0].unique_value, 230u);
    EXPECT_EQ(log[0].final_status, STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(log[0].strings, std::vector<std::string>{"COM5"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortConfigValidTest,
    ::testing::Values(
        ValidCase{"unlimited", ReadPurpose::kOpen, 0, 0, true, 0},
        ValidCase{"expired", ReadPurpose::kOpen, 0xFFFFFFFF, 0, false, 0xFFFFFFFF},
        ValidCase{"once_open_consumes", ReadPurpose::kOpen, 1, 0, true, 0xFFFFFFFF},
        ValidCase{"once_creation_keeps", ReadPurpose::kCreate, 1, 0, true, 1},
        ValidCase{"today_open_stamps", ReadPurpose::kOpen, 2, 0, true, kToday},
        ValidCase{"today_creation_keeps", ReadPurpose::kCreate, 2, 0, true, 2},
        ValidCase{"day_number_today", ReadPurpose::kOpen, kToday, 0, true, kToday},
        ValidCase{"day_number_yesterday", ReadPurpose::kOpen, kToday, 1, false, kToday},
        ValidCase{"day_number_tomorrow", ReadPurpose::kOpen, kToday, -1, false, kToday}),
    [](const ::testing::TestParamInfo<ValidCase>& i) { return std::string(i.param.name); });

// A valid-once assignment present at driver start survives the creation and
// is consumed by the first open; the second open finds it expired.
TEST_F(PortConfigTest, ValidOnceServesExactlyOneOpen) {
  ASSERT_EQ(Ext().SetString("IpAddress", "192.168.7.9"), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetDword("Valid", 1), ERROR_SUCCESS);
  // Creation has to come first here: it accepts the value 1 without using it up, and only the open
  // after it writes 0xFFFFFFFF.
  EXPECT_EQ(Read(ReadPurpose::kCreate), STATUS_SUCCESS);
  EXPECT_EQ(Read(ReadPurpose::kOpen), STATUS_SUCCESS);
  EXPECT_EQ(cfg_.target_address, "192.168.7.9");
  EXPECT_EQ(ExtValid(), 0xFFFFFFFFu);
  EXPECT_EQ(Read(ReadPurpose::kOpen), STATUS_DEVICE_CONFIGURATION_ERROR);
  auto log = ReadLog();
  // The two successful readings log nothing; the single record comes from the refused second open.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].message_id, 0xe0040140u);
}

// Valid today: stamped with the day of the first open, good for the rest of
// that day, expired from the next.
TEST_F(PortConfigTest, ValidTodayLastsTheDayOfTheFirstOpen) {
  const uint32_t day = clock_.LocalDay();
  ASSERT_EQ(Ext().SetString("IpAddress", "192.168.7.9"), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetDword("Valid", 2), ERROR_SUCCESS);
  EXPECT_EQ(Read(), STATUS_SUCCESS);
  EXPECT_EQ(ExtValid(), day);
  // This reading no longer sees the 2 but the day number written by the first, so it passes
  // through the comparison with the current day.
  EXPECT_EQ(Read(), STATUS_SUCCESS);
  clock_.SetLocalDay(day + 1);
  EXPECT_EQ(Read(), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(ExtValid(), day);
}

// An open that cannot record its use of the assignment is refused, since otherwise the value would
// stay 1 and serve any number of opens.
TEST_F(PortConfigTest, ValidNotWritable) {
  ASSERT_EQ(Ext().SetString("IpAddress", "192.168.7.9"), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetDword("Valid", 1), ERROR_SUCCESS);
  reg::testing::InjectFault("setvalue", "COM5\\Valid", ERROR_ACCESS_DENIED, -1);
  EXPECT_EQ(Read(ReadPurpose::kCreate), STATUS_SUCCESS);  // creation writes nothing
  EXPECT_EQ(Read(ReadPurpose::kOpen), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(cfg_.password.length, 0u);
  reg::testing::ClearFaults();
  // The refused open has not used up the assignment; the value is still 1.
  EXPECT_EQ(ExtValid(), 1u);
  auto log = ReadLog();
  ASSERT_EQ(log.size(), 1u);
  // The number differs from the one for expired data, 0xe0040140, so the log tells a failed write
  // from an assignment that has run out.
  EXPECT_EQ(log[0].message_id, 0xe0040141u);
  EXPECT_EQ(log[0].unique_value, 231u);
  EXPECT_EQ(log[0].final_status, STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(log[0].strings, std::vector<std::string>{"COM5"});
}

TEST_F(PortConfigTest, NoTargetAddressAnywhere) {
  // Each step adds to the extended data of the step before.
  struct Case {
    const char* name;
    const char* value;  // nullptr: nothing written
    std::string data;
  } cases[] = {
      {"no extended key", nullptr, ""},
      {"extended key without IpAddress", "SerialPort", "B"},
      {"extended address 0.0.0.0", "IpAddress", "0.0.0.0"},
      {"extended address too long", "IpAddress", std::string(80, 'a')},
  };
  // Counts the records already checked. This event is not limited to once per port: each of the
  // four failing readings adds one, although they share the same marks.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a value Ext() is not called, so the first step really runs with no extended key.
    if (c.value) {
      ASSERT_EQ(Ext().SetString(c.value, c.data), ERROR_SUCCESS);
    }
    EXPECT_EQ(Read(), STATUS_DEVICE_CONFIGURATION_ERROR);
    auto log = ReadLog();
    ASSERT_EQ(log.size(), seen + 1);
    EXPECT_EQ(log[seen].message_id, 0xe004013fu);
    EXPECT_EQ(log[seen].unique_value, 232u);
    EXPECT_EQ(log[seen].final_status, STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(log[seen].strings, std::vector<std::string>{"COM5"});
    seen = log.size();
  }
}

// With a protected address the extended data are ignored, reported once
// per port, and their validity is not consumed.
TEST_F(PortConfigTest, ExtendedDataIgnoredWhenProtectedAddressIsSet) {
  ASSERT_EQ(port_.SetString("TargetAddress", "10.1.2.3"), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetString("IpAddress", "192.168.7.9"), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetString("SerialPort", "C"), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetDword("Valid", 1), ERROR_SUCCESS);
  EXPECT_EQ(Read(ReadPurpose::kCreate), STATUS_SUCCESS);
  EXPECT_EQ(Read(), STATUS_SUCCESS);
  EXPECT_EQ(Read(), STATUS_SUCCESS);
  EXPECT_EQ(cfg_.target_address, "10.1.2.3");
  // The letter C would give 8200; 8000 shows that the extended port is ignored along with the
  // address.
  EXPECT_EQ(cfg_.data_port, 8000u);
  // Two opens have passed and the value is still 1, so ignored data are neither used up nor
  // stamped.
  EXPECT_EQ(ExtValid(), 1u);
  auto log = ReadLog();
  // Three readings, creation included, give one record because they share marks_.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].message_id, 0xa00400d0u);
  EXPECT_EQ(log[0].unique_value, 233u);
  EXPECT_EQ(log[0].strings, std::vector<std::string>{"COM5"});
}

// Expired data beside a protected address cause neither the error for expired data nor the notice
// that extended data are ignored, and the reading succeeds.
TEST_F(PortConfigTest, ExpiredExtendedDataBesideAProtectedAddressAreSilent) {
  ASSERT_EQ(port_.SetString("TargetAddress", "10.1.2.3"), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetString("IpAddress", "192.168.7.9"), ERROR_SUCCESS);
  ASSERT_EQ(Ext().SetDword("Valid", 0xFFFFFFFF), ERROR_SUCCESS);
  EXPECT_EQ(Read(), STATUS_SUCCESS);
  EXPECT_TRUE(ReadLog().empty());
}

// The identity is held as UTF-16 and given out as UTF-8. A surrogate pair becomes one four-byte
// sequence. A surrogate without its partner makes the whole identity "*", so the valid "ab" before
// it is dropped too.
TEST(PskIdentity, WireForm) {
  PortConfig cfg;
  EXPECT_EQ(cfg.PskIdentityUtf8(), "*");
  cfg.psk_identity = u"Ger\u00e4t-1";
  EXPECT_EQ(cfg.PskIdentityUtf8(), "Ger\xc3\xa4t-1");
  cfg.psk_identity = u"\U0001F600";
  EXPECT_EQ(cfg.PskIdentityUtf8(), "\xf0\x9f\x98\x80");
  // A lone surrogate cannot be written as an escape in a string literal, so it is added as a
  // number.
  cfg.psk_identity = std::u16string(u"ab") + char16_t(0xD800);
  EXPECT_EQ(cfg.PskIdentityUtf8(), "*");
  cfg.psk_identity = std::u16string(1, char16_t(0xDC00)) + u"x";
  EXPECT_EQ(cfg.PskIdentityUtf8(), "*");
}

// ---------------------------------------------------------------------------
// Settable baud rates

TEST(BaudRates, Matching) {
  struct Case {
    // Bits as the cases show them: 0x01 offers the narrow set, 0x02 the wide set, 0x04 rounds to
    // the nearest offered rate, and 0x08 allows a custom divisor. Rounding needs a set to choose
    // from, so 0x04 alone accepts nothing.
    uint32_t table;
    uint32_t requested;
    // The baud code the device reports at the moment. It matters for a custom divisor: with 0x08
    // set and code 31 reported, any nonzero rate such as 31250 is accepted and the device's code
    // is kept.
    uint8_t device_code;
    bool accepted;
    uint8_t code;
    bool keep;
  } cases[] = {
      {0x01, 115200, 3, false, 0, false},  // not offered, no rounding
      {0x05, 115200, 3, true, 0, false},   // rounded to 57600
      {0x06, 128000, 3, true, 15, false},  // nearest is 115200
      {0x01, 9700, 3, true, 3, false},     // within 5 % of 9600
      {0x01, 9120, 3, false, 0, false},    // exactly 5 % below: not within
      {0x01, 7200, 3, false, 0, false},    // 7200 only in the wide set
      {0x02, 7200, 3, true, 4, false},
      {0x01, 14400, 3, true, 20, false},  // 14400 only in the narrow set
      {0x03, 230400, 3, true, 11, false},
      {0x07, 1000000, 3, true, 11, false},  // beyond the largest: the largest
      {0x05, 10, 3, true, 9, false},        // below the smallest: the smallest
      {0x0B, 31250, 31, true, 31, true},    // custom divisor reported: anything goes
      {0x0B, 31250, 3, false, 0, false},    // custom allowed, but not reported
      {0x03, 31250, 31, false, 0, false},   // custom reported, not allowed
      {0x04, 9600, 3, false, 0, false},     // no rate set offered at all
      {0x03, 0, 3, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "table " << c.table << " rate " << c.requested);
    BaudRates rates(c.table);
    BaudRates::Match m = rates.Find(c.requested, c.device_code);
    EXPECT_EQ(m.accepted, c.accepted);
    // For a refused rate the table's code and keep are only fillers and are not compared.
    if (c.accepted) {
      EXPECT_EQ(m.code, c.code);
      EXPECT_EQ(m.keep_device_code, c.keep);
    }
  }
}

// The sets share nine rates and only 14400 is missing from the wide one, so joining them gives 10
// + 17 - 9 = 18 entries. The strict comparison would also catch a shared rate entered twice.
TEST(BaudRates, TablesAscend) {
  BaudRates narrow(0x01), wide(0x02), both(0x03);
  EXPECT_EQ(narrow.rates().size(), 10u);
  EXPECT_EQ(wide.rates().size(), 17u);
  EXPECT_EQ(both.rates().size(), 18u);
  for (const BaudRates* r : {&narrow, &wide, &both}) {
    for (size_t i = 1; i < r->rates().size(); ++i) {
      EXPECT_LT(r->rates()[i - 1].rate, r->rates()[i].rate);
    }
  }
  EXPECT_EQ(narrow.rates().front().rate, 300u);
  EXPECT_EQ(narrow.rates().back().rate, 57600u);
  EXPECT_EQ(wide.rates().front().rate, 50u);
  EXPECT_EQ(wide.rates().back().rate, 230400u);
}

TEST(BaudRates, SettableMask) {
  // 300-57600: 56000 counts as 57600; 110, 1800, 7200, 115200 and 128000 do not.
  uint32_t narrow = BaudRates(0x01).SettableMask();
  // The margin of 5 % around 57600 is 2880 and 56000 is only 1600 away, so its bit 0x8000 is set.
  // The bit 0x10000000 is expected here although the table does not allow a custom divisor.
  EXPECT_EQ(narrow, 0x10000000u | 0x10 | 0x20 | 0x40 | 0x100 | 0x200 | 0x800 | 0x1000 | 0x2000 |
                        0x4000 | 0x8000 | 0x40000);
  // Rounding accepts every standard rate.
  EXPECT_EQ(BaudRates(0x05).SettableMask(), 0x10000000u | 0x7FFFF);
  // 50-230400 without 14400 and 134.5.
  uint32_t wide = BaudRates(0x02).SettableMask();
  EXPECT_EQ(wide & 0x1000, 0u);
  EXPECT_EQ(wide & 0x4, 0u);
  EXPECT_NE(wide & 0x20000, 0u);  // 115200
  EXPECT_EQ(wide & 0x10000, 0u);  // 128000 is more than 5 % from 115200
}

// A reading rebuilds the port's table from `BaudTable`.
TEST_F(PortConfigTest, ReadingBuildsTheBaudTable) {
  ASSERT_EQ(port_.SetString("TargetAddress", "10.1.2.3"), ERROR_SUCCESS);
  ASSERT_EQ(port_.SetDword("BaudTable", 0x05), ERROR_SUCCESS);
  ASSERT_EQ(Read(), STATUS_SUCCESS);
  // The default table 3 would end at 230400, so both checks show that the stored value was used.
  EXPECT_EQ(rates_.baud_table(), 0x05u);
  EXPECT_EQ(rates_.rates().back().rate, 57600u);
}

}  // namespace
}  // namespace portvane::lanbox
