/*
 * Runs TcpLink over real loopback sockets, and the local port retry both with real links and with
 * stand-alone connect functions. An outgoing link is built by Rebuild, connected, used through
 * Send and Receive, released by Disconnect and ended by Close; a modem link is assembled step by
 * step and then dials or listens, with an event for the result. Indications, disconnects and
 * completions arrive through callbacks that write into Owner and IoDone objects, on whose events
 * the test waits. Since the callbacks use the test's locals, tests that transfer data declare them
 * before the link or close the link before they go.
 */
#include "net/tcp_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/resource.h>

#include <thread>
#include <vector>

#include "net/connect_retry.h"
#include "tests/net/socket_helpers.h"

namespace portvane::net {
namespace {

using testing::AbortiveClose;
using testing::AcceptWithin;
using testing::ConnectTo;
using testing::Fd;
using testing::FreePort;
using testing::Listener;
using testing::PortOf;
using testing::ReadN;

// Three seconds in 100 ns units. It only bounds a failing test, since a successful wait ends when
// its event is set.
constexpr int64_t kLongWait = 3 * k100nsPerSecond;
const uint32_t kLocalhost = Ipv4(127, 0, 0, 1);

// The port side that a Lanbox data link reports to: its handlers count the
// announced bytes and record the first failure, as the driver's do.
struct Owner {
  std::atomic<NTSTATUS> status{STATUS_SUCCESS};
  // Bytes announced so far. Receive does not lower it, so a test sets it back to 0 itself.
  std::atomic<size_t> waiting{0};
  std::atomic<int> indications{0};
  std::atomic<int> disconnects{0};
  std::atomic<bool> aborted{false};
  // Auto-reset: each Wait uses up one signal, which may come from an indication or from a
  // disconnect.
  Event wake{Event::Kind::kAutoReset};
};

// Returns 0, taking none of the bytes, so they stay in the link for a later Receive. It signals
// only when the count leaves 0: with 10 bytes waiting, 5 more make 15 and set nothing.
size_t CountBytes(TcpLink& link, const uint8_t*, size_t indicated, size_t) {
  auto* o = static_cast<Owner*>(link.owner());
  o->indications++;
  if (o->waiting.fetch_add(indicated) == 0) o->wake.Set();
  return 0;
}

// The event is set last, so a woken test finds the flag, the count and the status already written.
// RecordLinkFailure keeps a failure that is already there.
void RecordDisconnect(TcpLink& link, bool aborted) {
  auto* o = static_cast<Owner*>(link.owner());
  o->aborted = aborted;
  o->disconnects++;
  RecordLinkFailure(o->status, DisconnectStatus(aborted));
  o->wake.Set();
}

// A Receive completion that signals the waiting test.
struct IoDone {
  // Manual-reset: it stays set after a completion, so an object used for several requests has to
  // be reset before each one.
  Event done{Event::Kind::kManualReset};
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  std::atomic<size_t> bytes{0};
  // Stores the result before it signals. It also runs when Receive or Send returns STATUS_SUCCESS
  // at once, which is why tests may read bytes straight after such a return.
  static void Complete(void* ctx, NTSTATUS st, size_t n) {
    auto* d = static_cast<IoDone*>(ctx);
    d->status = st;
    d->bytes = n;
    d->done.Set();
  }
};

// An outgoing link of the Lanbox driver built as the session worker does.
NTSTATUS OpenOutgoing(TcpLink& link, Owner& owner) {
  // Leaves the link with an address and a connection, associated and ready for Connect. It can be
  // repeated on the same link, which the port retry uses to move to another local port.
  return link.Rebuild(&owner, true, CountBytes, RecordDisconnect);
}

class TcpLinkTest : public ::testing::Test {
 protected:
  // A fixture member, so it outlives the links that the test bodies declare on it.
  TransportLoop loop;
};

TEST_F(TcpLinkTest, OperationsOnAMissingObjectAreInvalidDeviceState) {
  TcpLink link(loop);
  EXPECT_EQ(link.SetHandlers(CountBytes, RecordDisconnect), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(link.Associate(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(link.Connect(kLocalhost, 1, 100), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(link.SetKeepAlive(true), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(link.SetDatagramHandler(nullptr, nullptr), STATUS_INVALID_DEVICE_STATE);
  // From here the link has a connection but no address, so the calls that need both still fail.
  ASSERT_EQ(link.OpenConnection(nullptr), STATUS_SUCCESS);
  EXPECT_EQ(link.Associate(), STATUS_INVALID_DEVICE_STATE);  // no address yet
  EXPECT_EQ(link.StartListen(nullptr), STATUS_INVALID_DEVICE_STATE);
}

// These calls succeed on a link that was never built as well as on one that was built but not
// connected, so clean-up code need not know how far the set-up got.
TEST_F(TcpLinkTest, UndoOperationsOnANeverConnectedLinkSucceedWithoutEffect) {
  TcpLink link(loop);
  EXPECT_EQ(link.Disassociate(), STATUS_SUCCESS);
  EXPECT_EQ(link.Disconnect(100), STATUS_SUCCESS);
  EXPECT_EQ(link.Abort(), STATUS_SUCCESS);
  Owner owner;
  ASSERT_EQ(OpenOutgoing(link, owner), STATUS_SUCCESS);
  EXPECT_TRUE(link.associated());
  EXPECT_EQ(link.Disconnect(100), STATUS_SUCCESS);
  EXPECT_EQ(link.Abort(), STATUS_SUCCESS);
  EXPECT_FALSE(link.connected());
  // The modem's abort always issues, and fails on a link without a connection.
  TcpLink modem(loop, LinkDriver::kModem);
  ASSERT_EQ(modem.OpenConnection(nullptr), STATUS_SUCCESS);
  EXPECT_EQ(modem.Abort(), STATUS_INVALID_CONNECTION);
}

TEST_F(TcpLinkTest, ConnectsSendsAndReceivesThroughIndications) {
  Fd server = Listener();
  Owner owner;
  TcpLink link(loop);
  ASSERT_EQ(OpenOutgoing(link, owner), STATUS_SUCCESS);
  ASSERT_EQ(link.Connect(kLocalhost, PortOf(server.get()), 2000), STATUS_SUCCESS);
  EXPECT_TRUE(link.connected());
  Fd peer = AcceptWithin(server.get());
  ASSERT_TRUE(peer.valid());

  // A large send spans several socket writes and completes once.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The tail comes first because the head points to it. The pieces of 1000 and 299000 bytes add up
  // to the length given to Send.
  BufferChain tail{reinterpret_cast<uint8_t*>(big.data()) + 1000, big.size() - 1000, nullptr};
  BufferChain head{reinterpret_cast<uint8_t*>(big.data()), 1000, &tail};
  IoRequest send_req;
  IoDone sent;
  const NTSTATUS st = link.Send(&head, big.size(), &send_req, IoDone::Complete, &sent);
  ASSERT_TRUE(st == STATUS_PENDING || st == STATUS_SUCCESS) << NtStatusName(st);
  // The peer reads before the test waits for the completion: the socket buffers may not hold
  // 300000 bytes, and then the send can finish only as the peer takes them.
  EXPECT_EQ(ReadN(peer.get(), big.size()), big);
  ASSERT_TRUE(sent.done.Wait(kLongWait));
  EXPECT_EQ(sent.status, STATUS_SUCCESS);
  EXPECT_EQ(sent.bytes, big.size());

  // Bytes are announced once: new bytes after a Receive are announced as new.
  ASSERT_EQ(write(peer.get(), "0123456789", 10), 10);
  ASSERT_TRUE(owner.wake.Wait(kLongWait));
  EXPECT_EQ(owner.waiting.load(), 10u);
  uint8_t buf[4];
  BufferChain small{buf, sizeof buf, nullptr};
  IoRequest recv_req;
  IoDone got;
  // Takes 4 of the 10 bytes; the next Receive gets the other 6 although its buffer has room for
  // 64.
  ASSERT_EQ(link.Receive(&small, sizeof buf, &recv_req, IoDone::Complete, &got), STATUS_SUCCESS);
  EXPECT_EQ(got.bytes, 4u);
  EXPECT_EQ(std::memcmp(buf, "0123", 4), 0);
  uint8_t rest[64];
  BufferChain more{rest, sizeof rest, nullptr};
  IoDone got2;
  ASSERT_EQ(link.Receive(&more, sizeof rest, &recv_req, IoDone::Complete, &got2), STATUS_SUCCESS);
  EXPECT_EQ(got2.bytes, 6u);
  // Still one: the 6 bytes left behind by the short Receive were not announced a second time.
  EXPECT_EQ(owner.indications.load(), 1);
  // Without this the count would go from 10 to 15, CountBytes would not signal, and the wait below
  // would run out.
  owner.waiting = 0;
  ASSERT_EQ(write(peer.get(), "abcde", 5), 5);
  ASSERT_TRUE(owner.wake.Wait(kLongWait));
  EXPECT_EQ(owner.waiting.load(), 5u);

  // A pending Receive is filled before any indication.
  IoDone got3;
  // Empties the link of the 5 bytes, so that the following Receive finds nothing and stays
  // pending.
  ASSERT_EQ(link.Receive(&more, sizeof rest, &recv_req, IoDone::Complete, &got3), STATUS_SUCCESS);
  IoDone got4;
  // The request and the buffer can be used again because the Receive before has already completed.
  ASSERT_EQ(link.Receive(&more, sizeof rest, &recv_req, IoDone::Complete, &got4), STATUS_PENDING);
  ASSERT_EQ(write(peer.get(), "XY", 2), 2);
  ASSERT_TRUE(got4.done.Wait(kLongWait));
  EXPECT_EQ(got4.bytes, 2u);
  EXPECT_EQ(std::memcmp(rest, "XY", 2), 0);
  // Completions run under the transport lock: after Close none is running,
  // so the completion records can go.
  link.Close();
}

TEST_F(TcpLinkTest, PeerDisconnectsAreReportedGracefulOrAborted) {
  struct Case {
    const char* name;
    bool abortive;
    NTSTATUS status;
  } cases[] = {{"graceful", false, STATUS_CONNECTION_DISCONNECTED},
               {"abortive", true, STATUS_CONNECTION_RESET}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd server = Listener();
    Owner owner;
    TcpLink link(loop);
    ASSERT_EQ(OpenOutgoing(link, owner), STATUS_SUCCESS);
    ASSERT_EQ(link.Connect(kLocalhost, PortOf(server.get()), 2000), STATUS_SUCCESS);
    Fd peer = AcceptWithin(server.get());
    ASSERT_TRUE(peer.valid());
    // A receive outstanding at the disconnect ends with the same status.
    uint8_t buf[16];
    BufferChain chain{buf, sizeof buf, nullptr};
    IoRequest req;
    IoDone got;
    // Nothing has been sent, so this stays pending until the disconnect completes it.
    ASSERT_EQ(link.Receive(&chain, sizeof buf, &req, IoDone::Complete, &got), STATUS_PENDING);
    // AbortiveClose sets a linger time of zero, which makes the close send a reset; the plain
    // close sends an orderly end of stream.
    if (c.abortive)
      AbortiveClose(peer);
    else
      peer.Reset();
    ASSERT_TRUE(owner.wake.Wait(kLongWait));
    EXPECT_EQ(owner.disconnects.load(), 1);
    EXPECT_EQ(owner.aborted.load(), c.abortive);
    EXPECT_EQ(owner.status.load(), c.status);
    ASSERT_TRUE(got.done.Wait(kLongWait));
    EXPECT_EQ(got.status.load(), c.status);
    // Ends as soon as the peer's stack has acknowledged the release; the
    // limit only has to outlast a busy machine.
    EXPECT_EQ(link.Disconnect(2000), STATUS_SUCCESS);
    link.Close();
  }
}

TEST_F(TcpLinkTest, ADisconnectAfterAnotherErrorKeepsTheFirstError) {
  Fd server = Listener();
  Owner owner;
  TcpLink link(loop);
  ASSERT_EQ(OpenOutgoing(link, owner), STATUS_SUCCESS);
  ASSERT_EQ(link.Connect(kLocalhost, PortOf(server.get()), 2000), STATUS_SUCCESS);
  Fd peer = AcceptWithin(server.get());
  // Stores the timeout, since the status was still STATUS_SUCCESS. The reset that follows finds a
  // failure in place and leaves it, though the aborted flag is still set.
  EXPECT_EQ(RecordLinkFailure(owner.status, STATUS_IO_TIMEOUT), STATUS_IO_TIMEOUT);
  AbortiveClose(peer);
  ASSERT_TRUE(owner.wake.Wait(kLongWait));
  EXPECT_TRUE(owner.aborted.load());
  EXPECT_EQ(owner.status.load(), STATUS_IO_TIMEOUT);
}

TEST_F(TcpLinkTest, EchoedDataComesBackWholeThroughPendingReceives) {
  Fd server = Listener();
  Owner owner;
  IoDone sent, got;
  TcpLink link(loop);
  ASSERT_EQ(OpenOutgoing(link, owner), STATUS_SUCCESS);
  ASSERT_EQ(link.Connect(kLocalhost, PortOf(server.get()), 2000), STATUS_SUCCESS);
  Fd peer = AcceptWithin(server.get());
  ASSERT_TRUE(peer.valid());
  // Sends back what it reads until the peer socket reports the end of the stream, an error or a
  // short write.
  std::thread echo([&] {
    char buf[8192];
    for (;;) {
      const ssize_t n = read(peer.get(), buf, sizeof buf);
      if (n <= 0) return;
      if (write(peer.get(), buf, static_cast<size_t>(n)) != n) return;
    }
  });
  std::vector<uint8_t> out(4096), in(4096);
  IoRequest send_req, recv_req;
  for (int round = 0; round < 64; ++round) {
    // The pattern shifts by 31 each round, so round 0 starts with 0 and round 1 with 31. Bytes
    // left in the buffer by an earlier round cannot pass for new ones.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(round * 31 + i);
    size_t have = 0;
    // Reset before the Receive, not after it: the completion may run before the call returns, and
    // a later reset would wipe out its signal.
    got.done.Reset();
    BufferChain rchain{in.data(), in.size(), nullptr};
    NTSTATUS rst = link.Receive(&rchain, in.size(), &recv_req, IoDone::Complete, &got);
    sent.done.Reset();
    BufferChain schain{out.data(), out.size(), nullptr};
    const NTSTATUS sst = link.Send(&schain, out.size(), &send_req, IoDone::Complete, &sent);
    ASSERT_TRUE(sst == STATUS_SUCCESS || sst == STATUS_PENDING);
    for (;;) {
      if (rst == STATUS_PENDING) {
        ASSERT_TRUE(got.done.Wait(kLongWait));
      }
      ASSERT_EQ(got.status.load(), STATUS_SUCCESS);
      have += got.bytes.load();
      // The echo may come in pieces. If 1500 bytes arrive first, the next Receive asks for the
      // remaining 2596 at offset 1500.
      if (have >= out.size()) break;
      got.done.Reset();
      rchain = BufferChain{in.data() + have, in.size() - have, nullptr};
      rst = link.Receive(&rchain, in.size() - have, &recv_req, IoDone::Complete, &got);
    }
    ASSERT_TRUE(sent.done.Wait(kLongWait));
    ASSERT_EQ(in, out) << round;
  }
  ASSERT_EQ(link.Disconnect(100), STATUS_SUCCESS);  // the echo ends at our release
  // Has to follow the release: until then the echo thread blocks in read and the join would not
  // return.
  echo.join();
  link.Close();
}

TEST_F(TcpLinkTest, AGracefulReleaseStillReceivesThePeersLastBytes) {
  Fd server = Listener();
  Owner owner;
  IoDone got;
  TcpLink link(loop);
  ASSERT_EQ(OpenOutgoing(link, owner), STATUS_SUCCESS);
  ASSERT_EQ(link.Connect(kLocalhost, PortOf(server.get()), 2000), STATUS_SUCCESS);
  Fd peer = AcceptWithin(server.get());
  // Ends only our sending side. The connection can still receive, although connected() is already
  // false.
  ASSERT_EQ(link.Disconnect(1000), STATUS_SUCCESS);
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(ReadN(peer.get(), 1), "");  // the peer sees the release
  ASSERT_EQ(write(peer.get(), "bye", 3), 3);
  uint8_t buf[8];
  BufferChain chain{buf, sizeof buf, nullptr};
  IoRequest req;
  NTSTATUS st = link.Receive(&chain, sizeof buf, &req, IoDone::Complete, &got);
  // The three bytes may be there before the Receive or come after it, so both the immediate and
  // the pending result are accepted.
  if (st == STATUS_PENDING) {
    ASSERT_TRUE(got.done.Wait(kLongWait));
    st = got.status.load();
  }
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(got.bytes.load(), 3u);
  EXPECT_EQ(owner.disconnects.load(), 0);  // the peer has not ended its side yet
  // When it does, the disconnect callback tells the owner, which is what a
  // close path waits for after its own release.
  peer.Reset();
  // Up to 300 waits of 10 ms. A single Wait would not do, because the announcement of the three
  // bytes may have left the event set, and that signal would end it before the disconnect.
  for (int i = 0; i < 300 && owner.disconnects.load() == 0; ++i) owner.wake.Wait(k100nsPerMs * 10);
  EXPECT_EQ(owner.disconnects.load(), 1);
  EXPECT_FALSE(owner.aborted.load());
  link.Close();
}

// A slow reader: everything sent before the graceful release, then Close,
// still reaches the peer, followed by an orderly end (no reset).
TEST_F(TcpLinkTest, AGracefulReleaseThenCloseDeliversEveryByteSent) {
  Fd server = Listener();
  const int small = 4096;
  // Set on the listener because an accepted socket takes over its buffer size; the small buffer
  // makes the sender wait for the reader.
  setsockopt(server.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Owner owner;
  TcpLink link(loop);
  ASSERT_EQ(OpenOutgoing(link, owner), STATUS_SUCCESS);
  ASSERT_EQ(link.Connect(kLocalhost, PortOf(server.get()), 2000), STATUS_SUCCESS);
  Fd peer = AcceptWithin(server.get());
  ASSERT_TRUE(peer.valid());
  std::vector<uint8_t> out(512 * 1024);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  size_t received = 0;
  // Stays -1 if the reader gives up without seeing an end; 0 stands for an orderly end, and
  // another value is the errno of a failed read.
  int end_errno = -1;
  std::thread reader([&] {
    // Lets the data pile up first, so the release is requested while much of it may still be on
    // its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buf[4096];
    for (;;) {
      pollfd p{peer.get(), POLLIN, 0};
      if (poll(&p, 1, 3000) != 1) break;
      const ssize_t r = read(peer.get(), buf, sizeof buf);
      if (r <= 0) {
        end_errno = r == 0 ? 0 : errno;
        break;
      }
      received += static_cast<size_t>(r);
    }
  });
  BufferChain chain{out.data(), out.size(), nullptr};
  IoRequest req;
  IoDone sent;
  NTSTATUS st = link.Send(&chain, out.size(), &req, IoDone::Complete, &sent);
  if (st == STATUS_PENDING) {
    EXPECT_TRUE(sent.done.Wait(kLongWait));
    st = sent.status.load();
  }
  EXPECT_EQ(st, STATUS_SUCCESS);
  // Success means that the peer's stack has acknowledged the release, and with it the data sent
  // before, so the Close that follows has nothing left to cut off.
  EXPECT_EQ(link.Disconnect(3000), STATUS_SUCCESS);
  link.Close();
  // Joined before the checks because received and end_errno are plain variables written by the
  // reader thread.
  reader.join();
  EXPECT_EQ(received, out.size());
  EXPECT_EQ(end_errno, 0) << "the peer saw a reset instead of the release";
}

TEST_F(TcpLinkTest, AReleaseThePeerNeverAcknowledgesEndsAtTheTimeLimit) {
  Fd server = Listener();
  const int small = 4096;
  setsockopt(server.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Owner owner;
  TcpLink link(loop);
  ASSERT_EQ(OpenOutgoing(link, owner), STATUS_SUCCESS);
  ASSERT_EQ(link.Connect(kLocalhost, PortOf(server.get()), 2000), STATUS_SUCCESS);
  Fd peer = AcceptWithin(server.get());
  ASSERT_TRUE(peer.valid());
  // More than both socket buffers hold: the peer, which never reads, cannot
  // take the end of the stream.
  std::vector<uint8_t> out(8 * 1024 * 1024);
  BufferChain chain{out.data(), out.size(), nullptr};
  IoRequest req;
  IoDone sent;
  // Pending because 8 MiB do not fit, so the release below has to queue behind data that cannot
  // leave.
  ASSERT_EQ(link.Send(&chain, out.size(), &req, IoDone::Complete, &sent), STATUS_PENDING);
  EXPECT_EQ(link.Disconnect(50), STATUS_IO_TIMEOUT);
  // The time limit ends the wait with an error, but the link counts as disconnected all the same.
  EXPECT_FALSE(link.connected());
  link.Close();
  // Close ends the outstanding send with a failure. The request, the chain and the data have to
  // stay in place until this completion has run.
  ASSERT_TRUE(sent.done.Wait(kLongWait));
  EXPECT_NE(sent.status.load(), STATUS_SUCCESS);
}

TEST_F(TcpLinkTest, RebuildReportsTheStageThatFailed) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors while the limit is tight.
  GTEST_SKIP() << "not with the address sanitizer";
#endif
  std::vector<eventlog::EntrySpec> log;
  EventWriter write = [&](const eventlog::EntrySpec& e) { log.push_back(e); };
  Owner owner;
  TcpLink link(loop);
  // No descriptor left: opening the address (stage 1) fails.
  const int lowest_free = dup(0);
  // dup returns the lowest free number, so the numbers below it are in use. A limit equal to it
  // leaves no number for a new descriptor.
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const NTSTATUS st = link.Rebuild(&owner, true, CountBytes, RecordDisconnect, {&write, "COM2"});
  // Restored before the first check, so that a failing assertion cannot leave the rest of the
  // process without descriptors.
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].message_id, 0xE0040135u);
  EXPECT_EQ(log[0].unique_value, 221u);
  EXPECT_EQ(log[0].final_status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(log[0].port, "COM2");
  // The failed first stage leaves nothing behind, and that is what lets the same link be rebuilt
  // below.
  EXPECT_FALSE(link.has_address());
  // With descriptors again the same link rebuilds.
  EXPECT_EQ(link.Rebuild(&owner, true, CountBytes, RecordDisconnect, {&write, "COM2"}),
            STATUS_SUCCESS);
}

TEST_F(TcpLinkTest, ConnectFailuresMapToTheirStatuses) {
  // Nobody listens on a port that was just free: refused.
  Owner owner;
  TcpLink link(loop);
  ASSERT_EQ(OpenOutgoing(link, owner), STATUS_SUCCESS);
  EXPECT_EQ(link.Connect(kLocalhost, FreePort(), 2000), STATUS_CONNECTION_REFUSED);
  EXPECT_FALSE(link.connected());
  // A peer whose backlog is full drops the SYN: our own timer ends it.
  Fd full = Listener(0);
  Fd c1 = testing::StartConnect(PortOf(full.get()));
  Fd c2 = testing::StartConnect(PortOf(full.get()));
  // Gives the two connects time to fill the listener's queue before the link tries.
  usleep(50000);
  // The link was used up by the refused connect, so it is built anew before the next one.
  ASSERT_EQ(OpenOutgoing(link, owner), STATUS_SUCCESS);
  EXPECT_EQ(link.Connect(kLocalhost, PortOf(full.get()), 300), STATUS_IO_TIMEOUT);
}

TEST(TcpLinkTimerTest, TheConnectLimitRunsOnTheDriversTimers) {
  SimulatedClock clock;
  SimulatedTimerService timers(clock);
  // The loop takes its timers from the simulated service, so the connect limit passes only when
  // the test advances them, while the sockets stay real.
  TransportLoop loop(&timers);
  Fd full = Listener(0);
  Fd c1 = testing::StartConnect(PortOf(full.get()));
  Fd c2 = testing::StartConnect(PortOf(full.get()));
  usleep(50000);
  Event ev(Event::Kind::kManualReset);
  TcpLink dial(loop, LinkDriver::kModem);
  ASSERT_EQ(dial.OpenConnection(nullptr), STATUS_SUCCESS);
  ASSERT_EQ(dial.OpenAddress(nullptr, 0, true), STATUS_SUCCESS);
  ASSERT_EQ(dial.Associate(), STATUS_SUCCESS);
  ASSERT_EQ(dial.StartConnect(kLocalhost, PortOf(full.get()), 30000, &ev), STATUS_PENDING);
  // One millisecond short of the 30000 given to StartConnect: the dial must still be open here and
  // must end with the next step.
  timers.Advance(29999 * k100nsPerMs);
  EXPECT_TRUE(dial.pending());
  EXPECT_FALSE(ev.IsSet());
  timers.Advance(1 * k100nsPerMs);
  EXPECT_TRUE(ev.IsSet());
  EXPECT_FALSE(dial.pending());
  EXPECT_EQ(dial.last_status(), STATUS_IO_TIMEOUT);
}

TEST_F(TcpLinkTest, OutgoingLinksTakeTheLocalPortsInTurn) {
  struct Case {
    uint32_t min_port, max_port_offset;
    int count;
    std::vector<int> expected_offsets;  // -1: the stack chooses
  };
  // Gives each process id its own block of 8 ports, within which the offsets used below stay.
  // Process 1234 gets 20000 + 1234 * 8 = 29872.
  const uint32_t base = 20000 + static_cast<uint32_t>(getpid() % 2000) * 8;
  const Case cases[] = {
      {base, 3, 5, {0, 1, 2, 3, 0}},
      {base, 0, 3, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The loop keeps the position in the range, so every case starts with a new one.
    TransportLoop own;
    own.SetLocalPortRange(c.min_port, c.min_port + c.max_port_offset);
    for (int i = 0; i < c.count; ++i) {
      // The link goes at the end of each pass and frees its port, so the fifth link can bind
      // offset 0 again after 0, 1, 2 and 3.
      TcpLink link(own);
      ASSERT_EQ(link.OpenAddress(nullptr, 0, true), STATUS_SUCCESS);
      EXPECT_EQ(link.LocalPort(), c.min_port + c.expected_offsets[i]) << i;
    }
  }
  // A minimum above the maximum binds the minimum every time.
  TransportLoop inverted;
  inverted.SetLocalPortRange(base + 5, base);
  for (int i = 0; i < 3; ++i) {
    TcpLink link(inverted);
    ASSERT_EQ(link.OpenAddress(nullptr, 0, true), STATUS_SUCCESS);
    EXPECT_EQ(link.LocalPort(), base + 5);
  }
  TransportLoop stack;
  // A minimum of 0 switches the range off whatever the maximum is; no port is chosen at this
  // point, so LocalPort() gives 0.
  stack.SetLocalPortRange(0, 5000);
  TcpLink link(stack);
  ASSERT_EQ(link.OpenAddress(nullptr, 0, true), STATUS_SUCCESS);
  EXPECT_EQ(link.LocalPort(), 0);
}

// The first attempt is no retry, so the four ports 4000 to 4003 allow three. A minimum of 0, a
// single port and an inverted range allow none.
TEST(ConnectRetryTest, AllowedRetriesFollowTheRange) {
  struct Case {
    uint32_t lo, hi, allowed;
  } cases[] = {{0, 5000, 0}, {4000, 4003, 3}, {4000, 4000, 0}, {4005, 4000, 0}, {1, 65535, 65534}};
  for (const Case& c : cases) EXPECT_EQ(AllowedLocalPortRetries(c.lo, c.hi), c.allowed);
}

TEST(ConnectRetryTest, WithoutARangeTheFirstPortFailureEndsTheConnect) {
  std::vector<eventlog::EntrySpec> log;
  EventWriter write = [&](const eventlog::EntrySpec& e) { log.push_back(e); };
  int connects = 0, rebuilds = 0;
  ConnectRetry rule;
  // Without a range no retry is allowed, so the first failure brings the count to 1, above the
  // limit of 0. No rebuild follows, and the entry reports one attempt.
  rule.min_local_port = 0;
  rule.write = &write;
  rule.port = "COM5";
  const NTSTATUS st = ConnectWithLocalPortRetry(
      [&] { ++connects; return STATUS_ADDRESS_ALREADY_EXISTS; },
      [&] { ++rebuilds; return STATUS_SUCCESS; }, rule);
  EXPECT_EQ(st, STATUS_ADDRESS_ALREADY_EXISTS);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(rebuilds, 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].message_id, 0xE004014Du);
  EXPECT_EQ(log[0].number, 1u);
  EXPECT_EQ(log[0].number_format, eventlog::NumberFormat::kDecimal);
}

// Refusals are not counted against the port range: time alone decides, and the last refusal is
// what the caller gets.
TEST(ConnectRetryTest, RefusalsAreRetriedUntilTheDeadline) {
  SimulatedClock clock;
  int connects = 0;
  ConnectRetry rule;
  rule.clock = &clock;
  // A point in time on the simulated clock, which starts at 0, so the connects have 350 ms of
  // simulated time.
  rule.deadline = 350 * k100nsPerMs;
  // Each attempt takes no time; the pauses move the simulated clock.
  std::thread mover([&] {
    for (int i = 0; i < 400 && clock.Now() < rule.deadline; ++i) {
      // Each step is 10 ms of simulated time for about 300 microseconds of real time, so the
      // pauses between attempts pass quickly.
      clock.Advance(10 * k100nsPerMs);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // Jumps beyond the deadline, so a pause that is still running when the loop ends is released
    // too.
    clock.Advance(rule.deadline);
  });
  const NTSTATUS st = ConnectWithLocalPortRetry(
      [&] { ++connects; return STATUS_CONNECTION_REFUSED; }, [] { return STATUS_SUCCESS; }, rule);
  mover.join();
  EXPECT_EQ(st, STATUS_CONNECTION_REFUSED);
  // The bounds are loose because the clock moves in one thread and the attempts run in another, so
  // the exact number depends on scheduling.
  EXPECT_GE(connects, 2);
  EXPECT_LE(connects, 5);
}

// Occupies count consecutive local ports from base (bound without the reuse
// option, so that our links cannot bind them); gives up on any in use.
bool OccupyPorts(uint32_t base, int count, std::vector<Fd>* held) {
  // On failure the ports bound so far stay in held, and the caller clears it before trying another
  // base.
  for (int i = 0; i < count; ++i) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(base + i));
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    held->push_back(std::move(fd));
  }
  return true;
}

TEST_F(TcpLinkTest, APortInUseMovesTheConnectToTheNextPortUpToTheLimit) {
  Fd server = Listener();
  // The first pass holds three of the four ports and leaves the last free; the second holds all
  // four.
  for (int free_last : {1, 0}) {
    SCOPED_TRACE(free_last ? "last port free" : "all ports taken");
    // Four ports below the ephemeral range (where other tests' connections
    // come and go), from a base that depends on the pid; any base whose
    // ports are busy is skipped.
    std::vector<Fd> held;
    uint32_t base = 0;
    for (uint32_t attempt = 0; attempt < 400 && base == 0; ++attempt) {
      // The highest port this can give is 20000 + 11999 + 8 + 3 = 32010. Process 1000 starts at
      // 24008 in the first pass and at 24000 in the second, so the two passes use separate ports;
      // each further attempt moves on by 592 within the 12000.
      const uint32_t b =
          20000 + (static_cast<uint32_t>(getpid()) * 16 + attempt * 592) % 12000 + free_last * 8;
      held.clear();
      if (OccupyPorts(b, 4 - free_last, &held)) base = b;
    }
    ASSERT_NE(base, 0u);
    TransportLoop own;
    own.SetLocalPortRange(base, base + 3);
    std::vector<eventlog::EntrySpec> log;
    EventWriter write = [&](const eventlog::EntrySpec& e) { log.push_back(e); };
    Owner owner;
    TcpLink link(own);
    // Succeeds although the first port is taken: the conflict comes out at Connect, and its status
    // is what the retry acts on.
    ASSERT_EQ(OpenOutgoing(link, owner), STATUS_SUCCESS);
    ConnectRetry rule;
    rule.min_local_port = base;
    rule.max_local_port = base + 3;
    rule.write = &write;
    rule.port = "COM9";
    uint32_t failures = 0;
    int rebuilds = 0;
    const NTSTATUS st = ConnectWithLocalPortRetry(
        [&] { return link.Connect(kLocalhost, PortOf(server.get()), 2000); },
        [&] {
          // Rebuilding takes the next port from the loop, so three rebuilds lead from base to base
          // + 3.
          ++rebuilds;
          return OpenOutgoing(link, owner);
        },
        rule, &failures);
    if (free_last) {
      EXPECT_EQ(st, STATUS_SUCCESS);
      EXPECT_EQ(link.LocalPort(), base + 3);
      EXPECT_EQ(rebuilds, 3);
      EXPECT_TRUE(log.empty());
      Fd peer = AcceptWithin(server.get());
      EXPECT_TRUE(peer.valid());
    } else {
      EXPECT_EQ(st, STATUS_ADDRESS_ALREADY_EXISTS);
      // The fourth failure exceeds the three retries allowed and ends the connect without another
      // rebuild, hence 3 rebuilds but 4 attempts in the entry.
      EXPECT_EQ(rebuilds, 3);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].number, 4u);
      EXPECT_EQ(log[0].port, "COM9");
    }
  }
}

TEST_F(TcpLinkTest, DatagramsGoOutAndComeInOnTheLoop) {
  struct Inbox {
    Event got{Event::Kind::kManualReset};
    std::string data;
    uint32_t from = 0;
    static void On(void* ctx, uint32_t src, uint16_t, const uint8_t* d, size_t n) {
      // Copies the bytes and the sender first and signals last, so the waiting test finds a whole
      // datagram.
      auto* box = static_cast<Inbox*>(ctx);
      box->data.assign(reinterpret_cast<const char*>(d), n);
      box->from = src;
      box->got.Set();
    }
  } inbox;
  TcpLink a(loop), b(loop);
  ASSERT_EQ(a.OpenAddress(nullptr, 0, false), STATUS_SUCCESS);
  ASSERT_EQ(b.OpenAddress(nullptr, 0, false), STATUS_SUCCESS);
  ASSERT_EQ(b.SetDatagramHandler(Inbox::On, &inbox), STATUS_SUCCESS);
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ(a.SendDatagram(kLocalhost, b.LocalPort(), hello, 2), STATUS_SUCCESS);
  ASSERT_TRUE(inbox.got.Wait(kLongWait));
  // Closed before the inbox is read: its fields are plain variables that another datagram would
  // overwrite.
  ASSERT_EQ(b.Close(), STATUS_SUCCESS);
  EXPECT_EQ(inbox.data, "hi");
  EXPECT_EQ(inbox.from, kLocalhost);
}

// The modem's listening ports: a pool of links on one address.
class ModemPoolTest : public ::testing::Test {
 protected:
  // Posts a listen on a freshly built listening connection.
  static NTSTATUS Arm(TcpLink& link, Event* ev) {
    // The link must already have an address, its own or a shared one, for Associate to work. Each
    // step returns its own failure, so the expected result is the STATUS_PENDING of the listen.
    if (NTSTATUS st = link.OpenConnection(nullptr); !NT_SUCCESS(st)) return st;
    if (NTSTATUS st = link.SetNoDelay(true); !NT_SUCCESS(st)) return st;
    if (NTSTATUS st = link.Associate(); !NT_SUCCESS(st)) return st;
    return link.StartListen(ev);
  }
  static bool PortHeld(uint16_t port) {
    // Tries the bind both without and with address reuse, because reuse can let a bind succeed
    // beside a socket that has the option and is not listening. One successful bind means that the
    // port is not held.
    for (int reuse : {0, 1}) {
      Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return false;
    }
    return true;
  }
  TransportLoop loop;
};

TEST_F(ModemPoolTest, TwoLinksShareOneListeningPortAndRefuseWhenNoneListens) {
  const uint16_t port = FreePort();
  // The events outlive the links that set them.
  Event ev_a(Event::Kind::kManualReset), ev_b(Event::Kind::kManualReset);
  IoDone sent;
  TcpLink a(loop, LinkDriver::kModem), b(loop, LinkDriver::kModem);
  ASSERT_EQ(a.OpenAddress(nullptr, port, true), STATUS_SUCCESS);
  ASSERT_EQ(b.ShareAddress(a), STATUS_SUCCESS);
  EXPECT_TRUE(b.address_borrowed());

  // Before any listen: callers are refused, and the port stays ours.
  int err = 0;
  Fd early = ConnectTo(port, &err);
  EXPECT_EQ(err, ECONNREFUSED);
  EXPECT_TRUE(PortHeld(port));

  // The order matters for the checks below: the first caller goes to a, which was armed first, and
  // the second to b.
  ASSERT_EQ(Arm(a, &ev_a), STATUS_PENDING);
  ASSERT_EQ(Arm(b, &ev_b), STATUS_PENDING);
  Fd c1 = ConnectTo(port, &err);
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(ev_a.Wait(kLongWait));
  EXPECT_EQ(a.last_status(), STATUS_SUCCESS);
  EXPECT_FALSE(a.pending());
  EXPECT_EQ(a.PeerAddress(), kLocalhost);
  // The peer port matches the caller's own local port, so the link holds this very connection.
  EXPECT_EQ(a.PeerPort(), PortOf(c1.get()));
  Fd c2 = ConnectTo(port, &err);
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(ev_b.Wait(kLongWait));
  EXPECT_EQ(b.last_status(), STATUS_SUCCESS);

  // Both links are in a call: the next caller is refused (the modem says
  // BUSY), and nobody else can take the port meanwhile.
  Fd c3 = ConnectTo(port, &err);
  EXPECT_EQ(err, ECONNREFUSED);
  EXPECT_TRUE(PortHeld(port));

  // The calls carry data on their own connections.
  IoRequest req;
  uint8_t msg[] = {'M', 'O'};
  BufferChain chain{msg, 2, nullptr};
  ASSERT_EQ(b.Send(&chain, 2, &req, IoDone::Complete, &sent), STATUS_SUCCESS);
  EXPECT_EQ(ReadN(c2.get(), 2), "MO");

  // Closing the link that borrowed the address leaves the other listening.
  ASSERT_EQ(b.Close(), STATUS_SUCCESS);
  ASSERT_EQ(a.ResetAfterCall(false), STATUS_SUCCESS);
  EXPECT_FALSE(a.connected());
  EXPECT_EQ(ReadN(c1.get(), 1), "");  // the call was reset
  // The event is still set from the first call; without the reset, the wait below would return
  // before the new caller is taken.
  ev_a.Reset();
  // Listens again without Arm: after ResetAfterCall the link has a connection that is ready and
  // associated.
  ASSERT_EQ(a.StartListen(&ev_a), STATUS_PENDING);
  Fd c4 = ConnectTo(port, &err);
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(ev_a.Wait(kLongWait));
  EXPECT_EQ(a.last_status(), STATUS_SUCCESS);
}

TEST_F(ModemPoolTest, ResetAfterCallWithoutACallWithdrawsTheListen) {
  const uint16_t port = FreePort();
  Event ev(Event::Kind::kManualReset);
  TcpLink a(loop, LinkDriver::kModem);
  ASSERT_EQ(a.OpenAddress(nullptr, port, true), STATUS_SUCCESS);
  ASSERT_EQ(Arm(a, &ev), STATUS_PENDING);
  // With true, a listen that has no call yet is left pending; with false, it is withdrawn and its
  // event set with STATUS_CANCELLED.
  EXPECT_EQ(a.ResetAfterCall(true), STATUS_SUCCESS);
  EXPECT_TRUE(a.pending());
  ASSERT_EQ(a.ResetAfterCall(false), STATUS_SUCCESS);
  EXPECT_TRUE(ev.IsSet());
  EXPECT_EQ(a.last_status(), STATUS_CANCELLED);
  // The association survives the reset, so StartListen alone is enough to take callers again.
  EXPECT_TRUE(a.associated());
  int err = 0;
  Fd c = ConnectTo(port, &err);
  EXPECT_EQ(err, ECONNREFUSED);
  ev.Reset();
  ASSERT_EQ(a.StartListen(&ev), STATUS_PENDING);
  Fd c2 = ConnectTo(port, &err);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(ev.Wait(kLongWait));
}

TEST_F(ModemPoolTest, AListeningPortOfAnotherProgramIsASharingViolation) {
  Fd other = Listener();
  TcpLink a(loop, LinkDriver::kModem);
  // The conflict is reported when the address is opened, before any listen, and the link is left
  // without an address.
  EXPECT_EQ(a.OpenAddress(nullptr, PortOf(other.get()), true), STATUS_SHARING_VIOLATION);
  EXPECT_FALSE(a.has_address());
}

TEST_F(ModemPoolTest, AsynchronousDialCompletesWithItsEvent) {
  Fd server = Listener();
  Event ev(Event::Kind::kManualReset);
  TcpLink dial(loop, LinkDriver::kModem);
  ASSERT_EQ(dial.OpenConnection(nullptr), STATUS_SUCCESS);
  ASSERT_EQ(dial.SetNoDelay(true), STATUS_SUCCESS);
  ASSERT_EQ(dial.OpenAddress(nullptr, 0, true), STATUS_SUCCESS);
  ASSERT_EQ(dial.Associate(), STATUS_SUCCESS);
  const NTSTATUS st = dial.StartConnect(kLocalhost, PortOf(server.get()), 2000, &ev);
  // A loopback connect may finish at once or later. The event is set in both cases, so the wait
  // below needs no distinction.
  ASSERT_TRUE(st == STATUS_PENDING || st == STATUS_SUCCESS);
  ASSERT_TRUE(ev.Wait(kLongWait));
  EXPECT_EQ(dial.last_status(), STATUS_SUCCESS);
  EXPECT_EQ(dial.PeerAddress(), kLocalhost);
  // A second dial first cancels nothing (the first has completed) and
  // replaces the call; a refused one reports its status.
  ev.Reset();
  const uint16_t closed = FreePort();
  NTSTATUS st2 = dial.StartConnect(kLocalhost, closed, 2000, &ev);
  // The refusal may be the return value itself or arrive with the event; both ways lead to the
  // same status.
  if (st2 == STATUS_PENDING) {
    ASSERT_TRUE(ev.Wait(kLongWait));
    st2 = dial.last_status();
  }
  EXPECT_EQ(st2, STATUS_CONNECTION_REFUSED);
  // The failed dial has replaced the earlier call and left no connection, so the modem's abort has
  // nothing to act on.
  EXPECT_EQ(dial.Abort(), STATUS_INVALID_CONNECTION);
}

}  // namespace
}  // namespace portvane::net
