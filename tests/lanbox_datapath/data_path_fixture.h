// A port on simulated time whose device side is a DataPath over a fake data
// link: sends are recorded and completed by hand or at once, status reports
// are fed by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "lanbox/data_path.h"
#include "lanbox/port_config.h"
#include "platform/clock.h"
#include "platform/timer.h"
#include "serial/port_context.h"
#include "serial/port_device.h"
#include "tests/support/bytes.h"

namespace portvane::lanbox::testing {

using serial::Request;
using serial::RequestPtr;

inline int64_t Ms(int64_t ms) { return ms * k100nsPerMs; }

class FakeLink : public DataLinkSink {
 public:
  bool Up() const override { return up; }
  NTSTATUS Send(std::span<const uint8_t> a, std::span<const uint8_t> b) override {
    std::vector<uint8_t> s(a.begin(), a.end());
    s.insert(s.end(), b.begin(), b.end());
    sends.push_back(std::move(s));
    return fail_next ? (fail_next = false, STATUS_CONNECTION_RESET) : STATUS_PENDING;
  }
  void Wake() override { ++wakes; }

  std::vector<uint8_t> Wire() const {
    std::vector<uint8_t> all;
    for (const auto& s : sends) all.insert(all.end(), s.begin(), s.end());
    return all;
  }

  bool up = true;
  bool fail_next = false;
  int wakes = 0;
  std::vector<std::vector<uint8_t>> sends;
};

// The device: its data step is the DataPath, run inline whenever the port
// wakes it or the brake timer fires.
class DataPathDevice : public serial::PortDevice {
 public:
  NTSTATUS Open(serial::PortContext& port, Request&) override {
    port.AllocateBuffers(8192, kTransmitRingSize);
    if (path) path->ResetForOpen();
    return STATUS_SUCCESS;
  }
  void Close(serial::PortContext&) override {}
  void Wake(serial::PortContext&) override { Pump(); }
  NTSTATUS AdmitWrite(serial::PortContext&, Request& r) override {
    return path ? path->AdmitWrite(r) : STATUS_PENDING;
  }
  serial::ControlDecision OnControl(serial::PortContext&, Request&) override { return {}; }
  void OnBrakeTimer(serial::PortContext&) override {
    if (path) path->OnBrakeTimer();
    Pump();
  }

  // Runs the data step until nothing changes; sends complete at once when
  // auto_complete is set. A pump that finds one running leaves it the work.
  void Pump() {
    pending_ = true;
    while (pending_ && mu_.try_lock()) {
      pending_ = false;
      for (int i = 0; i < 10000 && path; ++i) {
        bool progress = path->Step();
        if (auto_complete && path->send_in_flight()) {
          path->OnSendComplete(STATUS_SUCCESS);
          progress = true;
        }
        if (!progress) break;
      }
      mu_.unlock();
    }
  }

  DataPath* path = nullptr;
  bool auto_complete = true;

 private:
  std::mutex mu_;
  bool pending_ = false;
};

class DataPathFixture : public ::testing::Test {
 protected:
  explicit DataPathFixture(uint32_t flags = 0x0E)
      : timers_(clock_), port_(timers_), path_(port_, link_, DataPathConfig{flags}) {
    dev_.path = &path_;
    port_.SetDevice(&dev_);
  }
  ~DataPathFixture() override { port_.SetDevice(nullptr); }

  void Open(uint32_t flags) {
    path_.SetConfig(DataPathConfig{flags});
    auto c = Request::Make(serial::IRP_MJ_CREATE);
    port_.Dispatch(c);
    ASSERT_TRUE(c->completed());
    ASSERT_EQ(c->status, STATUS_SUCCESS);
  }
  RequestPtr Submit(RequestPtr r) {
    port_.Dispatch(r);
    return r;
  }
  // A write that records the simulated time of its completion.
  RequestPtr Write(const std::vector<uint8_t>& data, int64_t* done_at = nullptr) {
    auto r = Request::Make(serial::IRP_MJ_WRITE);
    r->input = data;
    if (done_at) r->SetCompletion([this, done_at](Request&) { *done_at = clock_.Now(); });
    return Submit(r);
  }
  RequestPtr Ioctl(uint32_t code, std::vector<uint8_t> in = {}, uint32_t out = 0) {
    auto r = Request::Make(serial::IRP_MJ_DEVICE_CONTROL, code);
    r->input = std::move(in);
    r->output_length = out;
    return Submit(r);
  }
  template <typename T>
  static std::vector<uint8_t> Bytes(const T& v) {
    return portvane::test_support::Bytes(v);
  }
  void SetBaud(uint32_t baud) {
    auto r = Ioctl(serial::IOCTL_SERIAL_SET_BAUD_RATE, Bytes(baud));
    ASSERT_TRUE(r->completed());
    ASSERT_EQ(r->status, STATUS_SUCCESS);
  }
  void SetWriteTimeouts(uint32_t multiplier, uint32_t constant) {
    auto r = Ioctl(serial::IOCTL_SERIAL_SET_TIMEOUTS,
                   Bytes(serial::SERIAL_TIMEOUTS{0, 0, 0, multiplier, constant}));
    ASSERT_TRUE(r->completed());
    ASSERT_EQ(r->status, STATUS_SUCCESS);
  }
  void Advance(int64_t interval) {
    timers_.Advance(interval);
    dev_.Pump();
  }
  std::vector<uint8_t> ReadAll() {
    auto r = Request::Make(serial::IRP_MJ_READ);
    r->output_length = static_cast<uint32_t>(port_.ReadRingCount());
    if (r->output_length == 0) return {};
    Submit(r);
    EXPECT_TRUE(r->completed());
    return {r->output.begin(), r->output.begin() + static_cast<ptrdiff_t>(r->information)};
  }

  SimulatedClock clock_{Ms(5000)};
  SimulatedTimerService timers_;
  FakeLink link_;
  DataPathDevice dev_;  // outlives the port, which may call it while it goes
  serial::PortContext port_;
  DataPath path_;
};

}  // namespace portvane::lanbox::testing
