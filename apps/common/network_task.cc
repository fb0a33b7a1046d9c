#include "apps/common/network_task.h"

#include <QMetaObject>

#include <memory>

namespace portvane::apps {

NetworkTasks::NetworkTasks() : relay_(std::make_unique<QObject>()) {
  thread_ = std::thread([this] { Run(); });
}

NetworkTasks::~NetworkTasks() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void NetworkTasks::Start(std::function<void()> work, QObject* receiver,
                         std::function<void()> done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(Job{std::move(work), QPointer<QObject>(receiver), std::move(done)});
  }
  wake_.notify_all();
}

void NetworkTasks::StartCredentialTest(const CredentialInput& input, QObject* receiver,
                                       std::function<void(const CredentialOutcome&)> done) {
  auto result = std::make_shared<CredentialOutcome>();
  Start([input, result] { *result = RunCredentialTest(input); }, receiver,
        [result, done = std::move(done)] { done(*result); });
}

void NetworkTasks::StartSystemNameRead(const SystemNameInput& input, QObject* receiver,
                                       std::function<void(const SystemNameResult&)> done) {
  auto result = std::make_shared<SystemNameResult>();
  Start([input, result] { *result = ReadSystemName(input); }, receiver,
        [result, done = std::move(done)] { done(*result); });
}

bool NetworkTasks::Busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_job_ || !jobs_.empty();
}

void NetworkTasks::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return !running_job_ && jobs_.empty(); });
}

void NetworkTasks::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    running_job_ = true;
    lock.unlock();
    job.work();
    // Queued calls to one receiver run in the order they were posted, so
    // results arrive in the order the jobs were started.
    // The relay lives on the creating thread until this thread has ended;
    // the receiver is looked at only there, where it can be deleted.
    QMetaObject::invokeMethod(
        relay_.get(),
        [receiver = job.receiver, done = std::move(job.done)] {
          if (receiver) done();
        },
        Qt::QueuedConnection);
    lock.lock();
    running_job_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
  running_job_ = false;
  idle_.notify_all();
}

}  // namespace portvane::apps
