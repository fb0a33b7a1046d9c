// A Lanbox port driven from every side at once while its links break: an
// application on the pty, requests that reach the port directly (as the
// native channel brings them), and the device, which feeds serial input and
// drops both links. Run under ThreadSanitizer, this is where the worker, the
// transport and the front end meet; afterwards the port must be healthy and
// carry bytes both ways.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "serial/pty_front_end.h"
#include "tests/lanbox_worker/worker_fixture.h"

namespace portvane::lanbox {
namespace {

using namespace std::chrono_literals;
using serial::PtyFrontEnd;

class PortStormTest : public WorkerTest {};

// Reads what the slave has until nothing came for quiet.
std::string DrainSlave(int fd, std::chrono::milliseconds quiet) {
  std::string got;
  auto last = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last < quiet) {
    char b[512];
    const ssize_t n = read(fd, b, sizeof b);
    if (n > 0) {
      got.append(b, static_cast<size_t>(n));
      last = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  return got;
}

TEST_F(PortStormTest, PtyChannelAndDeviceAtOnceWhileTheLinksReconnect) {
  StartDevice();  // a loopback plug: what the port sends comes back
  MakePort();
  PtyFrontEnd::Options o;
  o.drain_timeout_ms = 2000;
  o.log = [](const std::string&) {};
  PtyFrontEnd front(*port_, o);
  std::string error;
  ASSERT_TRUE(front.Start(&error)) << error;
  const int fd = open(front.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  cfsetspeed(&t, B115200);  // the loopback plug sends back at the line rate
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  ASSERT_TRUE(WaitFor([&] { return front.status().state == PtyFrontEnd::State::kOpen; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return dev_->links_healthy(); }, 10s));

  std::atomic<bool> stop{false};
  std::thread app([&] {
    while (!stop.load()) {
      [[maybe_unused]] ssize_t w = write(fd, "0123456789abcdef", 16);
      char b[512];
      [[maybe_unused]] ssize_t r = read(fd, b, sizeof b);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread channel([&] {
    static constexpr uint32_t kCodes[] = {
        serial::IOCTL_SERIAL_GET_MODEMSTATUS, serial::IOCTL_SERIAL_SET_DTR,
        serial::IOCTL_SERIAL_GET_COMMSTATUS, serial::IOCTL_SERIAL_CLR_DTR,
        serial::IOCTL_SERIAL_SET_RTS, serial::IOCTL_SERIAL_GET_DTRRTS};
    for (size_t i = 0; !stop.load(); ++i) {
      const uint32_t code = kCodes[i % std::size(kCodes)];
      const uint32_t out = code == serial::IOCTL_SERIAL_GET_COMMSTATUS ? 20
                           : code == serial::IOCTL_SERIAL_GET_MODEMSTATUS ||
                                   code == serial::IOCTL_SERIAL_GET_DTRRTS
                               ? 4
                               : 0;
      auto r = Ioctl(code, {}, out);
      WaitFor([&] { return Done(r); }, 5s);
    }
  });
  // Also when an assertion ends the test early.
  auto end_threads = [&] {
    stop.store(true);
    if (app.joinable()) app.join();
    if (channel.joinable()) channel.join();
  };
  struct Joiner {
    std::function<void()> f;
    ~Joiner() { f(); }
  } joiner{end_threads};
  // The device: input from its serial side, then both links gone at once
  // (the data link reset, the command link closed), and more input while
  // the port reconnects.
  std::this_thread::sleep_for(200ms);
  sim_->FeedSerialInput(0, "from the line");
  sim_->DropLink(0, sim::SimLink::kData, true);
  sim_->DropLink(0, sim::SimLink::kCommand, false);
  sim_->FeedSerialInput(0, "while it reconnects");
  ASSERT_TRUE(WaitLog(0x60040067, 20s));
  std::this_thread::sleep_for(300ms);
  end_threads();
  ASSERT_TRUE(WaitFor([&] { return dev_->reconnect_state() == 0 && dev_->links_healthy(); }, 5s));

  // After the storm: bytes go through the device and back.
  DrainSlave(fd, 500ms);
  ASSERT_EQ(write(fd, "ping!", 5), 5);
  std::string back;
  ASSERT_TRUE(WaitFor(
      [&] {
        back += DrainSlave(fd, 20ms);
        return back.find("ping!") != std::string::npos;
      },
      10s))
      << back;
  close(fd);
  ASSERT_TRUE(WaitFor([&] { return front.status().sessions_closed >= 1; }, 20s));
  front.Stop();
}

}  // namespace
}  // namespace portvane::lanbox
