/*
 * Checks how a modem's profiles, phonebook, one-time command and write counter pass between a
 * ModemState in memory and the registry values of one port. A test puts values under the port's
 * key, loads them through ModemStore, types AT lines into an AtInterpreter and then compares the
 * registry, the state, the collected output and the logged events. Interpreter and fake calls
 * share the one state that the store fills, so m shows what is in memory and the key what was
 * really stored; the two differ when a write is made to fail.
 */
#include <gtest/gtest.h>

#include "modem/at_interpreter.h"
#include "modem/modem_store.h"
#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/modem/modem_fixture.h"

namespace portvane::modem {
namespace {

using testing::FakeCalls;

constexpr const char* kPortKey = "SYSTEM\\CurrentControlSet\\Services\\Vanedial\\Parameters\\Port1";

class ModemStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::Store::ResetMachine();
    ASSERT_EQ(reg::Key::LocalMachine().Create(kPortKey, &key), ERROR_SUCCESS);
    NewEvents();  // entries of earlier tests in this process
  }

  // Creates the port as the driver does at start and returns what the
  // one-time command printed.
  std::string CreatePort() {
    // Loading comes first, because the one-time command changes and stores the registers that this
    // call fills in.
    store.LoadAtCreation(m);
    at.RunOneTimeCommand();
    return calls.Take();
  }
  uint32_t Dword(const char* name) {
    // The preset is a number that no test here expects, so a failed query cannot pass as a match.
    uint32_t v = 0xFFFFFFFF;
    EXPECT_EQ(key.QueryDword(name, &v), ERROR_SUCCESS) << name;
    return v;
  }
  Registers Profile(const char* name) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(key.QueryBinary(name, &bytes), ERROR_SUCCESS) << name;
    Registers r{};
    EXPECT_EQ(bytes.size(), kRegisterCount);
    // The size check above reports a mismatch but does not stop the test, so the copy is limited
    // to what both sides hold; registers beyond a short value stay 0.
    std::copy_n(bytes.begin(), std::min(bytes.size(), kRegisterCount), r.begin());
    return r;
  }

  // Message ids logged since the last call.
  std::vector<uint32_t> NewEvents() {
    std::vector<eventlog::Record> records;
    std::vector<eventlog::Damage> damaged;
    std::string error;
    log_reader.Poll(&records, &damaged, &error);
    std::vector<uint32_t> ids;
    for (const eventlog::Record& r : records) ids.push_back(r.message_id);
    return ids;
  }

  reg::Key key;
  eventlog::LogFileReader log_reader{paths::EventLogFile()};
  // The order of the members matters from here on: store takes the address of log, calls refers to
  // m, and at is given m, store and calls. Each has to be built before its users and destroyed
  // after them.
  eventlog::EventLog log{eventlog::Source::kVanedial};
  ModemState m;
  ModemStore store{kPortKey, "COM7", &log};
  FakeCalls calls{m};
  AtInterpreter at{m, &store, calls};
};

TEST_F(ModemStoreTest, EmptySubkeyIsResetAndWritten) {
  CreatePort();
  // The reset of an empty key counts as a write of its own, so a new port starts at 1, not 0.
  EXPECT_EQ(Dword("FlashCycles"), 1u);
  EXPECT_EQ(Dword("CfgVersion"), 1u);
  EXPECT_EQ(Dword("CfgRevision"), 0u);
  EXPECT_EQ(Dword("ActiveProfile"), 0u);
  EXPECT_EQ(Profile("Profile0"), FactoryProfile(0));
  EXPECT_EQ(Profile("Profile1"), FactoryProfile(1));
  EXPECT_EQ(m.s, FactoryProfile(0));
  EXPECT_EQ(NewEvents(), std::vector<uint32_t>{0x60040066});
}

// Versions 0 and 1 keep what is stored, 2 and 7 lead to a reset. Register 7 tells the two apart,
// with 77 from the stored profile and 50 from the factory one. A reset adds to the stored count
// instead of starting over, so 5 becomes 6.
TEST_F(ModemStoreTest, FormatVersionsAccepted) {
  struct Case {
    uint32_t version;
    bool kept;
  } cases[] = {{0, true}, {1, true}, {2, false}, {7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Registers mine = FactoryProfile(1);
    mine[7] = 77;
    ASSERT_EQ(key.SetDword("CfgVersion", c.version), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("FlashCycles", 5), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("ActiveProfile", 1), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue("Profile1", reg::REG_BINARY, mine.data(), mine.size()), ERROR_SUCCESS);
    // Each round loads into a default state, so that a register left by the case before cannot
    // pass for a loaded one.
    ModemState fresh;
    m = fresh;
    store.LoadAtCreation(m);
    EXPECT_EQ(m.s[7], c.kept ? 77 : 50);
    EXPECT_EQ(m.flash_cycles, c.kept ? 5u : 6u);
  }
}

TEST_F(ModemStoreTest, ShortProfileReplacesLeadingBytesLongOneIgnored) {
  ASSERT_EQ(key.SetDword("CfgVersion", 1), ERROR_SUCCESS);
  // Three bytes replace registers 0 to 2 only; register 3 keeps its factory value 13.
  const uint8_t short_profile[3] = {4, 0, 44};
  ASSERT_EQ(key.SetValue("Profile0", reg::REG_BINARY, short_profile, 3), ERROR_SUCCESS);
  // The 42 bytes are not cut to length but dropped as a whole, so none of the nines reaches
  // profile 1.
  std::vector<uint8_t> long_profile(42, 9);
  ASSERT_EQ(key.SetBinary("Profile1", long_profile), ERROR_SUCCESS);
  store.LoadAtCreation(m);
  EXPECT_EQ(m.s[0], 4);
  EXPECT_EQ(m.s[2], 44);
  EXPECT_EQ(m.s[3], 13);
  EXPECT_EQ(m.profile[1], FactoryProfile(1));
}

TEST_F(ModemStoreTest, SoftLinkProfileStoredWithFixedLineCharacters) {
  CreatePort();
  at.Consume("ATS3=33\r");          // "!" ends lines from now on
  at.Consume("AT&F2S3=35&W&Y!");    // S3 changed again before storing
  // &W without a number stored profile 0. S3 held 35 at that moment, yet the stored copy has 13,
  // 10 and 8 in registers 3 to 5.
  const Registers p0 = Profile("Profile0");
  EXPECT_EQ(p0[0], 1);
  EXPECT_EQ(p0[14] & 0x06, 0x04);  // quiet set, echo cleared
  EXPECT_EQ(p0[3], 13);
  EXPECT_EQ(p0[4], 10);
  EXPECT_EQ(p0[5], 8);
}

TEST_F(ModemStoreTest, StoredProfileAlwaysHoldsStandardLineCharacters) {
  CreatePort();
  // This line still ends with \r, since S3 changes only while it runs; from the next line on the
  // end is "#", character 35.
  at.Consume("ATS5=127S3=35\r");
  at.Consume("AT&W1#");
  EXPECT_EQ(Profile("Profile1")[3], 13);
  EXPECT_EQ(Profile("Profile1")[5], 8);
  at.Consume("ATS7=66&W5#");
  EXPECT_EQ(Profile("Profile1")[7], 66);  // &W5 stores profile 1 too
  EXPECT_EQ(Profile("Profile0")[7], 50);
}

TEST_F(ModemStoreTest, PowerOnProfileWrittenOnlyWhenChanged) {
  CreatePort();
  // Profile 0 is already the active one after creation, so &Y0 writes nothing and the count stays
  // 1. &Y1 is a real change and raises it to 2.
  at.Consume("AT&Y0\r");
  EXPECT_EQ(Dword("FlashCycles"), 1u);
  at.Consume("AT&Y1\r");
  EXPECT_EQ(Dword("FlashCycles"), 2u);
  EXPECT_EQ(Dword("ActiveProfile"), 1u);
  calls.Take();
  at.Consume("ATI7\r");
  // The echo of the typed line comes first, then the count on a line of its own, then the result.
  EXPECT_EQ(calls.Take(), "ATI7\r\r\n2\r\n\r\nOK\r\n");
}

TEST_F(ModemStoreTest, PhonebookKeepsCaseAndLimits) {
  CreatePort();
  at.Consume("AT&Z0=/Host.Example:8000\r");
  std::string v;
  ASSERT_EQ(key.QueryString("Phone0", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, "/Host.Example:8000");
  calls.Take();
  // 61 characters are one too many and 60 just fit. The listing below shows that the refused
  // number left no trace and that an unused entry prints as empty.
  at.Consume("AT&Z1=" + std::string(61, '1') + "\r");
  EXPECT_NE(calls.Take().find("ERROR"), std::string::npos);
  at.Consume("AT&Z1=" + std::string(60, '1') + "\r");
  EXPECT_NE(calls.Take().find("OK"), std::string::npos);
  at.Consume("AT&V0\r");
  const std::string out = calls.Take();
  EXPECT_NE(out.find("&Z0=/Host.Example:8000\r\n&Z1=" + std::string(60, '1') + "\r\n&Z2=\r\n"),
            std::string::npos);
}

TEST_F(ModemStoreTest, FailedWriteStillCounts) {
  CreatePort();
  reg::testing::InjectFault("setvalue", "Profile0", ERROR_ACCESS_DENIED, -1);
  at.Consume("AT&W\r");
  reg::testing::ClearFaults();
  // The count rises in memory although the profile never reached the registry, and ATI7 below
  // reports this count.
  EXPECT_EQ(m.flash_cycles, 2u);
  EXPECT_EQ(Profile("Profile0"), FactoryProfile(0));  // memory only
  calls.Take();
  at.Consume("ATI7\r");
  EXPECT_EQ(calls.Take(), "ATI7\r\r\n2\r\n\r\nOK\r\n");
}

TEST_F(ModemStoreTest, FailedValueDoesNotKeepTheOthersFromBeingWritten) {
  CreatePort();
  // Discards the event of the creation, so that the last check sees only what &W logged.
  NewEvents();
  // Only the write of the counter is refused. The profile still arrives with 66 in register 7,
  // while the stored count stays at 1 and the one in memory moves on to 2.
  reg::testing::InjectFault("setvalue", "FlashCycles", ERROR_ACCESS_DENIED, 1);
  at.Consume("ATS7=66&W\r");
  reg::testing::ClearFaults();
  EXPECT_EQ(Profile("Profile0")[7], 66);
  EXPECT_EQ(Dword("FlashCycles"), 1u);
  EXPECT_EQ(m.flash_cycles, 2u);
  EXPECT_EQ(NewEvents(), std::vector<uint32_t>{0xa00400cd});
}

TEST_F(ModemStoreTest, OneTimeCommandRunsOnceAndIsDeleted) {
  // The stored text is a bare command line, with neither the AT in front nor a line end.
  ASSERT_EQ(key.SetString("ExecuteOnce", "&F3S2=128&W&Y"), ERROR_SUCCESS);
  CreatePort();
  std::string v;
  EXPECT_EQ(key.QueryString("ExecuteOnce", &v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Profile("Profile0")[2], 128);
  EXPECT_EQ(Profile("Profile0")[27] & 0x47, 0x46);
  // The command buffer must be empty again, or the first line typed later would follow on from the
  // one-time command.
  EXPECT_EQ(m.command[0], '\0');
}

// A command that stays in the registry would run again at each creation, so it is skipped:
// register 7 keeps 50, and a second event follows the one for the reset.
TEST_F(ModemStoreTest, UndeletableOneTimeCommandIsNotRun) {
  ASSERT_EQ(key.SetString("ExecuteOnce", "S7=99"), ERROR_SUCCESS);
  reg::testing::InjectFault("deletevalue", "ExecuteOnce", ERROR_ACCESS_DENIED, -1);
  CreatePort();
  reg::testing::ClearFaults();
  EXPECT_EQ(m.s[7], 50);
  std::string v;
  EXPECT_EQ(key.QueryString("ExecuteOnce", &v), ERROR_SUCCESS);
  EXPECT_EQ(NewEvents(), (std::vector<uint32_t>{0x60040066, 0xa00400cf}));
}

TEST_F(ModemStoreTest, CustomReplies) {
  CreatePort();
  // The values are set after the port was created and still take effect, so they are looked up
  // when ATI runs. The map 3 has bits 0 and 1 set: ATI0 finds its own text, ATI1 has none and
  // falls back to CustomATIn, and ATI2 keeps its built-in reply.
  ASSERT_EQ(key.SetDword("CustomReplyMap", 3), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("CustomATI0", "My Modem"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("CustomATIn", "Custom n"), ERROR_SUCCESS);
  struct Case {
    const char* cmd;
    const char* reply;
  } cases[] = {{"ATI0\r", "\r\nMy Modem\r\n"}, {"ATI1\r", "\r\nCustom n\r\n"},
               {"ATI2\r", "\r\nOK\r\n"},
               {"ATI33\r", "\r\nCustom n\r\n"},            // bit 33 mod 32
               {"ATI4294967297\r", "\r\nCustom n\r\n"}};  // 2^32 + 1: bit 1
  for (const Case& c : cases) {
    calls.Take();
    at.Consume(c.cmd);
    EXPECT_EQ(calls.Take(), std::string(c.cmd) + c.reply + "\r\nOK\r\n");
  }
  // Bit 10 is clear in the map 3, so ATI10 is an error; once 1024 is added to the map, the same
  // command gives the general text.
  at.Consume("ATI10\r");
  EXPECT_NE(calls.Take().find("ERROR"), std::string::npos);
  ASSERT_EQ(key.SetDword("CustomReplyMap", 3 | (1u << 10)), ERROR_SUCCESS);
  at.Consume("ATI10\r");
  EXPECT_EQ(calls.Take(), "ATI10\r\r\nCustom n\r\n\r\nOK\r\n");
}

}  // namespace
}  // namespace portvane::modem
