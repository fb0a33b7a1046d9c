/*
 * Gives each test a private machine state in a temporary directory and answers the user interface
 * in place of a person. TestEnv points the environment variables there first, then resets the
 * registry store, creates the services and installs hooks that record into its own members; its
 * destructor replaces those hooks. WriteConfiguration(), AddPort() and SetHelperState() prepare
 * stored state, which OpenSheet() then loads and shows. FakeHelper plays the helper service from
 * its own thread, sharing its last request with the test under a mutex.
 */
#include "tests/portdesk/portdesk_fixture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include <cstring>

#include "apps/portdesk/inventory_page.h"
#include "apps/portdesk/lanbox_dialog.h"
#include "apps/portdesk/port_dialog.h"
#include "config/helper_state.h"
#include "platform/registry.h"
#include "platform/service.h"

namespace portvane::portdesk::test {

// The variables are set before the store is reset and the services are created, so that both
// already work in the new directory. They apply to the whole process, so only one TestEnv may be
// in use at a time.
TestEnv::TestEnv(bool services) {
  const QString r = dir_.path();
  for (const char* sub : {"root", "run", "dev", "xdg"}) QDir().mkpath(r + "/" + sub);
  qputenv("PORTVANE_ROOT", (r + "/root").toLocal8Bit());
  qputenv("PORTVANE_RUNDIR", (r + "/run").toLocal8Bit());
  qputenv("PORTVANE_DEVDIR", (r + "/dev").toLocal8Bit());
  qputenv("PORTVANE_SERVICE_BACKEND", "builtin");
  reg::Store::ResetMachine();
  if (services) {
    for (const char* name : {"Vanelink", "Vanedial"}) {
      svc::ServiceConfig c;
      c.type = svc::SERVICE_KERNEL_DRIVER;
      c.image_path = std::string(PORTVANE_BUILD_DIR) + "/" +
                     (std::strcmp(name, "Vanelink") == 0 ? "lanbox/vanelink" : "modem/vanedial");
      if (svc::CreateService(name, c) != ERROR_SUCCESS) qFatal("cannot create service %s", name);
    }
  }
  // Broadcasts only inside the namespaces of the tests that make them.
  LanboxDialog::SearchPort() = 0;
  // These hooks capture this, so they are valid only while the object lives.
  UiHooks& h = Hooks();
  h.message = [this](QWidget*, const MessageRequest& m) {
    messages << m;
    // A queued answer is used up by one box. Without one, Cancel is looked for before No, so a box
    // with Yes, No and Cancel gets Cancel.
    if (!answers.isEmpty()) return answers.takeFirst();
    if (m.buttons & QMessageBox::Cancel) return QMessageBox::Cancel;
    if (m.buttons & QMessageBox::No) return QMessageBox::No;
    return QMessageBox::Ok;
  };
  h.beep = [this] { ++beeps; };
  h.start = [this](const QString& program, const QStringList& args) {
    started << (QStringList{program} + args).join(' ');
    return true;
  };
  h.open_url = [this](const QUrl& url) {
    opened << url;
    return true;
  };
}

// The replacements hold no pointer to this object, so a late call does not reach destroyed
// members. A message box after this point warns and gets Cancel.
TestEnv::~TestEnv() {
  // Nothing of this test reaches the next: no hook refers to it.
  UiHooks& h = Hooks();
  h.message = [](QWidget*, const MessageRequest& m) {
    qWarning("unexpected message box: %s", qPrintable(m.text));
    return QMessageBox::Cancel;
  };
  h.beep = [] {};
  h.start = [](const QString&, const QStringList&) { return false; };
  h.open_url = [](const QUrl&) { return false; };
  // The constructor does not set these two, but a test may. They go back to the results of a
  // cancelled dialog: false, and an empty file name.
  RunPortDialog() = [](QWidget*, config::PortEntry*) { return false; };
  ConfigFileDialogs() = {[](QWidget*) { return QString(); }, [](QWidget*) { return QString(); }};
}

QList<int> TestEnv::MessageIds() const {
  QList<int> ids;
  for (const MessageRequest& m : messages) ids << m.id;
  return ids;
}

// make changes what is already stored instead of starting empty. The registry is written first,
// then the file. qFatal() ends the whole run, because tests on a half-written fixture would mean
// nothing.
void WriteConfiguration(const std::function<void(config::CConfigData&)>& make) {
  config::CConfigData c;
  c.LoadFromRegistry();
  make(c);
  if (!c.SaveToRegistry()) qFatal("cannot save the fixture to the registry");
  if (!c.ExportToFile()) qFatal("cannot export the fixture");
  c.CloseCachedKey();
}

config::PortEntry* AddPort(config::CConfigData& c, config::PortType type, int com) {
  config::PortEntry* e = c.CreatePortEntry(type);
  if (!e) qFatal("no port entry");
  e->com = com;
  // Runs after com is set, so that the analysis sees the new number.
  c.AnalyseComNumbers();
  return e;
}

Sheet* OpenSheet(std::unique_ptr<config::CConfigData>* cfg, std::unique_ptr<Sheet>* sheet) {
  // The old sheet goes first because it holds a plain pointer to the configuration that the next
  // line replaces.
  sheet->reset();
  *cfg = std::make_unique<config::CConfigData>();
  bool unreadable = false;
  const int flags = LoadConfiguration(cfg->get(), &unreadable);
  *sheet = std::make_unique<Sheet>(cfg->get(), flags);
  (*sheet)->show();
  return sheet->get();
}

void SetHelperState(uint32_t state, uint32_t more_info) {
  reg::Key key;
  // The chain stops at the first failure, so no value is written through a key that could not be
  // created.
  if (reg::Key::LocalMachine().Create(config::kOrvaneKeyPath, &key) != ERROR_SUCCESS ||
      key.SetDword(config::kWeaveportAuxBusy, state) != ERROR_SUCCESS ||
      key.SetDword(config::kWeaveportAuxMoreInfo, more_info) != ERROR_SUCCESS)
    qFatal("cannot write the helper state");
}

FakeHelper::FakeHelper(std::string answer, bool hang) : answer_(std::move(answer)), hang_(hang) {
  const std::string path = config::HelperSocketPath();
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A socket file left by an earlier helper would make bind() fail.
  unlink(path.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 4) != 0)
    qFatal("fake helper cannot listen on %s", path.c_str());
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, when both descriptors are ready. Since listen() has already been called, a
  // client can connect as soon as the constructor returns.
  thread_ = std::thread([this] { Serve(); });
}

FakeHelper::~FakeHelper() {
  // The event is never read back, so stop_fd_ stays readable and wakes whichever poll() the thread
  // is in. The descriptors are closed only after join(), as Serve() uses them until then.
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(listen_fd_);
  close(stop_fd_);
}

std::string FakeHelper::last_request() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

void FakeHelper::Serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // A poll() interrupted by a signal is simply repeated.
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One request: what arrives until the client has sent its 8 bytes.
    std::string req;
    char buf[20];
    while (req.size() < 8) {
      pollfd q[2] = {{c, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // Gives up after two seconds without data, or on stop. What has arrived by then, even
      // nothing, is still recorded as the request.
      if (poll(q, 2, 2000) <= 0 || q[1].revents) break;
      const ssize_t n = read(c, buf, sizeof buf - req.size());
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_ = req;
    }
    // Counted after last_ is stored, so a test that sees requests() rise finds the matching text
    // in last_request().
    ++requests_;
    if (hang_) {
      // Keeps the connection without an answer until the client gives up.
      pollfd q[2] = {{c, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // Throws away whatever else the client sends. read() returns 0 when the client closes, and a
      // stop ends the wait as well.
      while (poll(q, 2, -1) > 0 && !q[1].revents && read(c, buf, sizeof buf) > 0) {
      }
      close(c);
      if (q[1].revents) return;
      continue;
    }
    (void)!write(c, answer_.data(), answer_.size());
    close(c);
  }
}

QString ScreenshotDir() { return QStringLiteral(PORTDESK_SCREENSHOT_DIR); }

void SaveScreenshot(QWidget* w, const QString& name) {
  QDir().mkpath(ScreenshotDir());
  const QString path = ScreenshotDir() + "/" + name + ".png";
  // Layouts settle in posted events: a grab before them shows stale sizes.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  // A failed save only warns, so a missing picture does not fail the test.
  if (!w->grab().save(path)) qWarning("cannot save %s", qPrintable(path));
}

}  // namespace portvane::portdesk::test
