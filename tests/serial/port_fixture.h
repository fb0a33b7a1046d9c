// A port on simulated time with a hand-driven loopback device, and small
// helpers that issue requests and keep them for inspection.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/timer.h"
#include "serial/loopback_device.h"
#include "serial/port_context.h"
#include "tests/support/bytes.h"

namespace portvane::serial::testing {

inline int64_t Ms(int64_t ms) { return ms * k100nsPerMs; }

using portvane::test_support::Bytes;

inline std::vector<uint8_t> Str(const std::string& s) { return {s.begin(), s.end()}; }

// Bytes missing from the output stay zero, so an empty output looks the same as a zero mask. Check
// completion first where that matters.
inline uint32_t Out32(const Request& r) {
  uint32_t v = 0;
  std::memcpy(&v, r.output.data(), std::min<size_t>(4, r.output.size()));
  return v;
}

class PortFixture : public ::testing::Test {
 protected:
  PortFixture() : PortFixture(LoopbackDevice::Options{}) {}
  explicit PortFixture(LoopbackDevice::Options opt) : timers_(clock_), dev_(opt), port_(timers_) {
    port_.SetDevice(&dev_);
  }

  void SetUp() override {
    auto c = Request::Make(IRP_MJ_CREATE);
    Submit(c);
    ASSERT_TRUE(c->completed());
    ASSERT_EQ(c->status, STATUS_SUCCESS);
  }

  // Hands back the same request, so a test can keep it and look at it again after it has been
  // pending.
  RequestPtr Submit(RequestPtr r) {
    port_.Dispatch(r);
    return r;
  }
  RequestPtr Read(uint32_t n) {
    auto r = Request::Make(IRP_MJ_READ);
    r->output_length = n;
    return Submit(r);
  }
  RequestPtr Write(const std::vector<uint8_t>& data) {
    auto r = Request::Make(IRP_MJ_WRITE);
    r->input = data;
    return Submit(r);
  }
  RequestPtr Ioctl(uint32_t code, std::vector<uint8_t> in = {}, uint32_t out = 0) {
    auto r = Request::Make(IRP_MJ_DEVICE_CONTROL, code);
    r->input = std::move(in);
    r->output_length = out;
    return Submit(r);
  }
  // Pumps the device before checking, so pending device data may move as well. Use Ioctl for a
  // request that is expected to stay pending.
  NTSTATUS IoctlStatus(uint32_t code, std::vector<uint8_t> in = {}, uint32_t out = 0) {
    auto r = Ioctl(code, std::move(in), out);
    Pump();
    EXPECT_TRUE(r->completed());
    return r->status;
  }
  // The arguments follow SERIAL_TIMEOUTS: read interval, read multiplier and read constant, then
  // the write pair. A failed ASSERT here leaves only this helper, and the test body goes on.
  void SetTimeouts(uint32_t i, uint32_t m, uint32_t k, uint32_t wm = 0, uint32_t wk = 0) {
    ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(SERIAL_TIMEOUTS{i, m, k, wm, wk})),
              STATUS_SUCCESS);
  }
  void SetHandflow(uint32_t chs, uint32_t fr, int32_t xon = 0, int32_t xoff = 0) {
    ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{chs, fr, xon, xoff})),
              STATUS_SUCCESS);
  }
  void SetWaitMask(uint32_t mask) {
    ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_SET_WAIT_MASK, Bytes(mask)), STATUS_SUCCESS);
  }
  // Goes straight to the port, past the device, and drops the count of bytes used. Call
  // ReceiveBytes directly where that count matters.
  void Receive(const std::string& s) { port_.ReceiveBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  void Pump() { dev_.Pump(port_); }
  void Advance(int64_t ms) { timers_.Advance(Ms(ms)); }

  // The order of these members matters: timers_ is built from clock_ and port_ from timers_, and
  // destruction runs in reverse, so the port goes first.
  SimulatedClock clock_;
  SimulatedTimerService timers_;
  LoopbackDevice dev_;  // outlives the port, which may call it while it goes
  PortContext port_;
};

}  // namespace portvane::serial::testing
