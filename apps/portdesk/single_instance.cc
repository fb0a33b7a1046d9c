/*
 * Decides whether this process is the first sheet of its user. Claim takes a socket path in a
 * private folder, tries to reach a listener there and, when none answers, starts to listen itself.
 * Later connections arrive through the event loop and end as RaiseRequested signals.
 */
#include "apps/portdesk/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

#include <cstdlib>

namespace portvane::portdesk {

namespace {

constexpr char kRaise[] = "raise\n";

// A folder only this user can enter: ours, a real directory, no access for
// others.
bool PrivateFolder(const QByteArray& dir) {
  struct stat st;
  // lstat looks at a symbolic link itself, so a link to a directory is refused. Mode 0750 fails
  // too: 0750 & 0077 leaves 0050.
  if (lstat(dir.constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0077) == 0;
}

}  // namespace

QString SingleInstance::SocketPath() {
  QByteArray dir = qgetenv("XDG_RUNTIME_DIR");
  if (dir.isEmpty()) {
    dir = "/tmp/portdesk-" + QByteArray::number(static_cast<qulonglong>(getuid()));
    mkdir(dir.constData(), 0700);  // fails harmlessly when it exists
  }
  if (!PrivateFolder(dir)) return QString();
  return QString::fromLocal8Bit(dir) + QStringLiteral("/portdesk.instance");
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}
SingleInstance::~SingleInstance() = default;

SingleInstance::Result SingleInstance::Claim() {
  const QString path = SocketPath();
  if (path.isEmpty()) return kUnavailable;
  {
    QLocalSocket other;
    other.connectToServer(path);
    // The waits work without a running event loop and block for at most a second each.
    if (other.waitForConnected(1000)) {
      other.write(kRaise);
      other.waitForBytesWritten(1000);
      other.disconnectFromServer();
      return kRaised;
    }
  }
  // Nobody answers: a socket file left by an instance that died.
  QLocalServer::removeServer(path);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) return kUnavailable;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      connect(s, &QLocalSocket::readyRead, this, [this, s] {
        if (s->readAll().contains("raise")) emit RaiseRequested();
        s->disconnectFromServer();
      });
      // Frees each socket once it disconnects; otherwise it would stay until the server is
      // destroyed.
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    }
  });
  return kFirst;
}

}  // namespace portvane::portdesk
