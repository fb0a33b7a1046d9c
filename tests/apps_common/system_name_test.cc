// The system-name reading against lanbox-sim's name port on loopback, and
// against raw peers with replies of odd sizes.
#include "apps/common/system_name.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "sim/lanbox/lanbox_sim.h"

namespace portvane::apps {
namespace {

// Checks how a system name is cut out of a reply and how it is fetched over a connection. The
// first test feeds made-up replies straight to the parser; the later ones run the whole reading
// against a simulated device, a port that refuses, and a one-shot peer thread that sends replies
// of chosen size. The expected status and byte count show where a reading stopped.
TEST(SystemName, NameAtItsOffsetForEachReplySize) {
  struct Case {
    int size;
    int offset;  // -1: no name
  } cases[] = {{1024, 534}, {2048, 1206}, {2100, 1206}, {1023, -1}, {1025, -1},
               {2047, -1}, {0, -1},       {7, -1}};
  for (const Case& c : cases) {
    QByteArray reply(c.size, 'x');
    // The explicit length 6 takes the closing zero along. The bytes behind it are 'x', so a parser
    // that ran past the zero would return more than "Halle". Replacing six bytes by six leaves the
    // reply size, which selects the offset, unchanged.
    if (c.offset >= 0) {
      reply.replace(c.offset, 6, QByteArray("Halle\0", 6));
    }
    QString name;
    EXPECT_EQ(SystemNameFromReply(reply, &name), c.offset >= 0) << c.size;
    if (c.offset >= 0) {
      EXPECT_EQ(name, QStringLiteral("Halle")) << c.size;
    }
  }
  // Without a zero the name is all of its 32 bytes, in 8-bit characters.
  QByteArray full(1024, '\0');
  // Fills bytes 534 to 565 with 0xe4 and puts a 'z' at 566, just behind the field. A parser
  // reading one byte too many would show the 'z'.
  full.replace(534, 33, QByteArray(32, '\xe4') + 'z');
  QString name;
  ASSERT_TRUE(SystemNameFromReply(full, &name));
  EXPECT_EQ(name, QString(32, QChar(0xe4)));
}

struct Device {
  explicit Device(sim::SimOptions o) : sim(std::move(o)) {
    std::string error;
    EXPECT_TRUE(sim.Start(&error)) << error;
  }
  ~Device() { sim.Stop(); }
  SystemNameInput Input(const char* password = "") const {
    SystemNameInput in;
    in.address = QStringLiteral("127.0.0.1");
    in.password = password;
    // Read from the running device, so Input() is of use only after the constructor has started
    // it.
    in.port = sim.NamePort();
    return in;
  }
  sim::LanboxSim sim;
};

sim::SimOptions NameOptions(size_t reply_size, const char* password = "") {
  sim::SimOptions o = sim::LocalOptions();
  o.name_port = 0;
  o.name_reply_size = reply_size;
  o.system_name = "Werkhalle 3";
  o.password = password;
  return o;
}

TEST(SystemName, ReadFromTheDevice) {
  for (size_t size : {size_t{1024}, size_t{2048}}) {
    // The reply size is fixed when the device is built, so each size needs a device of its own.
    Device d(NameOptions(size));
    SystemNameResult r = ReadSystemName(d.Input());
    EXPECT_EQ(r.status, SystemNameResult::Status::kName) << size;
    EXPECT_EQ(r.name, QStringLiteral("Werkhalle 3"));
    EXPECT_EQ(r.received, static_cast<int>(size));
  }
}

// A missing and a wrong password give the same status. The last reading, on the same device, shows
// that the earlier rejections do not block the right one.
TEST(SystemName, PasswordOfTheDevice) {
  Device d(NameOptions(1024, "Geheim1"));
  EXPECT_EQ(ReadSystemName(d.Input()).status, SystemNameResult::Status::kPasswordRequest);
  EXPECT_EQ(ReadSystemName(d.Input("falsch")).status, SystemNameResult::Status::kPasswordRequest);
  SystemNameResult r = ReadSystemName(d.Input("Geheim1"));
  EXPECT_EQ(r.status, SystemNameResult::Status::kName);
  EXPECT_EQ(r.name, QStringLiteral("Werkhalle 3"));
}

TEST(SystemName, UnresolvedAndRefused) {
  SystemNameInput in;
  in.address = QStringLiteral("300.1.1.1");
  EXPECT_EQ(ReadSystemName(in).status, SystemNameResult::Status::kUnresolved);
  in.address = QStringLiteral("127.0.19.8");  // nothing listens on 8003 there
  SystemNameResult r = ReadSystemName(in);
  EXPECT_EQ(r.status, SystemNameResult::Status::kConnectFailed);
  EXPECT_EQ(r.error, ECONNREFUSED);
}

// A name port that answers every connection with reply and closes, or
// keeps it open without a word.
class NamePeer {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns,
  // even if accept4() has not run yet. The thread serves a single connection.
  NamePeer(std::string reply, bool close_after) : reply_(std::move(reply)), close_(close_after) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 4);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[64];
      pollfd p{c, POLLIN, 0};
      // Takes in the request before answering: closing a socket with unread data makes Linux send
      // a reset, which could cost the reader the reply. After three seconds without a request it
      // goes on anyway.
      if (poll(&p, 1, 3000) == 1) (void)recv(c, buf, sizeof buf, 0);
      size_t off = 0;
      // send() may take only part of a long reply, so the loop continues from off. In the flood
      // case the reader stops early and closes; the send then fails and ends the loop.
      while (off < reply_.size()) {
        ssize_t n = send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      if (!close_) {
        pollfd q{c, POLLIN, 0};
        poll(&q, 1, 5000);  // until the reader closes
      }
      close(c);
    });
  }
  ~NamePeer() {
    // Shutting down the listening socket wakes a thread still blocked in accept4() on Linux, so
    // join() cannot hang if nobody connected. The descriptor is closed only after the join, while
    // no thread uses it any more.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string reply_;
  bool close_;
  std::thread thread_;
};

TEST(SystemName, RepliesOfOddSizes) {
  // The "nothing" and "silent" cases expect the same result by different routes: one peer closes
  // at once, the other keeps the connection open until the reader gives up.
  struct Case {
    const char* name;
    std::string reply;
    bool close;
    SystemNameResult::Status status;
    int received;
  } cases[] = {
      {"seven bytes", "PASSWOR", true, SystemNameResult::Status::kPasswordRequest, 7},
      {"short junk", "hello", true, SystemNameResult::Status::kUnexpectedReply, 5},
      {"nothing", "", true, SystemNameResult::Status::kUnexpectedReply, 0},
      // A flood is read up to 2100 bytes: enough for the large layout.
      {"flood", std::string(100000, 'n'), false, SystemNameResult::Status::kName, 2100},
      // A peer that stays silent ends within the reading's time limit.
      {"silent", "", false, SystemNameResult::Status::kUnexpectedReply, 0},
  };
  for (const Case& c : cases) {
    // A fresh peer for each case, as one answers a single connection. Its destructor joins the
    // thread before the next case begins.
    NamePeer peer(c.reply, c.close);
    SystemNameInput in;
    in.address = QStringLiteral("127.0.0.1");
    in.port = peer.port();
    SystemNameResult r = ReadSystemName(in);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.received, c.received) << c.name;
  }
}

}  // namespace
}  // namespace portvane::apps
