/*
 * Drives the key and value store through Key handles and checks the files it leaves on disk. Each
 * test opens a new store over two directories, one persistent and one volatile, and reaches its
 * keys from root_. Refused calls are checked by their error code and often by reading the state
 * back, which shows that nothing changed. Some checks run in another process or as another user,
 * because the clean-up at first open, file locks and access rights depend on who opens the store.
 * The last test uses the machine store instead, whose place comes from PORTVANE_ROOT.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace portvane::reg {
namespace {

namespace fs = std::filesystem;

// Both trees lie in one temporary directory made per test, so keys of one test don't show up in
// another. The two paths are kept next to root_ because several tests open a second root on the
// same trees or look at the files directly.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = portvane::testing::MakeTempDir("reg");
    // The access test looks into this directory as an unprivileged user, who needs the right to
    // pass through it. chmod sets the mode regardless of the umask.
    chmod(dir_.c_str(), 0755);
    pdir_ = dir_ + "/persistent";
    vdir_ = dir_ + "/volatile";
    root_ = Store::OpenRoot(pdir_, vdir_);
    ASSERT_TRUE(root_.valid());
  }
  // InjectFault takes no store or handle, so a fault left active could fail calls in a later test.
  // TearDown also runs when an ASSERT has ended the test early.
  void TearDown() override { reg::testing::ClearFaults(); }

  // Uses EXPECT because a fatal assertion can't be used in a function that returns a value. After
  // a failure the caller gets an invalid Key, whose calls answer ERROR_INVALID_HANDLE. With a path
  // of several parts the handle is the last key's.
  Key MustCreate(const std::string& path, uint32_t options = REG_OPTION_NON_VOLATILE) {
    Key k;
    EXPECT_EQ(root_.Create(path, &k, options), ERROR_SUCCESS) << path;
    return k;
  }

  // Asks index by index until the first answer other than success. The end of the list and a real
  // error both stop the loop, so an empty result alone doesn't prove that the key is readable.
  std::vector<std::string> SubkeyNames(const Key& k) {
    std::vector<std::string> out;
    std::string name;
    for (uint32_t i = 0; k.EnumKey(i, &name) == ERROR_SUCCESS; ++i) out.push_back(name);
    return out;
  }

  // The position in the result is the index EnumValue takes, which lets tests compare order as
  // well as content. It ends on the first error, as SubkeyNames does.
  std::vector<std::string> ValueNames(const Key& k) {
    std::vector<std::string> out;
    std::string name;
    for (uint32_t i = 0; k.EnumValue(i, &name) == ERROR_SUCCESS; ++i) out.push_back(name);
    return out;
  }

  std::string dir_, pdir_, vdir_;
  Key root_;
};

TEST_F(RegistryTest, ValuesOfEveryTypeRoundTrip) {
  Key k = MustCreate("SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters");
  ASSERT_EQ(k.SetDword("Logging", 3), ERROR_SUCCESS);
  ASSERT_EQ(k.SetQword("Big", 0x1122334455667788ULL), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString("ImagePath", "/usr/sbin/vanelink"), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString("Expand", "%ROOT%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(k.SetMultiString("Search", {"a.example", "b.example", "Grüße"}), ERROR_SUCCESS);
  ASSERT_EQ(k.SetBinary("Blob", {0, 1, 2, 255}), ERROR_SUCCESS);

  uint32_t dw = 0;
  uint64_t qw = 0;
  std::string s;
  std::vector<std::string> multi;
  std::vector<uint8_t> bin;
  EXPECT_EQ(k.QueryDword("Logging", &dw), ERROR_SUCCESS);
  EXPECT_EQ(dw, 3u);
  EXPECT_EQ(k.QueryQword("Big", &qw), ERROR_SUCCESS);
  EXPECT_EQ(qw, 0x1122334455667788ULL);
  EXPECT_EQ(k.QueryString("ImagePath", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "/usr/sbin/vanelink");
  EXPECT_EQ(k.QueryString("Expand", &s), ERROR_SUCCESS);
  // The %ROOT% part comes back as written: the type only marks the string as expandable, and
  // reading doesn't expand it.
  EXPECT_EQ(s, "%ROOT%\\x");
  EXPECT_EQ(k.QueryMultiString("Search", &multi), ERROR_SUCCESS);
  EXPECT_EQ(multi, (std::vector<std::string>{"a.example", "b.example", "Grüße"}));
  EXPECT_EQ(k.QueryBinary("Blob", &bin), ERROR_SUCCESS);
  EXPECT_EQ(bin, (std::vector<uint8_t>{0, 1, 2, 255}));

  // Strings are stored as UTF-16LE with their terminator, as the byte-length
  // rules of their readers expect.
  uint32_t type = 0, size = 0;
  // A null data pointer asks for type and size only.
  EXPECT_EQ(k.QueryValue("ImagePath", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // The path has 18 characters, and the terminator makes 19 UTF-16 units, so 38 bytes.
  EXPECT_EQ(size, 2u * (18 + 1));
  EXPECT_EQ(k.QueryValue("Search", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  // Each string counts with its own terminator: 9 + 1, 9 + 1 and 5 + 1, then one more unit that
  // ends the list. That makes 27 units or 54 bytes; ü and ß take one unit each, though two bytes
  // in UTF-8.
  EXPECT_EQ(size, 2u * (10 + 10 + 6 + 1));

  // The default value (empty name) is a value like any other.
  ASSERT_EQ(k.SetString("", "default"), ERROR_SUCCESS);
  EXPECT_EQ(k.QueryString("", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "default");
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  Key k = MustCreate("Software\\Orvane\\Lanbox\\COM5");
  Key again;
  // Starts as true so that the check below proves Create wrote false for a key that was already
  // there.
  bool created = true;
  ASSERT_EQ(root_.Create("SOFTWARE\\orvane\\LANBOX\\com5", &again, 0, &created), ERROR_SUCCESS);
  EXPECT_FALSE(created);
  Key lanbox;
  ASSERT_EQ(root_.Open("software\\ORVANE\\lanbox", &lanbox), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(lanbox), std::vector<std::string>{"COM5"});

  ASSERT_EQ(k.SetString("IpAddress", "10.0.0.5"), ERROR_SUCCESS);
  ASSERT_EQ(again.SetString("IPADDRESS", "10.0.0.6"), ERROR_SUCCESS);
  std::string s;
  EXPECT_EQ(k.QueryString("ipaddress", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "10.0.0.6");
  // Writing through the second handle replaced the data but kept the spelling of the first write,
  // and no second entry appeared.
  EXPECT_EQ(ValueNames(k), std::vector<std::string>{"IpAddress"});

  // Beyond ASCII too.
  ASSERT_EQ(k.SetDword("Ärger", 1), ERROR_SUCCESS);
  uint32_t v = 0;
  EXPECT_EQ(k.QueryDword("äRGER", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  // Upper and lower case differ in every letter here, so a comparison that folds ASCII only would
  // miss the key.
  Key greek = MustCreate("ΣΟΦΙΑ");
  Key greek2;
  EXPECT_EQ(root_.Open("σοφια", &greek2), ERROR_SUCCESS);
  // The capital Σ has two small forms, σ and, at the end of a word, ς. The lookup below uses ς,
  // which matches only if both forms fold to the same letter.
  MustCreate("ΟΔΟΣ");
  EXPECT_EQ(root_.Open("οδος", &greek2), ERROR_SUCCESS);  // final sigma
  MustCreate("STRASSE");
  EXPECT_EQ(root_.Open("Straße", &greek2), ERROR_FILE_NOT_FOUND);  // one letter is one letter
}

TEST_F(RegistryTest, EnumerationFollowsCreationOrder) {
  Key k = MustCreate("Order");
  for (const char* n : {"zeta", "Alpha", "mu"}) ASSERT_EQ(k.SetDword(n, 1), ERROR_SUCCESS);
  for (const char* n : {"Port9", "Port1", "Port5"}) MustCreate(std::string("Order\\") + n);
  EXPECT_EQ(ValueNames(k), (std::vector<std::string>{"zeta", "Alpha", "mu"}));
  EXPECT_EQ(SubkeyNames(k), (std::vector<std::string>{"Port9", "Port1", "Port5"}));

  // Rewriting keeps the place; deleting and re-creating moves to the end.
  ASSERT_EQ(k.SetDword("alpha", 2), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(k), (std::vector<std::string>{"zeta", "Alpha", "mu"}));
  ASSERT_EQ(k.DeleteValue("zeta"), ERROR_SUCCESS);
  // After the deletion nothing of the old entry remains, so the new spelling "Zeta" is the one
  // that gets listed.
  ASSERT_EQ(k.SetDword("Zeta", 3), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(k), (std::vector<std::string>{"Alpha", "mu", "Zeta"}));
  ASSERT_EQ(k.DeleteKey("Port9"), ERROR_SUCCESS);
  MustCreate("Order\\Port9");
  EXPECT_EQ(SubkeyNames(k), (std::vector<std::string>{"Port1", "Port5", "Port9"}));

  // Another store handle on the same trees sees the same order.
  Key other_root = Store::OpenRoot(pdir_, vdir_);
  Key other;
  ASSERT_EQ(other_root.Open("order", &other), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(other), ValueNames(k));
  std::string name;
  // Three keys and three values have the indexes 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(other.EnumKey(3, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(other.EnumValue(3, &name), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, OnePassEnumerationMatchesTheIndexedOne) {
  Key k = MustCreate("Bulk");
  ASSERT_EQ(k.SetDword("zeta", 7), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString("Alpha", "text"), ERROR_SUCCESS);
  ASSERT_EQ(k.SetBinary("mu", {1, 2, 3}), ERROR_SUCCESS);
  MustCreate("Bulk\\Port9");
  // One persistent and one volatile subkey make the key listing below draw on both trees.
  Key vol;
  ASSERT_EQ(k.Create("Port1", &vol, REG_OPTION_VOLATILE), ERROR_SUCCESS);
  std::vector<Key::ValueEntry> values;
  ASSERT_EQ(k.EnumValues(&values), ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 3u);
  for (uint32_t i = 0; i < values.size(); ++i) {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // The indexed call serves as the reference: name, type and data must agree at the same
    // position, so order is checked along with content.
    ASSERT_EQ(k.EnumValue(i, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(values[i].name, name);
    EXPECT_EQ(values[i].type, type);
    EXPECT_EQ(values[i].data, data);
  }
  std::vector<std::string> keys;
  ASSERT_EQ(k.EnumKeys(&keys), ERROR_SUCCESS);
  EXPECT_EQ(keys, SubkeyNames(k));
  EXPECT_EQ(keys, (std::vector<std::string>{"Port9", "Port1"}));
  // The one-pass call has to honour the same fault name as the indexed one, so that tests can fail
  // either of them.
  reg::testing::InjectFault("enumvalue", "Bulk", ERROR_ACCESS_DENIED);
  EXPECT_EQ(k.EnumValues(&values), ERROR_ACCESS_DENIED);
  reg::testing::ClearFaults();
  // With no subkey named, DeleteTree empties the key and keeps it, so the handle still works for
  // the next calls.
  ASSERT_EQ(k.DeleteTree(""), ERROR_SUCCESS);
  EXPECT_EQ(k.EnumValues(&values), ERROR_SUCCESS);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(k.EnumKeys(&keys), ERROR_SUCCESS);
  // The vector held two names before the call, so an empty one shows that EnumKeys replaces its
  // contents and doesn't append.
  EXPECT_TRUE(keys.empty());
}

// Every file the store made must lie below its two trees.
void ExpectOnlyBelow(const std::string& dir, const std::vector<std::string>& allowed) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string p = e.path().string();
    bool ok = false;
    // A match at position 0 means the path starts with an allowed directory. The iterator also
    // lists the allowed directories themselves, and they pass as equal strings.
    for (const auto& a : allowed) ok |= p.rfind(a, 0) == 0;
    EXPECT_TRUE(ok) << p;
  }
}

TEST_F(RegistryTest, HostileNamesAreStoredEncodedAndNeverFollowed) {
  const std::vector<std::string> names = {
      ".", "..", "../..", "../../escape", "/etc/passwd", "a/b", "%2e%2e", "k_x", "v_x", ".lock",
      ".order", ".key", ".deleted", ".tmp-1-2-3", ".del-x", std::string("nul\0inside", 10),
      "trailing space ", "#hash", "ü/..", std::string(1, '\xff'),
  };
  // The names fall into groups: steps out of the directory, names the store uses for its own
  // files, its k_ and v_ prefixes, an already encoded "..", an embedded NUL and a byte that isn't
  // UTF-8. Both ".." and "%2e%2e" are present, so an encoding that mapped them to one file would
  // lose an entry.
  Key k = MustCreate("Hostile");
  Key vol = MustCreate("HostileVolatile", REG_OPTION_VOLATILE);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    // Each name is used for a value and for a subkey of the same key, which must not get in each
    // other's way.
    ASSERT_EQ(k.SetString(n, "v" + std::to_string(i)), ERROR_SUCCESS) << n;
    Key sub;
    ASSERT_EQ(k.Create(n, &sub), ERROR_SUCCESS) << n;
    ASSERT_EQ(sub.SetDword("x", 7), ERROR_SUCCESS);
    ASSERT_EQ(vol.Create(n, &sub, REG_OPTION_VOLATILE), ERROR_SUCCESS) << n;
    ASSERT_EQ(sub.SetDword(n, 8), ERROR_SUCCESS);
  }
  EXPECT_EQ(SubkeyNames(vol), names);
  // Value names may hold '\', as device names do.
  ASSERT_EQ(k.SetString("\\Device\\Vanelink0", "COM5"), ERROR_SUCCESS);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    std::string s;
    EXPECT_EQ(k.QueryString(n, &s), ERROR_SUCCESS) << n;
    // The number ties the data to its name: if two names shared a file, the earlier one would read
    // back the later one's number.
    EXPECT_EQ(s, "v" + std::to_string(i));
    Key sub;
    uint32_t v = 0;
    ASSERT_EQ(k.Open(n, &sub), ERROR_SUCCESS) << n;
    EXPECT_EQ(sub.QueryDword("x", &v), ERROR_SUCCESS);
  }
  std::string s;
  EXPECT_EQ(k.QueryString("\\device\\VANELINK0", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "COM5");
  std::vector<std::string> expect_values = names;
  expect_values.push_back("\\Device\\Vanelink0");
  EXPECT_EQ(ValueNames(k), expect_values);
  EXPECT_EQ(SubkeyNames(k), names);

  KeyInfo info;
  ASSERT_EQ(k.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.subkeys, names.size());
  // The extra value is the device name added after the loop.
  EXPECT_EQ(info.values, names.size() + 1);

  ExpectOnlyBelow(dir_, {pdir_, vdir_});
  // Nothing but the store's own names at the top of the tree.
  for (const auto& e : fs::directory_iterator(pdir_)) {
    std::string f = e.path().filename().string();
    // Entries at the top are the store's own dot files or carry a prefix for key or value. A
    // hostile name that reached the disk unencoded could show up here without one.
    EXPECT_TRUE(f[0] == '.' || f.rfind("k_", 0) == 0 || f.rfind("v_", 0) == 0) << f;
  }
  // The tree being removed holds subkeys named ".." and "../..". Followed as real paths they would
  // lead out of it, so the directory above must still exist afterwards.
  ASSERT_EQ(root_.DeleteTree("Hostile"), ERROR_SUCCESS);
  EXPECT_TRUE(fs::exists(pdir_));
  Key gone;
  EXPECT_EQ(root_.Open("Hostile", &gone), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, OverLongNamesAreRefusedAndLongOnesWork) {
  Key k = MustCreate("Long");
  Key sub;
  // 255 characters is the limit for one key name and 16383 for a value name; these tests go one
  // beyond each. Open and QueryValue must refuse such a name as invalid and not report it as
  // missing.
  EXPECT_EQ(k.Create(std::string(256, 'a'), &sub), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(k.Open(std::string(256, 'a'), &sub), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(k.SetDword(std::string(16384, 'b'), 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(k.QueryValue(std::string(16384, 'b'), nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SubkeyNames(k).size(), 0u);
  EXPECT_EQ(ValueNames(k).size(), 0u);

  // The longest allowed names, also where they need more bytes than chars.
  std::string key255(255, 'K');
  std::string umlauts;
  // Each Ü takes two bytes in UTF-8, so the name has 255 characters but 510 bytes. The limit
  // counts characters, and the name is longer than the 255 bytes common Linux file systems allow
  // for one file name.
  for (int i = 0; i < 255; ++i) umlauts += "Ü";
  ASSERT_EQ(k.Create(key255, &sub), ERROR_SUCCESS);
  ASSERT_EQ(k.Create(umlauts, &sub), ERROR_SUCCESS);
  std::string lower;
  for (int i = 0; i < 255; ++i) lower += "ü";
  EXPECT_EQ(k.Open(lower, &sub), ERROR_SUCCESS);
  std::string value16383(16383, 'V');
  ASSERT_EQ(k.SetDword(value16383, 9), ERROR_SUCCESS);
  uint32_t v = 0;
  EXPECT_EQ(k.QueryDword(std::string(16383, 'v'), &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 9u);
  EXPECT_EQ(SubkeyNames(k), (std::vector<std::string>{key255, umlauts}));
  EXPECT_EQ(ValueNames(k), std::vector<std::string>{value16383});
  KeyInfo info;
  ASSERT_EQ(k.QueryInfo(&info), ERROR_SUCCESS);
  // The longest lengths are given in characters as well: the umlaut name counts 255, not 510.
  EXPECT_EQ(info.max_subkey_name_chars, 255u);
  EXPECT_EQ(info.max_value_name_chars, 16383u);
}

TEST_F(RegistryTest, ShortBufferAnswersMoreDataWithTheNeededSize) {
  Key k = MustCreate("Data");
  std::vector<uint8_t> ten(10, 0xAB);
  ASSERT_EQ(k.SetBinary("Blob", ten), ERROR_SUCCESS);
  uint8_t buf[16];
  // The filler makes every byte the call writes visible, also those past the end of the data.
  std::memset(buf, 0x11, sizeof buf);
  // Four bytes are offered for ten. The call must copy nothing, not even the first four, and
  // report 10 so that the caller can try again with enough room.
  uint32_t size = 4, type = 0;
  EXPECT_EQ(k.QueryValue("Blob", &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(buf[0], 0x11);  // untouched
  size = 0;
  // Without a buffer the same size question is a success, even though size came in as 0;
  // ERROR_MORE_DATA is kept for a buffer that is too small.
  EXPECT_EQ(k.QueryValue("Blob", nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  size = 10;
  EXPECT_EQ(k.QueryValue("Blob", nullptr, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(buf[9], 0xAB);
  // Ten bytes fill the indexes 0 to 9, so index 10 must still hold the filler.
  EXPECT_EQ(buf[10], 0x11);
  // A buffer without a size gives the call no limit for its copy, so it is refused.
  EXPECT_EQ(k.QueryValue("Blob", nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(k.QueryValue("Missing", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, BadInputAnswersAnErrorAndChangesNothing) {
  Key k = MustCreate("Bad");
  ASSERT_EQ(k.SetDword("Keep", 42), ERROR_SUCCESS);
  uint32_t dw = 0;
  uint8_t three[3] = {1, 2, 3};
  // The calls run while the table is built, from first to last, so the checks after the loop see
  // the combined effect of all of them. A string list ends at an empty string, which is why an
  // empty item is refused: {"a", "", "b"} would read back as just "a".
  struct Case {
    const char* what;
    Win32Error got;
    Win32Error want;
  } cases[] = {
      {"dword of 3 bytes", k.SetValue("Keep", REG_DWORD, three, 3), ERROR_INVALID_PARAMETER},
      {"qword of 3 bytes", k.SetValue("Keep", REG_QWORD, three, 3), ERROR_INVALID_PARAMETER},
      {"unknown type", k.SetValue("Keep", 99, three, 3), ERROR_INVALID_PARAMETER},
      {"null data", k.SetValue("Keep", REG_BINARY, nullptr, 3), ERROR_INVALID_PARAMETER},
      {"string type for dword", k.SetString("Keep", "x", REG_DWORD), ERROR_INVALID_PARAMETER},
      {"empty string in a list", k.SetMultiString("Keep", {"a", "", "b"}),
       ERROR_INVALID_PARAMETER},
      {"bad create options", k.Create("X", nullptr, 0x40), ERROR_INVALID_PARAMETER},
      {"dword read as string", k.QueryString("Keep", nullptr), ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(k.QueryDword("Keep", &dw), ERROR_SUCCESS);
  EXPECT_EQ(dw, 42u);
  EXPECT_EQ(ValueNames(k), std::vector<std::string>{"Keep"});
  EXPECT_EQ(SubkeyNames(k).size(), 0u);

  std::string s = "unchanged";
  // With a place for the result, the same query now reports the wrong type. The null pointer in
  // the table was answered with ERROR_INVALID_PARAMETER instead.
  EXPECT_EQ(k.QueryString("Keep", &s), ERROR_DATATYPE_MISMATCH);
  EXPECT_EQ(s, "unchanged");
  ASSERT_EQ(k.SetString("Str", "text"), ERROR_SUCCESS);
  dw = 7;
  EXPECT_EQ(k.QueryDword("Str", &dw), ERROR_DATATYPE_MISMATCH);
  EXPECT_EQ(dw, 7u);
  std::vector<uint8_t> bin;
  EXPECT_EQ(k.QueryBinary("Str", &bin), ERROR_DATATYPE_MISMATCH);
  uint32_t type = 0;
  // Passing a type pointer turns off the type check: the caller gets the raw bytes of any value
  // and learns from the type what they are.
  EXPECT_EQ(k.QueryBinary("Str", &bin, &type), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);

  // An invalid handle answers ERROR_INVALID_HANDLE for every call.
  Key bad;
  Key out;
  std::string name;
  KeyInfo info;
  for (Win32Error e : {bad.Open("x", &out), bad.Create("x", &out), bad.DeleteKey("x"),
                       bad.DeleteTree("x"), bad.SetDword("x", 1), bad.QueryDword("x", &dw),
                       bad.DeleteValue("x"), bad.EnumKey(0, &name), bad.EnumValue(0, &name),
                       bad.QueryInfo(&info), bad.SetKeyAccess(0, 0, 0755)}) {
    EXPECT_EQ(e, ERROR_INVALID_HANDLE);
  }
  // Close on a copy ends only that copy; k refers to the same key and must keep working.
  Key closed = k;
  closed.Close();
  EXPECT_EQ(closed.SetDword("Keep", 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(k.QueryDword("Keep", &dw), ERROR_SUCCESS);  // other copies stay open
}

TEST_F(RegistryTest, VolatileKeysMergeIntoTheViewAndVanishWithTheRunDir) {
  Key ccs = MustCreate("System\\CurrentControlSet");
  MustCreate("System\\CurrentControlSet\\Control");
  // Enum and VANELINK don't exist yet and are created as volatile along with the last key. Making
  // them between Control and Services lets the listing below prove that the order runs across both
  // trees.
  Key pnp = MustCreate("System\\CurrentControlSet\\Enum\\VANELINK\\PNP0501", REG_OPTION_VOLATILE);
  MustCreate("System\\CurrentControlSet\\Services");
  ASSERT_EQ(pnp.SetString("Service", "Vanelink"), ERROR_SUCCESS);

  // One view: persistent and volatile subkeys side by side, in creation order.
  EXPECT_EQ(SubkeyNames(ccs), (std::vector<std::string>{"Control", "Enum", "Services"}));
  Key found;
  ASSERT_EQ(root_.Open("SYSTEM\\currentcontrolset\\enum\\vanelink\\pnp0501", &found),
            ERROR_SUCCESS);
  std::string s;
  EXPECT_EQ(found.QueryString("service", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "Vanelink");
  KeyInfo info;
  ASSERT_EQ(found.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_TRUE(info.is_volatile);
  ASSERT_EQ(ccs.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_FALSE(info.is_volatile);
  EXPECT_EQ(info.subkeys, 3u);

  // Below a volatile key only volatile keys.
  Key child;
  EXPECT_EQ(found.Create("Device Parameters", &child), ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_EQ(found.Create("Device Parameters", &child, REG_OPTION_VOLATILE), ERROR_SUCCESS);
  // Opening an existing volatile key with default options is fine.
  EXPECT_EQ(root_.Create("System\\CurrentControlSet\\Enum\\VANELINK", &child), ERROR_SUCCESS);
  // A persistent key asked for as volatile stays what it is.
  ASSERT_EQ(root_.Create("System\\CurrentControlSet\\Control", &child, REG_OPTION_VOLATILE),
            ERROR_SUCCESS);
  ASSERT_EQ(child.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_FALSE(info.is_volatile);

  // Their data lives only in the volatile tree.
  for (const auto& e : fs::recursive_directory_iterator(pdir_)) {
    // Names on disk are in lower case, so this spelling would find the key in the persistent tree.
    // The whole path is searched, which means the temporary directory's own name must not contain
    // the word either.
    EXPECT_EQ(e.path().string().find("vanelink"), std::string::npos) << e.path();
  }

  // Clearing the run dir takes the volatile keys and nothing else.
  fs::remove_all(vdir_);
  // The handle outlives its directory, and the store reports that as a deleted key, not as an I/O
  // error.
  EXPECT_EQ(found.QueryString("Service", &s), ERROR_KEY_DELETED);
  // The volatile root directory went as well, so a new root is opened on both paths.
  Key root2 = Store::OpenRoot(pdir_, vdir_);
  Key ccs2;
  ASSERT_EQ(root2.Open("System\\CurrentControlSet", &ccs2), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(ccs2), (std::vector<std::string>{"Control", "Services"}));
  EXPECT_EQ(root2.Open("System\\CurrentControlSet\\Enum", &child), ERROR_FILE_NOT_FOUND);
  // And they can be made again.
  EXPECT_EQ(root2.Create("System\\CurrentControlSet\\Enum\\VANELINK", &child,
                         REG_OPTION_VOLATILE),
            ERROR_SUCCESS);
  // Enum stood between Control and Services before; made anew, it goes to the end like any
  // re-created key.
  EXPECT_EQ(SubkeyNames(ccs2), (std::vector<std::string>{"Control", "Services", "Enum"}));
}

TEST_F(RegistryTest, DeletedKeysAnswerKeyDeletedOnOpenHandles) {
  Key k = MustCreate("Services\\Vanedial\\Parameters\\Port0");
  ASSERT_EQ(k.SetDword("Enabled", 1), ERROR_SUCCESS);
  Key params;
  ASSERT_EQ(root_.Open("Services\\Vanedial\\Parameters", &params, KEY_ALL_ACCESS), ERROR_SUCCESS);

  // DeleteKey takes only a key without subkeys; Vanedial still has Parameters below it. DeleteTree
  // is the call for the rest.
  EXPECT_EQ(root_.DeleteKey("Services\\Vanedial"), ERROR_ACCESS_DENIED);  // has subkeys
  EXPECT_EQ(root_.DeleteKey("Services\\Missing"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(params.DeleteKey("PORT0"), ERROR_SUCCESS);
  uint32_t v = 0;
  std::string name;
  Key sub;
  EXPECT_EQ(k.QueryDword("Enabled", &v), ERROR_KEY_DELETED);
  EXPECT_EQ(k.SetDword("Enabled", 2), ERROR_KEY_DELETED);
  EXPECT_EQ(k.EnumValue(0, &name), ERROR_KEY_DELETED);
  EXPECT_EQ(k.Create("Sub", &sub), ERROR_KEY_DELETED);

  // Re-created under the same name, it is a new key: the old handle stays dead.
  Key fresh = MustCreate("Services\\Vanedial\\Parameters\\Port0");
  // Handles are bound to the key they opened, not to its name, so a new key on the same path
  // doesn't bring the old handle back to life.
  EXPECT_EQ(k.QueryDword("Enabled", &v), ERROR_KEY_DELETED);
  // The new key starts empty: Enabled belonged to the deleted one.
  EXPECT_EQ(fresh.QueryDword("Enabled", &v), ERROR_FILE_NOT_FOUND);

  // A whole tree, with volatile parts, and a key deleting itself.
  MustCreate("Services\\Vanedial\\Parameters\\Port1\\Deep\\Deeper");
  MustCreate("Services\\Vanedial\\Parameters\\Port1\\Vol", REG_OPTION_VOLATILE);
  // One call removes Port0, Port1 and the volatile key below it, and the handles params and fresh
  // to keys in the tree die with it.
  ASSERT_EQ(root_.DeleteTree("services\\vanedial"), ERROR_SUCCESS);
  EXPECT_EQ(params.SetDword("x", 1), ERROR_KEY_DELETED);
  EXPECT_EQ(fresh.DeleteKey(""), ERROR_KEY_DELETED);
  Key services;
  ASSERT_EQ(root_.Open("Services", &services), ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyNames(services).empty());
  Key lone = MustCreate("Services\\Lone");
  // With no subkey named, DeleteKey deletes the key the handle stands for. The root refuses this
  // below, because the store would have nothing left to start from.
  EXPECT_EQ(lone.DeleteKey(""), ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyNames(services).empty());
  EXPECT_EQ(root_.DeleteKey(""), ERROR_ACCESS_DENIED);

  // DeleteTree with no subkey empties the key and keeps it.
  Key keep = MustCreate("Keep\\A\\B");
  Key keep_top;
  ASSERT_EQ(root_.Open("Keep", &keep_top, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(keep_top.SetDword("v", 1), ERROR_SUCCESS);
  ASSERT_EQ(keep_top.DeleteTree(""), ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyNames(keep_top).empty());
  EXPECT_TRUE(ValueNames(keep_top).empty());
  EXPECT_EQ(keep_top.SetDword("after", 1), ERROR_SUCCESS);
  EXPECT_EQ(keep.SetDword("x", 1), ERROR_KEY_DELETED);
  // No trash is left behind.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().rfind(".del-", 0), std::string::npos) << e.path();
    EXPECT_EQ(e.path().filename().string().rfind(".tmp-", 0), std::string::npos) << e.path();
  }
}

TEST_F(RegistryTest, QueryInfoCountsWhatIsThere) {
  Key k = MustCreate("Info");
  MustCreate("Info\\Short");
  MustCreate("Info\\ALongerName", REG_OPTION_VOLATILE);
  ASSERT_EQ(k.SetBinary("B", std::vector<uint8_t>(300)), ERROR_SUCCESS);
  ASSERT_EQ(k.SetDword("Dword", 1), ERROR_SUCCESS);
  KeyInfo info;
  ASSERT_EQ(k.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.subkeys, 2u);
  // "ALongerName" has 11 characters, which shows that the volatile subkey counts for the length as
  // well as for the number.
  EXPECT_EQ(info.max_subkey_name_chars, 11u);
  EXPECT_EQ(info.values, 2u);
  // The maxima are independent of each other: the longest name, "Dword", belongs to the 4-byte
  // value, and the 300 bytes belong to "B".
  EXPECT_EQ(info.max_value_name_chars, 5u);
  EXPECT_EQ(info.max_value_bytes, 300u);
  EXPECT_GT(info.last_write_unix_ns, 0);
}

// The unprivileged side of the access test; returns the number of the first
// check that failed, 0 when all held.
int AccessChecks(void* arg) {
  Key root = *static_cast<Key*>(arg);
  Key k;
  uint32_t v = 0;
  if (root.Open("Secret", &k) != ERROR_ACCESS_DENIED) return 1;
  if (root.Open("Secret\\Inherited", &k) != ERROR_ACCESS_DENIED) return 2;
  // Asking for write access fails at the open, before anything is written; the default access on
  // the next line is enough to read.
  if (root.Open("Public", &k, KEY_WRITE) != ERROR_ACCESS_DENIED) return 3;
  if (root.Open("Public", &k) != ERROR_SUCCESS) return 4;
  if (k.QueryDword("Value", &v) != ERROR_SUCCESS || v != 5) return 5;
  if (k.SetDword("Value", 6) != ERROR_ACCESS_DENIED) return 6;
  Key sub;
  if (k.Create("New", &sub) != ERROR_ACCESS_DENIED) return 7;
  if (root.DeleteTree("Public") != ERROR_ACCESS_DENIED) return 8;
  // Create on an existing key opens it even for a user who may only read. The refusal comes with
  // the write.
  if (root.Create("Public", &sub) != ERROR_SUCCESS || sub.SetDword("Value", 7) != ERROR_ACCESS_DENIED)
    return 9;
  // The group of the key may write.
  Key group;
  if (root.Open("Group", &group, KEY_ALL_ACCESS) != ERROR_SUCCESS) return 10;
  if (group.SetDword("Value", 8) != ERROR_SUCCESS) return 11;
  if (group.Create("Sub", &sub) != ERROR_SUCCESS) return 12;
  if (group.DeleteKey("Sub") != ERROR_SUCCESS) return 13;
  if (root.SetDword("TopLevel", 1) != ERROR_ACCESS_DENIED) return 14;
  return 0;
}

TEST_F(RegistryTest, AccessRightsHoldForAnUnprivilegedUser) {
  Key secret = MustCreate("Secret");
  // The rights are set before the secret is stored and before the subkey is made, since Inherited
  // takes its mode from its parent at creation.
  ASSERT_EQ(secret.SetKeyAccess(0, 0, 0700), ERROR_SUCCESS);
  ASSERT_EQ(secret.SetString("PresharedKey", "hidden"), ERROR_SUCCESS);
  MustCreate("Secret\\Inherited");
  struct stat st;
  // On disk a key is a directory named k_ plus its name in lower case. The mask below drops the
  // file type bits and leaves the permissions.
  ASSERT_EQ(stat((pdir_ + "/k_secret/k_inherited").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  Key pub = MustCreate("Public");
  ASSERT_EQ(pub.SetDword("Value", 5), ERROR_SUCCESS);
  Key group = MustCreate("Group");
  // Mode 0770 gives others nothing, so checks 10 to 13 can pass only if the user runs with group
  // 65534.
  ASSERT_EQ(group.SetKeyAccess(0, 65534, 0770), ERROR_SUCCESS);

  EXPECT_EQ(portvane::testing::RunAsUser(&AccessChecks, &root_), 0);
  uint32_t v = 0;
  EXPECT_EQ(pub.QueryDword("Value", &v), ERROR_SUCCESS);
  // The attempts to write 6 and 7 left the 5 in place, while the 8 written through the group's
  // right has arrived in this process.
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(group.QueryDword("Value", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 8u);
}

TEST_F(RegistryTest, InjectedFaultsFailChosenOperations) {
  Key k = MustCreate("Services\\Vanelink\\Parameters");
  // The second argument is matched without case against part of the full path, value name
  // included: it fits Services\\Vanelink\\Parameters\\PortName but not Other. The count of 1 lets
  // one failure through and then stops.
  reg::testing::InjectFault("setvalue", "PARAMETERS\\Port", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(k.SetDword("PortName", 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(k.SetDword("Other", 1), ERROR_SUCCESS);
  EXPECT_EQ(k.SetDword("PortName", 1), ERROR_SUCCESS);  // count spent
  uint32_t v = 0;
  EXPECT_EQ(k.QueryDword("PortName", &v), ERROR_SUCCESS);

  // A count of -1 never runs out, so this fault lasts until ClearFaults. The steps in between use
  // other operations and don't touch it.
  reg::testing::InjectFault("queryvalue", "", ERROR_REGISTRY_IO_FAILED, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(k.QueryDword("Other", &v), ERROR_REGISTRY_IO_FAILED);
  reg::testing::InjectFault("create", "Vanelink\\Parameters\\Port7", ERROR_CANTWRITE, -1);
  Key sub;
  EXPECT_EQ(k.Create("Port7", &sub), ERROR_CANTWRITE);
  // Port8 differs only in the last character, so the fault for Port7 leaves it alone.
  EXPECT_EQ(k.Create("Port8", &sub), ERROR_SUCCESS);
  reg::testing::InjectFault("deletekey", "port8", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(k.DeleteKey("Port8"), ERROR_ACCESS_DENIED);
  // Makes the key look as if it had no subkeys for a single call; the same index then finds Port8.
  reg::testing::InjectFault("enumkey", "parameters", ERROR_NO_MORE_ITEMS, 1);
  std::string name;
  EXPECT_EQ(k.EnumKey(0, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(k.EnumKey(0, &name), ERROR_SUCCESS);
  reg::testing::ClearFaults();
  EXPECT_EQ(k.QueryDword("Other", &v), ERROR_SUCCESS);
  // The earlier refusal left nothing half-made, and the name is free to use.
  EXPECT_EQ(k.Create("Port7", &sub), ERROR_SUCCESS);
}

// Returns 0 when the store opened in the child, 1 when it didn't, and -1 when the fork or the wait
// failed or a signal ended the child. The child leaves with _exit so that it doesn't run the
// parent's test shutdown.
int OpenInAnotherProcess(const std::string& p, const std::string& v) {
  pid_t opener = fork();
  if (opener < 0) return -1;
  if (opener == 0) {
    Key again = Store::OpenRoot(p, v);
    _exit(again.valid() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(opener, &status, 0) != opener) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RegistryTest, TemporaryFilesOfKilledWritersGoAtFirstOpen) {
  std::string p = dir_ + "/sweep-p", v = dir_ + "/sweep-v";
  {
    // This first open happens before the leftovers are planted, so it can't be the one that
    // removes them.
    Key r = Store::OpenRoot(p, v);
    Key k;
    ASSERT_EQ(r.Create("Services\\Vanelink", &k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword("Start", 3), ERROR_SUCCESS);
  }
  std::string key_dir = p + "/k_services/k_vanelink";
  // What a writer killed mid-write leaves: a temporary value file, a
  // half-built key and trash of a deletion.
  portvane::testing::WriteFile(key_dir + "/.tmp-99999-1-dead", "PVRV half");
  portvane::testing::WriteFile(key_dir + "/.tmp-99999-2-deadkey/.key", "PVRK");
  portvane::testing::WriteFile(p + "/.del-1234/k_x/.key", "PVRK");
  // And a writer that is alive right now holds its temporary file locked.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // Lies beside the dead files and has the same prefix; only the lock held on it tells the sweep
  // to leave it.
  std::string live = key_dir + "/.tmp-1-3-live";
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int fd = open(live.c_str(), O_WRONLY | O_CREAT, 0644);
    // The lock lasts as long as the descriptor is open, so the kernel drops it when the process is
    // killed. That is what makes a dead writer's file recognisable.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    char c = 'x';
    // Sent only after the lock is held; without this signal the sweep could come first and find
    // the file unlocked or not there yet.
    if (write(pipefd[1], &c, 1) != 1) _exit(1);
    // Keeps the process, and with it the lock, alive until the test kills it.
    pause();
    _exit(0);
  }
  // The writer would wait in pause for good, so a failed ASSERT must still kill and reap it on the
  // way out.
  struct ChildGuard {
    pid_t pid;
    ~ChildGuard() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } guard{writer};
  char c;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  close(pipefd[0]);
  close(pipefd[1]);

  // This process opened the store already; the next process to open it is
  // the one that sweeps.
  EXPECT_EQ(OpenInAnotherProcess(p, v), 0);
  EXPECT_FALSE(fs::exists(key_dir + "/.tmp-99999-1-dead"));
  EXPECT_FALSE(fs::exists(key_dir + "/.tmp-99999-2-deadkey"));
  EXPECT_FALSE(fs::exists(p + "/.del-1234"));
  EXPECT_TRUE(fs::exists(live));
  Key r = Store::OpenRoot(p, v);
  Key k;
  ASSERT_EQ(r.Open("Services\\Vanelink", &k), ERROR_SUCCESS);
  uint32_t start = 0;
  EXPECT_EQ(k.QueryDword("Start", &start), ERROR_SUCCESS);
  EXPECT_EQ(start, 3u);
  // The sweep removed the planted files without touching the real value or adding entries to the
  // listing.
  EXPECT_EQ(ValueNames(k), std::vector<std::string>{"Start"});

  // Once that writer is killed, the next process to open the store sweeps
  // its file too.
  kill(writer, SIGKILL);
  // Once the wait returns, the process is gone and its lock released; sweeping before that could
  // still find the file locked.
  waitpid(writer, nullptr, 0);
  // The writer is already reaped, so the guard must not signal its old number.
  guard.pid = -1;
  EXPECT_EQ(OpenInAnotherProcess(p, v), 0);
  EXPECT_FALSE(fs::exists(live));
}

TEST_F(RegistryTest, MachinePathsAndRootNames) {
  Key machine = Key::LocalMachine();
  ASSERT_TRUE(machine.valid());
  Key k;
  ASSERT_EQ(machine.Create("SYSTEM\\CurrentControlSet\\Services\\Vanelink", &k), ERROR_SUCCESS);
  EXPECT_EQ(k.Path(), "SYSTEM\\CurrentControlSet\\Services\\Vanelink");
  EXPECT_TRUE(fs::exists(std::string(std::getenv("PORTVANE_ROOT")) + "/registry/k_system"));
  // Drops the machine store held by the process, so the next lookup has to find the key on disk.
  Store::ResetMachine();
  Key again;
  EXPECT_EQ(Key::LocalMachine().Open("system\\currentcontrolset", &again), ERROR_SUCCESS);

  EXPECT_EQ(StripMachineRoot("HKLM\\SYSTEM\\X"), std::optional<std::string>("SYSTEM\\X"));
  EXPECT_EQ(StripMachineRoot("hkey_local_machine\\Software"),
            std::optional<std::string>("Software"));
  // An empty string and no value mean different things: "HKLM" alone is the machine root itself,
  // while nullopt says that the path belongs to another root.
  EXPECT_EQ(StripMachineRoot("HKLM"), std::optional<std::string>(""));
  EXPECT_EQ(StripMachineRoot("HKCU\\Software"), std::nullopt);
  // The root name has to end at a backslash or at the end of the string, so a longer word that
  // merely starts with it doesn't count.
  EXPECT_EQ(StripMachineRoot("HKLMX\\Software"), std::nullopt);
  // 𝄞 lies beyond U+FFFF and needs two UTF-16 units, so the round trip covers surrogate pairs too.
  // Pointer and size come from two separate conversions of the same text, and both temporaries
  // live until the call has returned.
  EXPECT_EQ(RegSzToUtf8(Utf8ToRegSz("Grüße €𝄞").data(), Utf8ToRegSz("Grüße €𝄞").size()),
            "Grüße €𝄞");
}

}  // namespace
}  // namespace portvane::reg
