/*
 * Exercises the object that holds ports and options in memory and carries them between the
 * registry and UTF-16LE configuration files. The usual path is to create or load entries, save or
 * export them, and read the result into a fresh CConfigData, so that stored state alone can
 * satisfy the checks. Entry states link memory to the registry: NEW has no key yet, OLD has one,
 * and DEL waits for the next save to remove it. An import pairs file entries with ports loaded
 * earlier, so LoadFromRegistry has to come before ImportFromFile wherever stored ports should be
 * kept.
 */
#include "config/config_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/ini_file.h"
#include "config/text.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/config/config_test_util.h"
#include "tests/support/test_env.h"

namespace portvane::config {
namespace {

using namespace testutil;

// Gives each test a reset registry. WriteIni and ReadIniText are opposites: one adds the
// byte-order mark and converts to UTF-16LE, the other checks the mark, strips it and converts
// back, so the tests can work with plain UTF-8 text.
class ConfigDataTest : public ::testing::Test {
 protected:
  void SetUp() override { reg::Store::ResetMachine(); }
  std::string File(const std::string& name) { return testing::TestDir() + "/" + name; }
  // Writes a configuration file as UTF-16LE with byte-order mark.
  std::string WriteIni(const std::string& name, const std::string& text) {
    std::string path = File(name);
    testing::WriteFile(path, "\xFF\xFE" + Utf8ToUtf16Le(text));
    return path;
  }
  // The file as UTF-8 text without byte-order mark.
  std::string ReadIniText(const std::string& path) {
    std::string bytes = testing::ReadFile(path);
    // ASSERT_ macros need a function that returns void, so a helper returning a string has to use
    // EXPECT_ here.
    EXPECT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    return Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
  }
};

TEST_F(ConfigDataTest, ConstructionCreatesTheFolderOfWeaveportIni) {
  CConfigData cfg;
  EXPECT_EQ(cfg.weaveport_ini(), paths::OrvaneDir() + "/Weaveport.ini");
  struct stat st;
  EXPECT_EQ(stat(paths::OrvaneDir().c_str(), &st), 0);
  EXPECT_NE(stat(cfg.weaveport_ini().c_str(), &st), 0);  // the file only by an export
}

// A port key without a Disabled value counts as stored disabled, and disabled_absent remembers
// that the value was missing. Loading then enables the port if its number is free. With 12 claimed
// in the database and no drivers installed, the claim counts as foreign and the port stays
// disabled.
TEST_F(ConfigDataTest, DisabledAbsentPortIsEnabledWhenItsNumberIsFree) {
  for (bool claimed : {false, true}) {
    // The second pass must not see the port key or the database of the first, so the whole tree is
    // emptied.
    reg::Store::ResetMachine();
    reg::Key root = reg::Key::LocalMachine();
    ASSERT_EQ(root.DeleteTree(""), ERROR_SUCCESS);
    reg::Key k = CreateKey(PortKeyPath(0, "Vanelink7"));
    ASSERT_EQ(k.SetString("DosDevices", "COM12"), ERROR_SUCCESS);
    SetComDb(claimed ? std::vector<int>{12} : std::vector<int>{});
    CConfigData cfg;
    cfg.LoadFromRegistry();
    ASSERT_EQ(cfg.ports().size(), 1u);
    const PortEntry& e = cfg.ports().front();
    EXPECT_EQ(e.type, LanboxPort);
    EXPECT_EQ(e.index, 7);
    EXPECT_EQ(e.com, 12);
    EXPECT_EQ(e.state, OLD);
    EXPECT_TRUE(e.disabled_absent);
    EXPECT_EQ(e.stored_disabled, 1);
    EXPECT_EQ(e.disabled, claimed ? 1 : 0) << "claimed " << claimed;
  }
}

// The prefix COM is accepted in any case and must be followed by a digit. Reading stops at the
// first character that is not a digit, so "COM7x" gives 7, while "COM" and "COMx" give no port. A
// key without DosDevices is skipped as well.
TEST_F(ConfigDataTest, PortKeysWithoutUsableDosDevicesAreSkipped) {
  struct Case {
    const char* key;
    const char* dos;
    bool loads;
    int com;
  } cases[] = {{"Vanelink0", "COM3", true, 3},  {"Vanelink1", "com44", true, 44},
               {"Vanelink2", "LPT1", false, 0}, {"Vanelink3", "COM", false, 0},
               {"Vanelink4", "COMx", false, 0}, {"Vanelink5", nullptr, false, 0},
               {"Vanelink6", "COM7x", true, 7}};
  for (const Case& c : cases) {
    reg::Key k = CreateKey(PortKeyPath(0, c.key));
    if (c.dos) {
      ASSERT_EQ(k.SetString("DosDevices", c.dos), ERROR_SUCCESS);
    }
    ASSERT_EQ(k.SetDword("Disabled", 0), ERROR_SUCCESS);
  }
  // Not a port key of this driver, and a name too long for a port key.
  CreateKey(PortKeyPath(0, "Extra"));
  (void)CreateKey(PortKeyPath(0, "Vanelink12345678901234")).SetString("DosDevices", "COM9");
  CConfigData cfg;
  // With no path the ports come from the registry. The result counts the usable ones, here
  // Vanelink0, Vanelink1 and Vanelink6.
  EXPECT_EQ(cfg.LoadPorts(std::nullopt, true), 3);
  EXPECT_EQ(cfg.port_count(0), 3);
  for (const Case& c : cases) {
    // "Vanelink" has eight letters, so character 8 is the index digit. This works for the
    // one-digit names of the table.
    int index = c.key[8] - '0';
    PortEntry* e = FindPort(cfg, 0, index);
    EXPECT_EQ(e != nullptr, c.loads) << c.key;
    if (e) {
      EXPECT_EQ(e->com, c.com) << c.key;
    }
  }
}

// An index identifies a port within its driver, so the first name found for it wins and later ones
// are dropped. Two entries for index 7 would compete for COM12, and one of them would be disabled
// and then written over the other under the same key.
TEST_F(ConfigDataTest, TwoNamesOfOneIndexGiveOnePort) {
  // A copy of a port key kept under a longer name, and a file section
  // written with a leading zero: both name an index that is there already.
  for (const char* name : {"Vanelink7", "Vanelink7 copy"}) {
    reg::Key k = CreateKey(PortKeyPath(0, name));
    ASSERT_EQ(k.SetString("DosDevices", "COM12"), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword("Disabled", 0), ERROR_SUCCESS);
  }
  CConfigData cfg;
  cfg.LoadFromRegistry();
  ASSERT_EQ(cfg.ports().size(), 1u);
  EXPECT_EQ(cfg.port_count(0), 1);
  ASSERT_TRUE(cfg.SaveToRegistry());
  CConfigData back;
  back.LoadFromRegistry();
  ASSERT_EQ(back.ports().size(), 1u);
  EXPECT_EQ(back.ports().front().disabled, 0) << "the port's key was written once, enabled";

  std::string path = WriteIni("dup.ini",
                              "[Vanedial3]\nDosDevices=COM20\n[Vanedial003]\nDosDevices=COM21\n");
  CConfigData file;
  // The counting pass skips the double just as the loading pass does, so both give 1. "003" is
  // read as the number 3, and the earlier section with COM20 stays.
  EXPECT_EQ(file.LoadPorts(path, false), 1);
  EXPECT_EQ(file.LoadPorts(path, true), 1);
  ASSERT_EQ(file.ports().size(), 1u);
  EXPECT_EQ(file.ports().front().com, 20);
}

// The type of a modem port is not stored but worked out on loading. An ExecuteOnce command with
// &F2 or &F3 and S2=128 decides first. Otherwise register 27 of the profile is used, provided
// CfgVersion is not 0: 0x44 is passive and 0x46 active, while 0x04 and 0x06 lack the 0x40 bit and
// stay ordinary modems. S13 set to 1, in the command or the profile, turns TLS on.
TEST_F(ConfigDataTest, SoftLinkTypeDetection) {
  struct Case {
    const char* name;
    const char* execute_once;  // nullptr: absent
    uint32_t cfg_version;
    uint8_t s27;
    uint8_t s13;
    PortType type;
    bool tls;
  } cases[] = {
      {"plain modem", nullptr, 0, 0, 0, LanModem, false},
      {"passive command", "&F2S2=128&W&Y", 0, 0, 0, SoftLinkPassive, false},
      {"active command", "&F3S2=128&W&Y", 0, 0, 0, SoftLinkActive, false},
      {"active TLS command", "&F3S2=128S13=1&W&Y", 0, 0, 0, SoftLinkActive, true},
      {"other command", "&F1&W", 0, 0x46, 0, LanModem, false},
      {"passive profile (&F2)", nullptr, 1, 0x44, 0, SoftLinkPassive, false},
      {"active profile (&F3)", nullptr, 1, 0x46, 0, SoftLinkActive, false},
      {"active profile with S13", nullptr, 1, 0x46, 1, SoftLinkActive, true},
      {"profile ignored while no modem data", nullptr, 0, 0x46, 1, LanModem, false},
      // Dumb mode (&E) on an ordinary modem is not soft-link mode.
      {"dumb-mode modem", nullptr, 1, 0x04, 0, LanModem, false},
      {"dumb-mode modem with DTR dialing", nullptr, 1, 0x06, 0, LanModem, false},
      {"command wins over profile", "&F2S2=128&W&Y", 1, 0x46, 0, SoftLinkPassive, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    reg::Key k = CreateKey(PortKeyPath(1, "Vanedial" + std::to_string(i)));
    // Each row gets a number of its own, from COM20 up, so that no port is disabled by a conflict.
    ASSERT_EQ(k.SetString("DosDevices", "COM" + std::to_string(20 + i)), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword("Disabled", 0), ERROR_SUCCESS);
    if (c.execute_once) {
      ASSERT_EQ(k.SetString("ExecuteOnce", c.execute_once), ERROR_SUCCESS);
    }
    // Version 0 is left out of the key, while Profile0 is written for every row. That way the rows
    // show that the version decides whether the profile is looked at.
    if (c.cfg_version) {
      ASSERT_EQ(k.SetDword("CfgVersion", c.cfg_version), ERROR_SUCCESS);
    }
    std::vector<uint8_t> profile(kProfileBytes);
    // Profile bytes are indexed by register number, so register 27 is byte 27 and register 13 is
    // byte 13.
    profile[27] = c.s27;
    profile[13] = c.s13;
    ASSERT_EQ(k.SetBinary("Profile0", profile), ERROR_SUCCESS);
  }
  CConfigData cfg;
  cfg.LoadFromRegistry();
  for (size_t i = 0; i < std::size(cases); ++i) {
    PortEntry* e = FindPort(cfg, 1, static_cast<int>(i));
    ASSERT_NE(e, nullptr) << cases[i].name;
    EXPECT_EQ(e->type, cases[i].type) << cases[i].name;
    EXPECT_EQ(e->softlink_tls, cases[i].tls) << cases[i].name;
  }
}

// TargetPort holds a letter that stands for 8000 plus 100 per step from A, and DataPort holds the
// exact number. Port 8250 lies 250 above the base, which gives two whole steps and C. 10599 is 25
// steps up and still fits as Z. 7000 is below the base and 10600 would need a 27th letter, so both
// fall back to A.
TEST_F(ConfigDataTest, TargetPortAndDataPort) {
  struct Case {
    uint32_t data_port;
    const char* letter;
  } writes[] = {{8250, "C"}, {7000, "A"}, {8000, "A"}, {10599, "Z"}, {10600, "A"}};
  CConfigData cfg;
  for (const Case& c : writes) {
    PortEntry* e = cfg.CreatePortEntry(LanboxPort);
    ASSERT_NE(e, nullptr);
    e->data_port = c.data_port;
  }
  ASSERT_TRUE(cfg.SaveToRegistry());
  for (const PortEntry& e : cfg.ports()) {
    reg::Key k;
    ASSERT_EQ(reg::Key::LocalMachine().Open(PortKeyPath(0, e.KeyName()), &k), ERROR_SUCCESS);
    std::string letter;
    uint32_t port = 0;
    ASSERT_EQ(k.QueryString("TargetPort", &letter), ERROR_SUCCESS);
    ASSERT_EQ(k.QueryDword("DataPort", &port), ERROR_SUCCESS);
    EXPECT_EQ(port, e.data_port);
    // New entries go to the front, so the list runs opposite to the table. Rows are matched by
    // data port, which is unique here.
    for (const Case& c : writes)
      if (c.data_port == e.data_port) {
        EXPECT_EQ(letter, c.letter) << e.data_port;
      }
  }

  // Reading: the letter gives the port unless DataPort is there.
  reg::Key a = CreateKey(PortKeyPath(0, "Vanelink20"));
  ASSERT_EQ(a.SetString("DosDevices", "COM40"), ERROR_SUCCESS);
  ASSERT_EQ(a.SetString("TargetPort", "B"), ERROR_SUCCESS);
  reg::Key b = CreateKey(PortKeyPath(0, "Vanelink21"));
  ASSERT_EQ(b.SetString("DosDevices", "COM41"), ERROR_SUCCESS);
  ASSERT_EQ(b.SetString("TargetPort", "D"), ERROR_SUCCESS);
  ASSERT_EQ(b.SetDword("DataPort", 9001), ERROR_SUCCESS);
  CConfigData again;
  again.LoadFromRegistry();
  // B is one step above the base, hence 8100. Vanelink21 has D, which would give 8300, but its
  // DataPort wins.
  EXPECT_EQ(FindPort(again, 0, 20)->data_port, 8100u);
  EXPECT_EQ(FindPort(again, 0, 21)->data_port, 9001u);
}

// Switching the listener off keeps its port number: the sign carries the off state, so the number
// is still there when it is switched on again. The registry stores the value as an unsigned 32-bit
// number, and the loader has to turn it back into a flag and a positive port.
TEST_F(ConfigDataTest, ListenPortOffIsStoredNegative) {
  CConfigData cfg;
  PortEntry* e = cfg.CreatePortEntry(LanModem);
  ASSERT_NE(e, nullptr);
  e->listen_enabled = false;
  e->listen_port = 8100;
  e->tls_listen_port = 8143;
  ASSERT_TRUE(cfg.SaveToRegistry());
  reg::Key k;
  ASSERT_EQ(reg::Key::LocalMachine().Open(PortKeyPath(1, "Vanedial0"), &k), ERROR_SUCCESS);
  uint32_t v = 0;
  ASSERT_EQ(k.QueryDword("ListenPort", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, static_cast<uint32_t>(-8100));
  ASSERT_EQ(k.QueryDword("ListenPortSSL", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, static_cast<uint32_t>(-8143));

  ASSERT_TRUE(cfg.ExportToFile(File("x.ini")));
  // Numbers in files are hexadecimal. 8100 is 1fa4, and its negative as a 32-bit value is
  // ffffe05c.
  EXPECT_NE(ReadIniText(File("x.ini")).find("ListenPort=ffffe05c\r\n"), std::string::npos);

  for (bool from_file : {false, true}) {
    CConfigData back;
    back.LoadFromRegistry();
    // The second pass lays the exported file over the ports just loaded, so the negative value has
    // to survive the file format too.
    if (from_file) {
      ASSERT_TRUE(back.ImportFromFile(File("x.ini")));
    }
    ASSERT_EQ(back.ports().size(), 1u);
    const PortEntry& b = back.ports().front();
    EXPECT_FALSE(b.listen_enabled);
    EXPECT_EQ(b.listen_port, 8100);
    EXPECT_EQ(b.tls_listen_port, 8143);
  }
}

// A passive link listens, so it stores its ports. An active one dials out and stores 0 for both,
// whatever its entry holds. The ExecuteOnce command carries the type to the next load, with S13=1
// added for TLS.
TEST_F(ConfigDataTest, SoftLinkValuesByType) {
  CConfigData cfg;
  cfg.CreatePortEntry(SoftLinkPassive);
  PortEntry* active = cfg.CreatePortEntry(SoftLinkActive);
  active->softlink_tls = true;
  // This entry already has modem data whose register 27 says active, so the save writes no
  // ExecuteOnce for it. On loading, the type comes from the profile instead.
  PortEntry* stored = cfg.CreatePortEntry(SoftLinkActive);
  stored->cfg_version = 1;
  stored->profile0[27] = 0x46;
  ASSERT_TRUE(cfg.SaveToRegistry());
  struct Case {
    const char* key;
    uint32_t listen;
    uint32_t tls;
    const char* execute_once;
  } cases[] = {{"Vanedial0", 8000, 8043, "&F2S2=128&W&Y"},
               {"Vanedial1", 0, 0, "&F3S2=128S13=1&W&Y"},
               {"Vanedial2", 0, 0, nullptr}};
  for (const Case& c : cases) {
    reg::Key k;
    ASSERT_EQ(reg::Key::LocalMachine().Open(PortKeyPath(1, c.key), &k), ERROR_SUCCESS);
    // Starts at a value that no row expects, so a 0 must have come from the registry.
    uint32_t v = 1;
    ASSERT_EQ(k.QueryDword("ListenPort", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, c.listen) << c.key;
    ASSERT_EQ(k.QueryDword("ListenPortSSL", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, c.tls) << c.key;
    std::string text;
    EXPECT_EQ(k.QueryString("ExecuteOnce", &text) == ERROR_SUCCESS, c.execute_once != nullptr);
    if (c.execute_once) {
      EXPECT_EQ(text, c.execute_once);
    }
    EXPECT_NE(k.QueryString("CustomATI0", &text), ERROR_SUCCESS) << "not a value of soft links";
  }
  CConfigData back;
  back.LoadFromRegistry();
  EXPECT_EQ(FindPort(back, 1, 0)->type, SoftLinkPassive);
  EXPECT_EQ(FindPort(back, 1, 1)->type, SoftLinkActive);
  EXPECT_TRUE(FindPort(back, 1, 1)->softlink_tls);
  EXPECT_EQ(FindPort(back, 1, 2)->type, SoftLinkActive);
}

// Each save draws a new scramble key, stores it under the driver's Parameters key and scrambles
// the password and the preshared key with it. The stored bytes therefore change although the entry
// does not. A reader needs the key of the same save, which is why both are read back after each
// round.
TEST_F(ConfigDataTest, ScramblingDiffersPerSaveAndLoadsTheSame) {
  CConfigData cfg;
  PortEntry* e = cfg.CreatePortEntry(LanboxPort);
  e->password = "Geheim42";
  e->psk_length = 5;
  for (size_t i = 0; i < 5; ++i) e->psk[i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint32_t> keys;
  std::vector<std::vector<uint8_t>> passwords;
  for (int save = 0; save < 2; ++save) {
    ASSERT_TRUE(cfg.SaveToRegistry());
    reg::Key params, port;
    ASSERT_EQ(reg::Key::LocalMachine().Open(ParametersKeyPath(0), &params), ERROR_SUCCESS);
    ASSERT_EQ(reg::Key::LocalMachine().Open(PortKeyPath(0, "Vanelink0"), &port), ERROR_SUCCESS);
    uint32_t key = 0;
    ASSERT_EQ(params.QueryDword("Scramble", &key), ERROR_SUCCESS);
    std::vector<uint8_t> pw, psk;
    ASSERT_EQ(port.QueryBinary("Password", &pw), ERROR_SUCCESS);
    ASSERT_EQ(port.QueryBinary("PresharedKey", &psk), ERROR_SUCCESS);
    // The password is stored with its terminating zero, 8 + 1 bytes. The preshared key has no
    // terminator, because its length is the size of the value.
    EXPECT_EQ(pw.size(), 9u);  // the text and its zero
    EXPECT_EQ(psk.size(), 5u);
    // The last byte is the scrambled terminator and is left out, so the comparison covers just the
    // eight letters.
    EXPECT_NE(std::string(pw.begin(), pw.end() - 1), "Geheim42");
    keys.push_back(key);
    passwords.push_back(pw);
    CConfigData back;
    back.LoadFromRegistry();
    ASSERT_EQ(back.ports().size(), 1u);
    EXPECT_EQ(back.ports().front().password, "Geheim42");
    EXPECT_EQ(back.ports().front().psk_length, 5u);
    EXPECT_EQ(back.ports().front().psk, e->psk);
  }
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(passwords[0], passwords[1]);
  // Scrambling must work on a copy. If it changed the entry, the second save would scramble text
  // that was scrambled already.
  EXPECT_EQ(e->password, "Geheim42") << "the entry keeps the clear text";
}

TEST_F(ConfigDataTest, EmptyPasswordAndKey) {
  CConfigData cfg;
  cfg.CreatePortEntry(LanboxPort);
  ASSERT_TRUE(cfg.SaveToRegistry());
  reg::Key port;
  ASSERT_EQ(reg::Key::LocalMachine().Open(PortKeyPath(0, "Vanelink0"), &port), ERROR_SUCCESS);
  std::vector<uint8_t> pw, psk;
  ASSERT_EQ(port.QueryBinary("Password", &pw), ERROR_SUCCESS);
  ASSERT_EQ(port.QueryBinary("PresharedKey", &psk), ERROR_SUCCESS);
  // An empty password still has its terminator, so one byte is stored. An empty preshared key is a
  // value of size zero that is present all the same.
  EXPECT_EQ(pw.size(), 1u);
  EXPECT_EQ(psk.size(), 0u);
  CConfigData back;
  back.LoadFromRegistry();
  EXPECT_EQ(back.ports().front().password, "");
  EXPECT_EQ(back.ports().front().psk_length, 0u);
}

// The file entry and the stored port share COM5, so they are taken as one port that was given a
// new index. The entry keeps index 3 from the file, but is OLD and remembers the stored number.
// The save has to write Vanelink3 and also remove Vanelink1; otherwise the next load would find
// two ports on COM5.
TEST_F(ConfigDataTest, ImportPairsFileEntryWithStoredPortAndSaveDeletesTheOldKey) {
  {
    reg::Key k = CreateKey(PortKeyPath(0, "Vanelink1"));
    ASSERT_EQ(k.SetString("DosDevices", "COM5"), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword("Disabled", 0), ERROR_SUCCESS);
  }
  std::string path = WriteIni("pair.ini",
                              "[Vanelink3]\r\nDosDevices=COM5\r\nDisabled=0\r\nTargetAddress=box\r\n");
  CConfigData cfg;
  cfg.LoadFromRegistry();
  ASSERT_TRUE(cfg.ImportFromFile(path));
  ASSERT_EQ(cfg.ports().size(), 1u);
  const PortEntry& e = cfg.ports().front();
  EXPECT_EQ(e.state, OLD);
  EXPECT_EQ(e.index, 3);
  EXPECT_EQ(e.stored_com, 5);
  EXPECT_EQ(e.target_address, "box");
  EXPECT_EQ(e.disabled, 0);

  ASSERT_TRUE(cfg.SaveToRegistry());
  reg::Key k;
  EXPECT_EQ(reg::Key::LocalMachine().Open(PortKeyPath(0, "Vanelink1"), &k), ERROR_FILE_NOT_FOUND)
      << "two keys would name COM5";
  ASSERT_EQ(reg::Key::LocalMachine().Open(PortKeyPath(0, "Vanelink3"), &k), ERROR_SUCCESS);
  CConfigData back;
  back.LoadFromRegistry();
  ASSERT_EQ(back.ports().size(), 1u);
  EXPECT_EQ(back.ports().front().index, 3);
  EXPECT_EQ(back.ports().front().disabled, 0);
}

TEST_F(ConfigDataTest, PairedPortDeletedBeforeTheSaveLeavesNoKey) {
  {
    reg::Key k = CreateKey(PortKeyPath(0, "Vanelink1"));
    ASSERT_EQ(k.SetString("DosDevices", "COM5"), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword("Disabled", 0), ERROR_SUCCESS);
  }
  std::string path = WriteIni("pair.ini", "[Vanelink3]\r\nDosDevices=COM5\r\nDisabled=0\r\n");
  CConfigData cfg;
  cfg.LoadFromRegistry();
  ASSERT_TRUE(cfg.ImportFromFile(path));
  ASSERT_EQ(cfg.ports().size(), 1u);
  // By now the entry is called Vanelink3, while the key in the registry is still Vanelink1. The
  // deletion has to follow the stored name, or the old key would bring the port back on the next
  // load.
  cfg.MarkDeleted(&cfg.ports().front());
  ASSERT_TRUE(cfg.SaveToRegistry());
  CConfigData back;
  back.LoadFromRegistry();
  EXPECT_TRUE(back.ports().empty());
  EXPECT_FALSE(ComDbClaimed(5));
}

// Pairing runs in two rounds so that a match by number is not lost to a mere match by type.
// Vanedial5 first takes the stored Vanedial1 through COM9. That leaves Vanedial0 with COM8, which
// goes to Vanedial6 since both are LanModem. Vanedial7 is a soft link and finds no partner.
TEST_F(ConfigDataTest, ConsolidationPrefersTheSameComNumber) {
  // Stored: Vanedial0 (LanModem, COM8) and Vanedial1 (LanModem, COM9).
  // File: Vanedial5 (LanModem, COM9), Vanedial6 (LanModem, COM30),
  // Vanedial7 (SoftLinkPassive, COM31).
  for (auto [name, com] : {std::pair{"Vanedial0", "COM8"}, std::pair{"Vanedial1", "COM9"}}) {
    reg::Key k = CreateKey(PortKeyPath(1, name));
    ASSERT_EQ(k.SetString("DosDevices", com), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword("Disabled", 0), ERROR_SUCCESS);
  }
  std::string path = WriteIni("c.ini",
                              "[Vanedial5]\nDosDevices=COM9\n[Vanedial6]\nDosDevices=COM30\n"
                              "[Vanedial7]\nDosDevices=COM31\nExecuteOnce=&F2S2=128&W&Y\n");
  CConfigData cfg;
  cfg.LoadFromRegistry();
  ASSERT_TRUE(cfg.ImportFromFile(path));
  ASSERT_EQ(cfg.ports().size(), 3u);
  EXPECT_EQ(FindPort(cfg, 1, 5)->state, OLD);
  EXPECT_EQ(FindPort(cfg, 1, 5)->stored_com, 9);  // round 0: same number
  EXPECT_EQ(FindPort(cfg, 1, 6)->state, OLD);
  EXPECT_EQ(FindPort(cfg, 1, 6)->stored_com, 8);  // round 1: same type
  EXPECT_EQ(FindPort(cfg, 1, 7)->state, NEW);     // no stored soft link
  // Both old keys go, as their ports now live under new indexes. The Ports list of the system
  // follows: COM8 is dropped and COM30 is added.
  ASSERT_TRUE(cfg.SaveToRegistry());
  CConfigData back;
  back.LoadFromRegistry();
  EXPECT_EQ(back.ports().size(), 3u);
  EXPECT_EQ(FindPort(back, 1, 0), nullptr);
  EXPECT_EQ(FindPort(back, 1, 1), nullptr);
  EXPECT_TRUE(TakeSnapshot().count("\\software\\microsoft\\windows nt\\currentversion\\ports|com8:") == 0);
  EXPECT_TRUE(TakeSnapshot().count("\\software\\microsoft\\windows nt\\currentversion\\ports|com30:") == 1);
}

// A named file without a usable port leaves the port list alone. [Vanelink0x] names a port but has
// no DosDevices, so it does not count. PollRate is hexadecimal, and 1f4 is 500.
TEST_F(ConfigDataTest, ImportWithoutPortsTakesOnlyTheOptions) {
  CConfigData cfg;
  cfg.CreatePortEntry(LanboxPort);
  ASSERT_TRUE(cfg.SaveToRegistry());
  std::string path = WriteIni("opts.ini", "[Vanelink]\nPollRate=1f4\n[Vanelink0x]\n");
  CConfigData back;
  back.LoadFromRegistry();
  ASSERT_TRUE(back.ImportFromFile(path));
  EXPECT_EQ(back.options.poll_rate, 500u);
  ASSERT_EQ(back.ports().size(), 1u);
  EXPECT_EQ(back.ports().front().state, OLD);
}

TEST_F(ConfigDataTest, UnreadableWeaveportIniChangesNothing) {
  CConfigData cfg;
  cfg.CreatePortEntry(LanboxPort);
  ASSERT_TRUE(cfg.SaveToRegistry());
  CConfigData back;
  back.LoadFromRegistry();
  // Without an argument the import reads Weaveport.ini, which does not exist here. The failure
  // must come before any stored port is marked for deletion; if it did not, the next save would
  // wipe the configuration.
  EXPECT_FALSE(back.ImportFromFile());
  ASSERT_EQ(back.ports().size(), 1u);
  EXPECT_EQ(back.ports().front().state, OLD);
  EXPECT_FALSE(back.ImportFromFile(File("missing.ini")));
}

// Weaveport.ini describes the whole configuration, so having no ports in it means that all stored
// ports are to go. This differs from a file given by name, where the same content changes the
// options alone.
TEST_F(ConfigDataTest, WeaveportIniReplacesThePortList) {
  CConfigData cfg;
  cfg.CreatePortEntry(LanboxPort);
  cfg.CreatePortEntry(LanModem);
  ASSERT_TRUE(cfg.SaveToRegistry());
  // The name has to lead to the same place as weaveport_ini(), because the import below is called
  // without a path.
  WriteIni("root/Orvane/Weaveport.ini", "[Vanedial]\n[Vanelink]\n");
  CConfigData back;
  back.LoadFromRegistry();
  ASSERT_TRUE(back.ImportFromFile());
  ASSERT_EQ(back.ports().size(), 2u);
  // The import just marks the entries; they stay in the list until the save has removed their
  // keys.
  for (const PortEntry& e : back.ports()) EXPECT_EQ(e.state, DEL);
  ASSERT_TRUE(back.SaveToRegistry());
  EXPECT_TRUE(back.ports().empty());
  EXPECT_EQ(back.StartTypeFor(0), kStartDemand);
  CConfigData empty;
  empty.LoadFromRegistry();
  EXPECT_TRUE(empty.ports().empty());
}

// A new port gets the lowest index that is free within its driver. Modems and soft links share one
// driver and so one row of indexes, and an entry marked DEL no longer holds its index. The listen
// ports follow from the index, 100 apart.
TEST_F(ConfigDataTest, NewIndexesAndListenPorts) {
  CConfigData cfg;
  for (int i = 0; i < 4; ++i) cfg.CreatePortEntry(LanModem);
  cfg.MarkDeleted(FindPort(cfg, 1, 2));  // NEW: leaves the list
  EXPECT_EQ(FindPort(cfg, 1, 2), nullptr);
  PortEntry* e = cfg.CreatePortEntry(LanModem);
  EXPECT_EQ(e->index, 2);
  ASSERT_TRUE(cfg.SaveToRegistry());
  cfg.MarkDeleted(FindPort(cfg, 1, 2));  // OLD: becomes DEL
  EXPECT_EQ(FindPort(cfg, 1, 2)->state, DEL);
  e = cfg.CreatePortEntry(SoftLinkActive);
  EXPECT_EQ(e->index, 2);
  EXPECT_EQ(e->state, NEW);
  EXPECT_EQ(cfg.CreatePortEntry(LanboxPort)->index, 0) << "indexes are per driver";
  for (int i = 0; i < 3; ++i) e = cfg.CreatePortEntry(LanModem);
  // Indexes 0 to 3 are taken, with the soft link on 2, so the three new modems get 4, 5 and 6.
  // Index 6 gives 8000 + 600 for the plain port and 8043 + 600 for the TLS port.
  EXPECT_EQ(e->index, 6);
  EXPECT_EQ(e->listen_port, 8600);
  EXPECT_EQ(e->tls_listen_port, 8643);
  EXPECT_EQ(&cfg.ports().front(), e) << "new entries go to the front";
}

// Numbers are picked from what the database covers, skipping claimed ones as well as those of
// other entries. With 1 and 3 claimed, the first port gets 2 and the second 4.
TEST_F(ConfigDataTest, NewPortTakesTheLowestFreeNumber) {
  SetComDb({1, 3});
  CConfigData cfg;
  EXPECT_EQ(cfg.arbiter().database_size(), 256);
  EXPECT_EQ(cfg.CreatePortEntry(LanboxPort)->com, 2);
  EXPECT_EQ(cfg.CreatePortEntry(LanboxPort)->com, 4);
  std::vector<int> all;
  for (int n = 1; n <= 256; ++n) all.push_back(n);
  SetComDb(all);
  CConfigData full;
  // All 256 numbers are claimed, and creating an entry does not enlarge the database, so callers
  // must be ready for a null result.
  EXPECT_EQ(full.CreatePortEntry(LanModem), nullptr);
  // The second argument is the size in bytes. 64 bytes hold 512 numbers, which makes 257 the first
  // free one.
  SetComDb(all, 64);
  CConfigData larger;
  EXPECT_EQ(larger.arbiter().database_size(), 512);
  EXPECT_EQ(larger.CreatePortEntry(LanModem)->com, 257);
  SetComDb({}, 2000);
  CConfigData capped;
  // 2000 bytes would hold 16000 numbers, but the arbiter stops at the 4096 it can handle.
  EXPECT_EQ(capped.arbiter().database_size(), 4096);
}

// A driver without ports is started on demand. With ports it becomes a system start, or an
// automatic start when delayed loading is on. Both services get a Start value in each save,
// whether they have ports or not.
TEST_F(ConfigDataTest, ServiceStartTypes) {
  struct Case {
    int lanbox_ports;
    int modem_ports;
    uint32_t delay_load;
    uint32_t lanbox_start;
    uint32_t modem_start;
  } cases[] = {{0, 0, 0, kStartDemand, kStartDemand},
               {1, 0, 0, kStartSystem, kStartDemand},
               {1, 0, 1, kStartAutomatic, kStartDemand},
               {0, 2, 1, kStartDemand, kStartAutomatic}};
  for (const Case& c : cases) {
    reg::Store::ResetMachine();
    ASSERT_EQ(reg::Key::LocalMachine().DeleteTree(""), ERROR_SUCCESS);
    CConfigData cfg;
    // The test sets just this flag, also for the last row, whose ports are modems.
    cfg.options.lanbox_delay_load = c.delay_load;
    for (int i = 0; i < c.lanbox_ports; ++i) cfg.CreatePortEntry(LanboxPort);
    for (int i = 0; i < c.modem_ports; ++i) cfg.CreatePortEntry(LanModem);
    ASSERT_TRUE(cfg.SaveToRegistry());
    uint32_t start[2] = {0, 0};
    for (int d = 0; d < 2; ++d) {
      reg::Key k;
      ASSERT_EQ(reg::Key::LocalMachine().Open(ServiceKeyPath(d), &k), ERROR_SUCCESS);
      ASSERT_EQ(k.QueryDword("Start", &start[d]), ERROR_SUCCESS);
    }
    EXPECT_EQ(start[0], c.lanbox_start);
    EXPECT_EQ(start[1], c.modem_start);
    reg::Key params;
    ASSERT_EQ(reg::Key::LocalMachine().Open(ParametersKeyPath(0), &params), ERROR_SUCCESS);
    uint32_t v;
    EXPECT_NE(params.QueryDword("DelayLoad", &v), ERROR_SUCCESS) << "files only";
  }
}

// Options travel through the registry and through files, but not as the same set: the two
// DelayLoad options are written to files alone. A registry reader therefore sees 0 for
// lanbox_delay_load where a file reader sees 1.
TEST_F(ConfigDataTest, OptionsThroughRegistryAndFile) {
  CConfigData cfg;
  cfg.options.connect_timeout = 1234;
  cfg.options.modem_flags = 7;
  cfg.options.session_secret_log_file = "/var/log/keys.txt";
  cfg.options.tls_cert_thumbprint = {1, 2, 3};
  cfg.options.lanbox_delay_load = 1;
  cfg.options.modem_delay_load = 1;
  ASSERT_TRUE(cfg.SaveToRegistry());
  ASSERT_TRUE(cfg.ExportToFile(File("o.ini")));
  CConfigData reg_back;
  reg_back.LoadFromRegistry();
  EXPECT_EQ(reg_back.options.connect_timeout, 1234u);
  EXPECT_EQ(reg_back.options.modem_flags, 7u);
  EXPECT_EQ(reg_back.options.session_secret_log_file, "/var/log/keys.txt");
  EXPECT_EQ(reg_back.options.tls_cert_thumbprint, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(reg_back.options.lanbox_delay_load, 0u) << "DelayLoad lives in files only";
  CConfigData file_back;
  file_back.ReadBasicData(File("o.ini"));
  EXPECT_EQ(file_back.options.connect_timeout, 1234u);
  EXPECT_EQ(file_back.options.lanbox_delay_load, 1u);
  EXPECT_EQ(file_back.options.modem_delay_load, 1u);

  // An emptied thumbprint is written as "00" and replaces the stored one.
  cfg.options.tls_cert_thumbprint.clear();
  ASSERT_TRUE(cfg.ExportToFile(File("o.ini")));
  EXPECT_NE(ReadIniText(File("o.ini")).find("TlsCertThumbprint=00\r\n"), std::string::npos);
  // This object still holds the bytes 1, 2, 3 from the registry. A plain "00" is present but has
  // no data, so it empties the thumbprint instead of leaving it as it was.
  ASSERT_TRUE(reg_back.ImportFromFile(File("o.ini")));
  EXPECT_TRUE(reg_back.options.tls_cert_thumbprint.empty());
}

// A port section is a driver name in any case of letters followed by a digit. [Vanelink] itself
// holds options, so its DosDevices line makes no port. Vanelink5 has a proper name but no COM
// number. That leaves Vanelink12 and vanedial3.
TEST_F(ConfigDataTest, FileSectionNames) {
  std::string path = WriteIni(
      "names.ini",
      "[Vanelink]\nDosDevices=COM1\n[VANELINK12]\nDosDevices=COM12\n[VanelinkX]\nDosDevices=COM2\n"
      "[vanedial3]\nDosDevices=com3\n[Other]\nDosDevices=COM4\n[Vanelink5]\nDosDevices=LPT5\n");
  CConfigData cfg;
  // With false the sections are counted but not added, which lets a caller find out whether a file
  // has ports before it touches the list.
  EXPECT_EQ(cfg.LoadPorts(path, false), 2);
  EXPECT_TRUE(cfg.ports().empty());
  EXPECT_EQ(cfg.LoadPorts(path, true), 2);
  ASSERT_EQ(cfg.ports().size(), 2u);
  ASSERT_NE(FindPort(cfg, 0, 12), nullptr);
  EXPECT_EQ(FindPort(cfg, 0, 12)->com, 12);
  EXPECT_EQ(FindPort(cfg, 0, 12)->state, NEW);
  ASSERT_NE(FindPort(cfg, 1, 3), nullptr);
  EXPECT_EQ(FindPort(cfg, 1, 3)->com, 3);
}

// Byte blocks in files are hex digits whose last byte is a checksum, the low byte of the sum of
// the others: 65+61+61+01 is 128, so 28 is stored. The checksum is cut off, but a wrong one does
// not reject the block. An odd number of digits, or fewer than one data byte, makes the value
// count as absent. Quotes around the value are dropped.
TEST_F(ConfigDataTest, HandEditedBlocks) {
  // Password "abc" scrambled with key 0x01020304: 61^04 62^03 63^02 00^01,
  // checksum 28.
  struct Case {
    const char* password;
    const char* expect;
  } cases[] = {
      {"65616101FF", "abc"},  // wrong checksum: still read in full
      {"6561610128", "abc"},  // right checksum
      {"6561020", ""},        // odd length: absent
      {"656", ""},            // too short
      {"65", ""},
      {"\"65616101FF\"", "abc"},
  };
  for (const Case& c : cases) {
    // The key is written without its leading zero and is still read as 0x01020304. Its lowest
    // byte, 04, is applied to the first letter.
    std::string path = WriteIni("pw.ini", std::string("[Vanelink]\nScramble=1020304\n[Vanelink0]\n"
                                                      "DosDevices=COM5\nPassword=") +
                                              c.password + "\nProfile0=01\n");
    CConfigData cfg;
    ASSERT_EQ(cfg.LoadPorts(path, true), 1);
    EXPECT_EQ(cfg.ports().front().password, c.expect) << c.password;
  }
  std::string path = WriteIni("prof.ini",
                              "[Vanedial0]\nDosDevices=COM5\nCfgVersion=1\nProfile0=0A0B0\n"
                              "Profile1=0A0B0C\n");
  // Profile0 has five digits and is dropped whole, not read up to the last full pair. Profile1 is
  // shorter than a profile, so it fills the first two bytes and the rest stay 0. Its checksum
  // would have to be 15, not 0C, and the data is used all the same.
  CConfigData cfg;
  ASSERT_EQ(cfg.LoadPorts(path, true), 1);
  EXPECT_EQ(cfg.ports().front().profile0[0], 0);  // odd: absent
  EXPECT_EQ(cfg.ports().front().profile1[0], 0x0A);
  EXPECT_EQ(cfg.ports().front().profile1[1], 0x0B);  // "0C" is the checksum
  EXPECT_EQ(cfg.ports().front().profile1[2], 0);
}

// A failed read of one value must not stop the port from loading: the field keeps its default, and
// the other values are still read. A failed deletion is different. It has to reach the caller,
// because the port would be back on the next load.
TEST_F(ConfigDataTest, FailedRegistryReadsAndWrites) {
  CConfigData cfg;
  PortEntry* e = cfg.CreatePortEntry(LanboxPort);
  e->target_address = "box";
  e->data_port = 8200;
  ASSERT_TRUE(cfg.SaveToRegistry());

  // A value that cannot be read leaves the field as it was.
  reg::testing::InjectFault("queryvalue", "Vanelink0\\TargetAddress", ERROR_ACCESS_DENIED, -1);
  reg::testing::InjectFault("queryvalue", "Vanelink0\\DataPort", ERROR_ACCESS_DENIED, -1);
  CConfigData back;
  back.LoadFromRegistry();
  ASSERT_EQ(back.ports().size(), 1u);
  EXPECT_EQ(back.ports().front().target_address, "");
  // The letter C gives 8200 by itself, so losing DataPort does no harm here. A port such as 8250
  // would come back as 8200.
  EXPECT_EQ(back.ports().front().data_port, 8200u) << "from TargetPort C";
  reg::testing::ClearFaults();

  // A port key that cannot be deleted makes the save fail.
  back.MarkDeleted(&back.ports().front());
  reg::testing::InjectFault("deletekey", "Vanelink0", ERROR_ACCESS_DENIED, -1);
  EXPECT_FALSE(back.SaveToRegistry());
  reg::testing::ClearFaults();
}

TEST_F(ConfigDataTest, ExportMatchesTheGoldenFile) {
  CConfigData cfg;
  // A fresh key per export would change the scrambled bytes each time, and the comparison with the
  // golden file could not hold.
  cfg.set_fixed_scramble_key_for_testing(0x5A3C0F01);
  cfg.options.session_secret_log_file = "/var/log/portvane/keys.log";
  PortEntry* modem = cfg.CreatePortEntry(LanModem);
  modem->phone[0] = "10.0.0.7:8000";
  modem->cfg_version = 1;
  for (size_t i = 0; i < kProfileBytes; ++i) modem->profile0[i] = static_cast<uint8_t>(i);
  modem->custom_ati0 = "Portvane";
  modem->com = 7;
  PortEntry* link = cfg.CreatePortEntry(SoftLinkActive);
  link->softlink_tls = true;
  link->com = 8;
  // The umlaut and the dash lie outside ASCII, so this text tests the conversion to UTF-16LE and
  // back.
  link->description = "Gerät – Halle 2";
  PortEntry* box = cfg.CreatePortEntry(LanboxPort);
  box->com = 5;
  box->target_address = "lanbox.local";
  box->data_port = 8100;
  box->fifo = true;
  box->password = "secret";
  box->encryption = 1;
  box->psk_identity = "client1";
  box->psk_length = 4;
  box->psk = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_TRUE(cfg.ExportToFile(File("golden.ini")));
  std::string golden = testing::ReadFile(PORTVANE_CONFIG_TESTDATA "/export_golden.ini");
  std::string bytes = testing::ReadFile(File("golden.ini"));
  // The golden bytes were read before this point, so a run that updates a changed file still fails
  // below. The next run passes.
  if (std::getenv("PORTVANE_UPDATE_GOLDEN")) testing::WriteFile(PORTVANE_CONFIG_TESTDATA "/export_golden.ini", bytes);
  EXPECT_EQ(bytes, golden);

  std::string text = ReadIniText(File("golden.ini"));
  // A search backwards limited to position 0 means "starts with": the file opens with an empty
  // line, then the modem options.
  EXPECT_EQ(text.rfind("\r\n[Vanedial]\r\nFlags=0\r\n", 0), 0u);
  EXPECT_NE(text.find("DelayLoad=0\r\nScramble=5a3c0f01\r\n\r\n[Vanelink0]\r\nDosDevices=COM5\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("DataPort=1fa4\r\n"), std::string::npos);
  EXPECT_NE(text.find("TlsCertThumbprint=00\r\n"), std::string::npos);
  size_t p = text.find("Profile0=");
  ASSERT_NE(p, std::string::npos);
  // "Profile0=" has nine characters. The 84 digits after it are 42 bytes, the profile and its
  // checksum.
  EXPECT_EQ(text.find("\r\n", p) - p - 9, 84u);
  EXPECT_EQ(text.find("secret"), std::string::npos);

  CConfigData back;
  // The file carries its own scramble key, so a fresh object can read the password back without
  // loading the registry first.
  ASSERT_TRUE(back.ImportFromFile(File("golden.ini")));
  EXPECT_EQ(FindPort(back, 0, 0)->password, "secret");
  EXPECT_EQ(FindPort(back, 0, 0)->psk_length, 4u);
  EXPECT_EQ(FindPort(back, 1, 1)->description, "Gerät – Halle 2");
  EXPECT_EQ(FindPort(back, 1, 1)->type, SoftLinkActive);
  EXPECT_EQ(FindPort(back, 1, 0)->profile0[40], 40);
}

// Runs under another user and answers with its exit value: 0 if the file could be opened for
// appending, 1 if not. It writes nothing, so the file keeps its content.
int AppendToFile(void* arg) {
  int fd = open(static_cast<const char*>(arg), O_WRONLY | O_APPEND);
  if (fd < 0) return 1;
  close(fd);
  return 0;
}

// The file holds scrambled passwords along with the key that undoes them, so its access rights
// matter. It belongs to root and the portvane group, both may read and write, and others get
// nothing. The mode bits are checked first, then tried out with an ordinary user inside and
// outside the group.
TEST_F(ConfigDataTest, WeaveportIniIsForAdministratorsAndThePortvaneGroup) {
  CConfigData cfg;
  ASSERT_TRUE(cfg.ExportToFile());
  struct stat st;
  ASSERT_EQ(stat(cfg.weaveport_ini().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  long gid = paths::PortvaneGid();
  // The owner and the mode have been checked by now; what follows needs a real group on the
  // machine.
  if (gid < 0) GTEST_SKIP() << "no group portvane on this machine";
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(gid));
  // RunAsUser passes an untyped, non-const pointer. The callback just reads the path, so dropping
  // the const changes nothing.
  char* path = const_cast<char*>(cfg.weaveport_ini().c_str());
  EXPECT_EQ(testing::RunAsUser(AppendToFile, path, 65534, static_cast<gid_t>(gid)), 0);
  EXPECT_EQ(testing::RunAsUser(AppendToFile, path, 65534, 65534), 1);
}

// An export does not create missing folders for a path given by the caller. The constructor
// prepares the folder of Weaveport.ini and no other.
TEST_F(ConfigDataTest, ExportFailsWhenTheFileCannotBeCreated) {
  CConfigData cfg;
  EXPECT_FALSE(cfg.ExportToFile(File("no/such/dir/x.ini")));
}

// Loading, exporting, importing the same file and saving again must leave the registry as it was.
// The ports cover the awkward cases: a listener that is off, a number above the map, stored modem
// data, both kinds of soft link and two ports on COM7.
TEST_F(ConfigDataTest, RoundTripRegistryFileRegistryChangesNothing) {
  {
    CConfigData cfg;
    cfg.options.poll_rate = 750;
    cfg.options.tls_cert_thumbprint = std::vector<uint8_t>(32, 0x42);
    PortEntry* a = cfg.CreatePortEntry(LanboxPort);
    a->password = "pw";
    a->psk_length = 64;
    a->psk.fill(0x33);
    a->description = "first";
    a->line_settings = "19200,e,7,2";
    PortEntry* b = cfg.CreatePortEntry(LanModem);
    b->listen_enabled = false;
    b->phone[3] = "host:1";
    b->cfg_version = 1;
    b->profile1[5] = 9;
    PortEntry* c = cfg.CreatePortEntry(SoftLinkPassive);
    c->com = 5000;
    cfg.CreatePortEntry(SoftLinkActive)->com = 7;
    cfg.CreatePortEntry(LanboxPort)->com = 7;  // a conflict: stored disabled
    // The entry created last stands at the front of the list and keeps COM7, so the SoftLinkActive
    // port is the one stored disabled.
    cfg.AnalyseComNumbers();
    ASSERT_TRUE(cfg.SaveToRegistry());
  }
  // These values change with the new scramble key of each save, so a byte comparison of them would
  // fail even when nothing is lost.
  const std::set<std::string> secrets = {"scramble", "password", "presharedkey"};
  Snapshot before = TakeSnapshot(secrets);
  CConfigData first;
  first.LoadFromRegistry();
  ASSERT_TRUE(first.ExportToFile());
  CConfigData second;
  second.LoadFromRegistry();
  ASSERT_TRUE(second.ImportFromFile());
  // Each file entry must find its stored port again. A NEW or DEL entry here would mean that a key
  // is about to be deleted or created for nothing.
  for (const PortEntry& e : second.ports()) EXPECT_EQ(e.state, OLD) << e.KeyName();
  ASSERT_TRUE(second.SaveToRegistry());
  Snapshot after = TakeSnapshot(secrets);
  EXPECT_EQ(before, after);
  CConfigData third;
  third.LoadFromRegistry();
  ASSERT_EQ(third.ports().size(), first.ports().size());
  for (const PortEntry& e : first.ports()) {
    PortEntry* t = FindPort(third, e.driver, e.index);
    ASSERT_NE(t, nullptr);
    // The secrets were left out of the snapshots, so they are compared here in clear text, after
    // each object has unscrambled them with the key it loaded.
    EXPECT_EQ(t->password, e.password);
    EXPECT_EQ(t->psk_length, e.psk_length);
    EXPECT_EQ(t->psk, e.psk);
    EXPECT_EQ(t->disabled, e.disabled);
  }
}

}  // namespace
}  // namespace portvane::config
