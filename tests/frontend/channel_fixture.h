// A port with the loopback device behind a channel server in the test
// process; clients connect through the real socket in the test's run dir.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/timer.h"
#include "serial/channel_protocol.h"
#include "serial/channel_server.h"
#include "serial/loopback_device.h"
#include "serial/port_context.h"

namespace portvane::testing {

// Forwards to a loopback device and records the opener's process id.
class SpyDevice : public serial::PortDevice {
 public:
  explicit SpyDevice(serial::LoopbackDevice& inner) : inner_(inner) {}
  NTSTATUS Open(serial::PortContext& p, serial::Request& create) override {
    opener_pid = create.process_id;
    opens++;
    return inner_.Open(p, create);
  }
  void Close(serial::PortContext& p) override {
    closes++;
    inner_.Close(p);
  }
  void Wake(serial::PortContext& p) override { inner_.Wake(p); }
  serial::ControlDecision OnControl(serial::PortContext& p, serial::Request& r) override {
    return inner_.OnControl(p, r);
  }
  void PurgeReceive(serial::PortContext& p) override { inner_.PurgeReceive(p); }

  std::atomic<uint32_t> opener_pid{0};
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};

 private:
  serial::LoopbackDevice& inner_;
};

class ChannelFixture : public ::testing::Test {
 protected:
  static constexpr const char* kDevice = "\\Device\\Vanelink0";

  void SetUp() override {
    reg::Store::ResetMachine();
    port_.naming().key_name = "Vanelink0";
    port_.naming().device_name = kDevice;
    port_.naming().dos_name = "COM5";
    port_.SetLineDefaults();
    port_.SetDevice(&spy_);
    server_ = std::make_unique<serial::ChannelServer>(
        paths::RunDir() + "/" + serial::channel::kVanelinkSocket,
        [this](std::string_view name) -> serial::PortContext* {
          return name == kDevice ? &port_ : nullptr;
        });
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    // The device map entry that lets clients open the port by its DOS name.
    reg::Key map;
    ASSERT_EQ(reg::Key::LocalMachine().Create("HARDWARE\\DEVICEMAP\\SERIALCOMM", &map,
                                              reg::REG_OPTION_VOLATILE),
              ERROR_SUCCESS);
    ASSERT_EQ(map.SetString(kDevice, "COM5"), ERROR_SUCCESS);
  }
  void TearDown() override { server_->Stop(); }

  ThreadTimerService timers_;
  serial::LoopbackDevice loop_{[] {
    serial::LoopbackDevice::Options o;
    o.echo = true;
    o.threaded = true;
    return o;
  }()};
  SpyDevice spy_{loop_};
  serial::PortContext port_{timers_};
  std::unique_ptr<serial::ChannelServer> server_;
};

}  // namespace portvane::testing
