// The machine store's access rights: nothing for others, reading for the
// group portvane, writing for the group only below Software\Orvane\Lanbox;
// a fresh store starts so, an old one is repaired.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/support/test_env.h"

namespace portvane::reg {
namespace {

constexpr const char* kPortKey = "SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters\\Vanelink0";
constexpr const char* kParams = "SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters";
constexpr const char* kLanbox = "Software\\Orvane\\Lanbox";

// What a shell command printed.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "(popen failed)";
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The bytes that `runuser -u nobody` gets out of every file under both trees.
std::string BytesNobodyReads() {
  const std::string cmd = "runuser -u nobody -- sh -c 'find \"" + paths::RegistryDir() + "\" \"" +
                          paths::VolatileRegistryDir() +
                          "\" -type f -exec cat {} + 2>/dev/null | wc -c' 2>/dev/null";
  return Output(cmd);
}

// Writes what the system keeps: secrets of a port, the helper's state, the
// extended data of one port, a volatile device map entry.
void WriteMachineKeys(const Key& root) {
  Key port, params, lanbox, orvane, map;
  ASSERT_EQ(root.Create(kPortKey, &port), ERROR_SUCCESS);
  ASSERT_EQ(port.SetBinary("Password", std::vector<uint8_t>(40, 0x5a)), ERROR_SUCCESS);
  ASSERT_EQ(port.SetBinary("PresharedKey", std::vector<uint8_t>(16, 0x33)), ERROR_SUCCESS);
  ASSERT_EQ(root.Open(kParams, &params, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(params.SetDword("Scramble", 0x12345678), ERROR_SUCCESS);
  ASSERT_EQ(root.Create(std::string(kLanbox) + "\\COM5", &lanbox), ERROR_SUCCESS);
  ASSERT_EQ(lanbox.SetString("TargetAddress", "10.0.0.5"), ERROR_SUCCESS);
  ASSERT_EQ(root.Open("Software\\Orvane", &orvane, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(orvane.SetDword("WeaveportAuxBusy", 0), ERROR_SUCCESS);
  ASSERT_EQ(root.Create("HARDWARE\\DEVICEMAP\\SERIALCOMM", &map, REG_OPTION_VOLATILE),
            ERROR_SUCCESS);
  ASSERT_EQ(map.SetString("\\Device\\Vanelink0", "COM5"), ERROR_SUCCESS);
}

class RegistryAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    gid_ = paths::PortvaneGid();
    if (gid_ < 0) GTEST_SKIP() << "no group portvane on this machine";
    Store::ResetMachine();
  }
  void TearDown() override { Store::ResetMachine(); }
  long gid_ = -1;
};

// A member of the group (uid nobody, group portvane), through the library.
// Returns the number of the first check that failed, 0 when all held.
int MemberChecks(void*) {
  Store::ResetMachine();
  Key root = Key::LocalMachine();
  Key k;
  std::vector<uint8_t> secret;
  if (root.Open(kPortKey, &k) != ERROR_SUCCESS) return 1;
  if (k.QueryBinary("Password", &secret) != ERROR_SUCCESS || secret.size() != 40) return 2;
  std::string s;
  if (root.Open("HARDWARE\\DEVICEMAP\\SERIALCOMM", &k) != ERROR_SUCCESS ||
      k.QueryString("\\Device\\Vanelink0", &s) != ERROR_SUCCESS || s != "COM5")
    return 3;
  // The extended per-port data is the group's to write.
  if (root.Open(std::string(kLanbox) + "\\COM5", &k, KEY_ALL_ACCESS) != ERROR_SUCCESS) return 4;
  if (k.SetString("TargetAddress", "10.0.0.6") != ERROR_SUCCESS) return 5;
  Key lanbox, added;
  if (root.Open(kLanbox, &lanbox, KEY_ALL_ACCESS) != ERROR_SUCCESS) return 6;
  if (lanbox.Create("COM6", &added) != ERROR_SUCCESS) return 7;
  if (added.SetDword("Valid", 1) != ERROR_SUCCESS) return 8;
  // Nothing else is.
  if (root.Open(kParams, &k, KEY_WRITE) != ERROR_ACCESS_DENIED) return 9;
  if (root.Open(kParams, &k) != ERROR_SUCCESS || k.SetDword("Scramble", 1) != ERROR_ACCESS_DENIED)
    return 10;
  if (root.Open("Software\\Orvane", &k) != ERROR_SUCCESS ||
      k.SetDword("WeaveportAuxBusy", 1) != ERROR_ACCESS_DENIED)
    return 11;
  return 0;
}

// Anyone else, through the library.
int OtherChecks(void*) {
  Store::ResetMachine();
  Key root = Key::LocalMachine();
  Key k;
  if (root.Open(kPortKey, &k) != ERROR_ACCESS_DENIED) return 1;
  if (root.Open(std::string(kLanbox) + "\\COM5", &k) != ERROR_ACCESS_DENIED) return 2;
  if (root.Open("HARDWARE\\DEVICEMAP\\SERIALCOMM", &k) != ERROR_ACCESS_DENIED) return 3;
  return 0;
}

mode_t ModeOf(const std::string& path, gid_t* group = nullptr) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  if (group) *group = st.st_gid;
  return st.st_mode & 07777;
}

TEST_F(RegistryAccessTest, AFreshStoreGivesOthersNothing) {
  WriteMachineKeys(Key::LocalMachine());
  EXPECT_EQ(BytesNobodyReads(), "0\n");
  EXPECT_EQ(portvane::testing::RunAsUser(&OtherChecks, nullptr), 0);
  // The installer (or the next driver start) opens the extended data to
  // the group.
  ASSERT_EQ(RepairMachineAccess(), ERROR_SUCCESS);
  EXPECT_EQ(portvane::testing::RunAsUser(&MemberChecks, nullptr, 65534, static_cast<gid_t>(gid_)),
            0);
  EXPECT_EQ(BytesNobodyReads(), "0\n");
}

TEST_F(RegistryAccessTest, AnOldStoreIsRepaired) {
  // An installation from before: a store opened without the machine's
  // rights, every key 0755 and every value 0644.
  Key old = Store::OpenRoot(paths::RegistryDir(), paths::VolatileRegistryDir());
  ASSERT_TRUE(old.valid());
  ASSERT_EQ(chmod(paths::RegistryDir().c_str(), 0755), 0);
  WriteMachineKeys(old);
  ASSERT_NE(BytesNobodyReads(), "0\n");

  ASSERT_EQ(RepairMachineAccess(), ERROR_SUCCESS);
  EXPECT_EQ(BytesNobodyReads(), "0\n");
  EXPECT_EQ(portvane::testing::RunAsUser(&OtherChecks, nullptr), 0);
  EXPECT_EQ(portvane::testing::RunAsUser(&MemberChecks, nullptr, 65534, static_cast<gid_t>(gid_)),
            0);

  const std::string r = paths::RegistryDir();
  const std::string lanbox = r + "/k_software/k_orvane/k_lanbox";
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {
      {r, 0750},
      {r + "/k_system/k_currentcontrolset/k_services/k_vanelink/k_parameters", 0750},
      {r + "/k_system/k_currentcontrolset/k_services/k_vanelink/k_parameters/v_scramble", 0640},
      {r + "/k_system/k_currentcontrolset/k_services/k_vanelink/k_parameters/.order", 0640},
      {r + "/k_software/k_orvane", 0750},
      {r + "/k_software/k_orvane/v_weaveportauxbusy", 0640},
      {lanbox, 02770},
      {lanbox + "/k_com5/v_targetaddress", 0660},
      // Made by the member after the repair: the group's as well.
      {lanbox + "/k_com6", 02770},
      {lanbox + "/k_com6/v_valid", 0660},
      {paths::VolatileRegistryDir(), 0750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    gid_t group = 0;
    EXPECT_EQ(ModeOf(c.path, &group), c.mode);
    EXPECT_EQ(group, static_cast<gid_t>(gid_));
  }
  // Repairing again changes nothing and still succeeds.
  EXPECT_EQ(RepairMachineAccess(), ERROR_SUCCESS);
  EXPECT_EQ(ModeOf(lanbox + "/k_com6/v_valid"), 0660u);
}

TEST_F(RegistryAccessTest, RepairNeedsRoot) {
  WriteMachineKeys(Key::LocalMachine());
  auto repair = [](void*) -> int {
    return RepairMachineAccess() == ERROR_ACCESS_DENIED ? 0 : 1;
  };
  EXPECT_EQ(portvane::testing::RunAsUser(+repair, nullptr, 65534, static_cast<gid_t>(gid_)), 0);
}

}  // namespace
}  // namespace portvane::reg
