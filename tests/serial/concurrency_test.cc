// Cancellation racing completion, timers and the device side on real
// threads: every request completes exactly once (a second completion
// aborts), none is lost, and the port keeps working afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/timer.h"
#include "serial/loopback_device.h"
#include "serial/port_context.h"
#include "tests/support/bytes.h"

namespace portvane::serial {
namespace {

using portvane::test_support::Bytes;

// Races requests against cancels, received data, timers, mask changes and cleanup, and checks that
// each one ends. RacePort ties a loopback device to a port, opens it in its constructor and cleans
// up and closes it in its destructor. Requests built with Make are counted in issued_, and in
// completed_ when their completion callback runs; AllCompleted waits until the two counters agree.
// Ioctl stays outside the counters and expects success by the time it has pumped the device. A
// test round starts its threads, joins them and then consults AllCompleted.
class RacePort {
 public:
  explicit RacePort(LoopbackDevice::Options opt) : dev_(opt), port_(timers_) {
    port_.SetDevice(&dev_);
    auto c = Request::Make(IRP_MJ_CREATE);
    port_.Dispatch(c);
    EXPECT_EQ(c->status, STATUS_SUCCESS);
  }
  ~RacePort() {
    port_.Dispatch(Request::Make(IRP_MJ_CLEANUP));
    port_.Dispatch(Request::Make(IRP_MJ_CLOSE));
  }
  RequestPtr Make(uint8_t major, uint32_t code = 0) {
    auto r = Request::Make(major, code);
    // The callback captures this, so the counters must outlive the request. The request is counted
    // as issued before it is handed out, so completed_ cannot run ahead of issued_.
    r->SetCompletion([this](Request&) { completed_.fetch_add(1); });
    issued_.fetch_add(1);
    return r;
  }
  void Ioctl(uint32_t code, std::vector<uint8_t> in) {
    auto r = Request::Make(IRP_MJ_DEVICE_CONTROL, code);
    r->input = std::move(in);
    port_.Dispatch(r);
    // Runs the device side on this thread before the status is checked, for a request that does
    // not finish inside Dispatch.
    Pump();
    ASSERT_EQ(r->status, STATUS_SUCCESS);
  }
  void Pump() { dev_.Pump(port_); }
  // Waits (real time, generous) until every issued request has completed.
  bool AllCompleted() {
    for (int i = 0; i < 5000 && completed_.load() != issued_.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return completed_.load() == issued_.load();
  }

  // Order matters: port_ is built on timers_ and holds a pointer to dev_, and members are
  // destroyed in reverse, so port_ goes first.
  ThreadTimerService timers_;
  LoopbackDevice dev_;
  PortContext port_;
  std::atomic<int> issued_{0};
  std::atomic<int> completed_{0};
};

TEST(SerialConcurrencyTest, ReadCancelRacesReceiveAndTimers) {
  RacePort p({});
  // An interval and a total read timeout of 1 ms each put the timers in the same window as the
  // data and the cancel.
  p.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(SERIAL_TIMEOUTS{1, 0, 1, 0, 0}));
  for (int i = 0; i < 2000; ++i) {
    auto r = p.Make(IRP_MJ_READ);
    r->output_length = 2;
    // Holds both threads back until the read has been dispatched, so that receive and cancel start
    // almost together.
    std::atomic<bool> go{false};
    std::thread rx([&] {
      while (!go.load()) {
      }
      const uint8_t b[3] = {'a', 'b', 'c'};
      // Sends 1, 2 or 3 bytes against a read of 2: too few, just enough, or one left over for a
      // later round.
      p.port_.ReceiveBytes(b, i % 3 + 1);
    });
    std::thread cancel([&] {
      while (!go.load()) {
      }
      r->Cancel();
    });
    p.port_.Dispatch(r);
    go.store(true);
    rx.join();
    cancel.join();
    ASSERT_TRUE(p.AllCompleted()) << "iteration " << i;
    const NTSTATUS st = r->status;
    ASSERT_TRUE(st == STATUS_SUCCESS || st == STATUS_CANCELLED || st == STATUS_TIMEOUT) << std::hex << st;
    if (st == STATUS_CANCELLED) {
      ASSERT_EQ(r->information, 0u);
    }
  }
  // The port still reads normally.
  p.Ioctl(IOCTL_SERIAL_PURGE, Bytes(SERIAL_PURGE_RXCLEAR));
  // MAXULONG with zero totals makes a read return at once with what is buffered, so asking for 4
  // bytes yields 1. The purge above removed leftovers of the loop that would spoil this count.
  p.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(SERIAL_TIMEOUTS{MAXULONG, 0, 0, 0, 0}));
  const uint8_t z = 'z';
  p.port_.ReceiveBytes(&z, 1);
  auto last = p.Make(IRP_MJ_READ);
  last->output_length = 4;
  p.port_.Dispatch(last);
  EXPECT_EQ(last->status, STATUS_SUCCESS);
  EXPECT_EQ(last->information, 1u);
}

TEST(SerialConcurrencyTest, WritesRaceCancelTimeoutsAndAThreadedDevice) {
  LoopbackDevice::Options opt;
  opt.threaded = true;
  RacePort p(opt);
  p.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(SERIAL_TIMEOUTS{0, 0, 0, 0, 1}));
  std::vector<RequestPtr> all;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::thread canceller([&] {
    size_t k = 0;
    while (!stop.load()) {
      RequestPtr victim;
      {
        std::lock_guard<std::mutex> lk(mu);
        // k walks round the growing list, so cancels hit new and long finished requests alike.
        // Cancel itself runs outside the lock, which leaves the main thread free to add more.
        if (!all.empty()) victim = all[k++ % all.size()];
      }
      if (victim) victim->Cancel();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 3000; ++i) {
    RequestPtr r;
    // The order settles common multiples: i = 77 becomes a flush, not an immediate character.
    // Writes vary from 1 to 40 bytes.
    if (i % 7 == 0) {
      r = p.Make(IRP_MJ_FLUSH_BUFFERS);
    } else if (i % 11 == 0) {
      r = p.Make(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR);
      r->input = {'!'};
    } else {
      r = p.Make(IRP_MJ_WRITE);
      r->input.assign(1 + i % 40, static_cast<uint8_t>(i));
    }
    {
      // Listed before it is dispatched, so a cancel may even arrive ahead of Dispatch.
      std::lock_guard<std::mutex> lk(mu);
      all.push_back(r);
    }
    p.port_.Dispatch(r);
  }
  // The canceller must be joined before all is read below without the lock.
  stop.store(true);
  canceller.join();
  if (!p.AllCompleted()) {
    for (auto& r : all)
      if (!r->completed())
        ADD_FAILURE() << "stuck: major " << int(r->major_function) << " code " << std::hex << r->ioctl_code
                      << " location " << r->location << " holders " << r->holders
                      << " cancel " << r->cancel_requested();
    return;
  }
  EXPECT_EQ(p.port_.BytesQueuedForOutput(), 0u);
  for (auto& r : all) {
    EXPECT_TRUE(r->status == STATUS_SUCCESS || r->status == STATUS_CANCELLED ||
                r->status == STATUS_TIMEOUT || r->status == STATUS_IO_TIMEOUT)
        << std::hex << r->status;
  }
}

TEST(SerialConcurrencyTest, WaitOnMaskRacesSignalMaskChangeAndCancel) {
  RacePort p({});
  for (int i = 0; i < 2000; ++i) {
    // Restores the mask that thread c narrowed in the previous round.
    p.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, Bytes(uint32_t{EV_RXCHAR | EV_CTS}));
    auto w = p.Make(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK);
    w->output_length = 4;
    p.port_.Dispatch(w);
    std::thread a([&] { p.port_.SetModemLines(i % 2 ? 0x10 : 0x00); });
    std::thread b([&] { w->Cancel(); });
    std::thread c([&] {
      auto m = p.Make(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_WAIT_MASK);
      m->input = Bytes(uint32_t{EV_RXCHAR});
      p.port_.Dispatch(m);
    });
    a.join();
    b.join();
    c.join();
    ASSERT_TRUE(p.AllCompleted()) << "iteration " << i;
  }
}

TEST(SerialConcurrencyTest, CleanupRacesEveryQueue) {
  LoopbackDevice::Options opt;
  opt.threaded = true;
  // Control requests now wait for the device, which gives cleanup a control queue to empty as
  // well.
  opt.control_need = DeviceNeed::kDevice;
  RacePort p(opt);
  for (int i = 0; i < 300; ++i) {
    std::thread producer([&] {
      for (int k = 0; k < 10; ++k) {
        auto rd = p.Make(IRP_MJ_READ);
        rd->output_length = 3;
        p.port_.Dispatch(rd);
        auto wr = p.Make(IRP_MJ_WRITE);
        wr->input = {1, 2, 3};
        p.port_.Dispatch(wr);
        auto ctl = p.Make(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_BREAK_ON);
        p.port_.Dispatch(ctl);
        const uint8_t b[2] = {'x', 'y'};
        p.port_.ReceiveBytes(b, 2);
      }
    });
    auto cl = p.Make(IRP_MJ_CLEANUP);
    p.port_.Dispatch(cl);
    producer.join();
    // The first cleanup may run before the producer's last requests and leave them pending; this
    // one comes after the join and catches them.
    auto cl2 = p.Make(IRP_MJ_CLEANUP);
    p.port_.Dispatch(cl2);
    ASSERT_TRUE(p.AllCompleted()) << "iteration " << i;
  }
}

}  // namespace
}  // namespace portvane::serial
