// Two network namespaces joined by a veth pair, for tests of broadcasts
// that must not leave the machine: side a gets 10.77.0.1/24 (and any
// further addresses asked for), side b 10.77.0.2/24 and its loopback.
// Removed again by the destructor. Needs root (ip netns).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace portvane::testing {

class NetnsPair {
 public:
  explicit NetnsPair(const std::vector<std::string>& more_a_addresses = {}) {
    const std::string id = std::to_string(getpid());
    a_ = "pvnsA" + id;
    b_ = "pvnsB" + id;
    dev_a_ = "va" + id;
    ok_ = Run("ip netns add " + a_) && Run("ip netns add " + b_) &&
          Run("ip link add " + dev_a_ + " netns " + a_ + " type veth peer name vb" + id + " netns " + b_) &&
          Run("ip -n " + a_ + " addr add 10.77.0.1/24 dev " + dev_a_) &&
          Run("ip -n " + b_ + " addr add 10.77.0.2/24 dev vb" + id) &&
          Run("ip -n " + a_ + " link set " + dev_a_ + " up") && Run("ip -n " + b_ + " link set vb" + id + " up") &&
          Run("ip -n " + b_ + " link set lo up") && Run("ip -n " + a_ + " route add default dev " + dev_a_);
    for (const std::string& a : more_a_addresses) ok_ = ok_ && Run("ip -n " + a_ + " addr add " + a + " dev " + dev_a_);
  }
  ~NetnsPair() {
    Run("ip netns del " + a_);
    Run("ip netns del " + b_);
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& dev_a() const { return dev_a_; }
  std::string path(bool b) const { return "/run/netns/" + (b ? b_ : a_); }

  // Runs fn on a thread that has entered namespace a or b; sockets and
  // threads it makes stay there.
  template <typename F>
  void In(bool in_b, F fn) {
    const std::string p = path(in_b);
    std::thread t([&] {
      int nfd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (nfd >= 0 && setns(nfd, CLONE_NEWNET) == 0) fn();
      if (nfd >= 0) close(nfd);
    });
    t.join();
  }

  // Moves the calling thread into namespace a or b until the returned
  // guard ends, then back to where it was.
  class Entered {
   public:
    Entered(const std::string& path) {
      home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      int nfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ok_ = home_ >= 0 && nfd >= 0 && setns(nfd, CLONE_NEWNET) == 0;
      if (nfd >= 0) close(nfd);
    }
    ~Entered() {
      if (home_ >= 0) {
        if (ok_ && setns(home_, CLONE_NEWNET) != 0) std::abort();
        close(home_);
      }
    }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    bool ok() const { return ok_; }

   private:
    int home_ = -1;
    bool ok_ = false;
  };

 private:
  static bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  std::string a_, b_, dev_a_;
  bool ok_ = false;
};

}  // namespace portvane::testing
