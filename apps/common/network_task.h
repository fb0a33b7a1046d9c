// Runs the blocking network work of a dialog (credential test, system-name
// reading, host-name lookups) on a thread of its own, so that the window
// stays responsive, and hands each result back on the thread of the
// receiver, in the order the work was started.
#pragma once

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "apps/common/credential_test.h"
#include "apps/common/system_name.h"

namespace portvane::apps {

// One worker thread that takes jobs in order. A job's result is delivered
// on the thread that created the NetworkTasks (the GUI thread; receivers
// live there too); when the receiver is gone by then, the result is
// dropped. The destructor waits for the running job
// (every job ends within a few seconds) and drops those not yet started.
class NetworkTasks {
 public:
  NetworkTasks();
  ~NetworkTasks();
  NetworkTasks(const NetworkTasks&) = delete;
  NetworkTasks& operator=(const NetworkTasks&) = delete;

  // Starts a credential test; done(outcome) runs on receiver's thread.
  void StartCredentialTest(const CredentialInput& input, QObject* receiver,
                           std::function<void(const CredentialOutcome&)> done);
  // Starts a system-name reading; done(result) runs on receiver's thread.
  void StartSystemNameRead(const SystemNameInput& input, QObject* receiver,
                           std::function<void(const SystemNameResult&)> done);
  // Any other blocking job; done runs on receiver's thread after work.
  void Start(std::function<void()> work, QObject* receiver, std::function<void()> done);

  // True while a job is queued or running.
  bool Busy() const;
  // Blocks until every job started so far has run (their results are still
  // delivered through the receivers' event loops). For tests and shutdown.
  void WaitIdle();

 private:
  struct Job {
    std::function<void()> work;
    QPointer<QObject> receiver;
    std::function<void()> done;
  };
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool running_job_ = false;
  bool stop_ = false;
  // Created on the constructing thread: results reach it by queued calls.
  std::unique_ptr<QObject> relay_;
  std::thread thread_;
};

}  // namespace portvane::apps
