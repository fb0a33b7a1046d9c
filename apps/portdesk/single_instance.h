// One sheet per user: the first start listens on a local socket in the
// user's runtime folder ($XDG_RUNTIME_DIR, else /tmp/portdesk-<uid>, made
// 0700 and used only when it is the user's own); a second start connects,
// asks the first to come to the front, and ends.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace portvane::portdesk {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;

  enum Result {
    kFirst,       // this process serves the socket now
    kRaised,      // another instance runs and was asked to come to the front
    kUnavailable  // no safe folder for the socket: runs without the rule
  };
  Result Claim();
  // The socket's path (empty when there is no safe folder).
  static QString SocketPath();

 signals:
  void RaiseRequested();

 private:
  QLocalServer* server_ = nullptr;
};

}  // namespace portvane::portdesk
