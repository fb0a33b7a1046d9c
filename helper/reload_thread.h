// The reload thread: runs a reload as soon as one was accepted, and the
// restart steps on a 100 ms tick (a step on every tenth tick while restarts
// are due). The request thread only hands reloads over, so requests are
// answered at once also while a reload or its restarts run.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "helper/reloader.h"

namespace portvane::helper {

class ReloadThread {
 public:
  explicit ReloadThread(Reloader& reloader) : reloader_(reloader) {}
  ~ReloadThread() { Stop(); }
  ReloadThread(const ReloadThread&) = delete;
  ReloadThread& operator=(const ReloadThread&) = delete;

  void Start();
  // Request thread: accepts a reload unless one runs (see Reloader::Accept)
  // and wakes the thread for it.
  bool AcceptReload();
  // Ends the thread after the work it is doing now.
  void Stop();

 private:
  void Run();
  void Tick();

  Reloader& reloader_;
  std::mutex mu_;  // guards the two flags below
  std::condition_variable wake_;
  bool pending_ = false;
  bool quit_ = false;
  int tick_counter_ = 1000;  // reload thread only; counts down, 1000 after 0
  std::thread thread_;
};

}  // namespace portvane::helper
