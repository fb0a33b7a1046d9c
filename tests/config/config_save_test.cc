// SaveToRegistry after a failed write: it stops at the failure, and saving
// the same file once more, as the next reload of the helper service does
// (a fresh load from the registry and an import), gives exactly the registry
// of a save that never failed.
#include <gtest/gtest.h>

#include <string>

#include "config/config_data.h"
#include "config/text.h"
#include "platform/registry.h"
#include "tests/config/config_test_util.h"
#include "tests/support/test_env.h"

namespace portvane::config {
namespace {

using namespace testutil;

constexpr uint32_t kKey = 0x5a17c0de;

class ConfigSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::Store::ResetMachine();
    // Stored: two Lanbox ports and a LAN modem, claimed in the database.
    // The file renumbers Vanelink0, drops Vanelink1, adds Vanelink2 and puts
    // a passive soft link on the modem's number under another index.
    file_ = testing::TestDir() + "/next.ini";
    testing::WriteFile(file_, "\xFF\xFE" + Utf8ToUtf16Le(
                                  "\r\n[Vanedial]\r\nLogging=3\r\n\r\n[Vanelink]\r\nLogging=3\r\n"
                                  "\r\n[Vanelink0]\r\nDosDevices=COM8\r\nDisabled=0\r\n"
                                  "TargetAddress=10.0.0.2\r\nPassword=41424300C4\r\n"
                                  "\r\n[Vanelink2]\r\nDosDevices=COM9\r\nDisabled=0\r\n"
                                  "TargetAddress=10.0.0.3\r\n"
                                  "\r\n[Vanedial3]\r\nDosDevices=COM7\r\nDisabled=0\r\n"
                                  "ExecuteOnce=&F2S2=128&W&Y\r\n"));
  }

  void StoreBefore() {
    ASSERT_EQ(reg::Key::LocalMachine().DeleteTree(""), ERROR_SUCCESS);
    struct Port {
      int driver;
      const char* key;
      const char* com;
    };
    for (const Port& p : {Port{0, "Vanelink0", "COM5"}, Port{0, "Vanelink1", "COM6"},
                          Port{1, "Vanedial0", "COM7"}}) {
      reg::Key k = CreateKey(PortKeyPath(p.driver, p.key));
      ASSERT_EQ(k.SetString("DosDevices", p.com), ERROR_SUCCESS);
      ASSERT_EQ(k.SetDword("Disabled", 0), ERROR_SUCCESS);
      if (p.driver == 0) {
        ASSERT_EQ(k.SetString("TargetAddress", "10.0.0.1"), ERROR_SUCCESS);
      }
      ASSERT_EQ(CreateKey(kPortsKeyPath).SetString(std::string(p.com) + ":", "9600,n,8,1"),
                ERROR_SUCCESS);
    }
    ASSERT_EQ(CreateKey(ServiceKeyPath(0)).SetDword("Start", kStartSystem), ERROR_SUCCESS);
    ASSERT_EQ(CreateKey(ServiceKeyPath(1)).SetDword("Start", kStartDemand), ERROR_SUCCESS);
    SetComDb({5, 6, 7});
  }

  // What the helper service does at a reload.
  bool SaveFile(Win32Error* error = nullptr) {
    CConfigData cfg;
    cfg.set_fixed_scramble_key_for_testing(kKey);
    cfg.LoadFromRegistry();
    EXPECT_TRUE(cfg.ImportFromFile(file_));
    bool ok = cfg.SaveToRegistry();
    if (error) *error = cfg.save_error();
    return ok;
  }

  std::string file_;
};

TEST_F(ConfigSaveTest, ASaveThatFailedIsCompletedByTheNextOne) {
  StoreBefore();
  ASSERT_TRUE(SaveFile());
  const Snapshot clean = TakeSnapshot();
  ASSERT_TRUE(ComDbClaimed(8) && ComDbClaimed(9) && ComDbClaimed(7));
  ASSERT_FALSE(ComDbClaimed(5) || ComDbClaimed(6));

  struct Fault {
    const char* op;
    const char* path;
  };
  const Fault faults[] = {
      {"setvalue", "Vanelink\\Parameters\\Scramble"},
      {"setvalue", "Vanelink0\\TargetAddress"},  // a port rewritten in place
      {"setvalue", "Vanelink0\\DosDevices"},     // its new number
      {"setvalue", "Vanelink2\\Password"},       // a new port
      {"deletekey", "Vanedial0"},                // the stored port on a new port's index
      {"setvalue", "Vanedial3\\ListenPort"},
      {"setvalue", "COM Name Arbiter\\ComDB"},
      {"deletevalue", "Ports\\COM5:"},
      {"deletekey", "Vanelink1"},                // a deleted port
      {"setvalue", "Services\\Vanedial\\Start"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(std::string(f.op) + " " + f.path);
    StoreBefore();
    reg::testing::InjectFault(f.op, f.path, ERROR_IO_DEVICE, -1);
    Win32Error error = ERROR_SUCCESS;
    EXPECT_FALSE(SaveFile(&error));
    EXPECT_EQ(error, ERROR_IO_DEVICE);
    reg::testing::ClearFaults();

    // What the failed save left: a new port key is a port only once it is
    // complete, and no number is claimed that no port key names.
    CConfigData probe;
    probe.LoadFromRegistry();
    for (const PortEntry& e : probe.ports()) {
      if (e.driver == 0 && e.index == 2) {
        EXPECT_EQ(e.target_address, "10.0.0.3");
      }
      if (e.driver == 1 && e.index == 3) {
        EXPECT_EQ(e.type, SoftLinkPassive);
      }
    }
    for (int n : {5, 6, 7, 8, 9}) {
      if (!ComDbClaimed(n)) continue;
      bool named = false;
      for (const PortEntry& e : probe.ports()) named = named || e.com == n;
      EXPECT_TRUE(named) << "COM" << n << " is claimed without a port";
    }

    ASSERT_TRUE(SaveFile());
    EXPECT_EQ(TakeSnapshot(), clean);
  }
}

}  // namespace
}  // namespace portvane::config
