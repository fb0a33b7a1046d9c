// The Lanbox dialog's device search against lanbox-sim answering on UDP
// 8513, inside network namespaces that the test creates: the dialog's side
// and the device's side joined by a veth pair with addresses and a route,
// so every broadcast stays between them.
#include <QComboBox>
#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "apps/portdesk/device_search.h"
#include "apps/portdesk/lanbox_dialog.h"
#include "config/config_data.h"
#include "sim/lanbox/lanbox_sim.h"
#include "tests/portdesk/portdesk_fixture.h"
#include "tests/portdesk/test_registry.h"

using namespace portvane;
using namespace portvane::portdesk;
using namespace portvane::portdesk::test;

namespace {

bool Ip(const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("ip"), args);
  if (!p.waitForFinished(10000)) {
    p.kill();
    p.waitForFinished();
    return false;
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    qWarning("ip %s: %s", qPrintable(args.join(' ')), p.readAll().constData());
    return false;
  }
  return true;
}

// Three namespaces: "dialog" and "device" joined by a veth pair
// (10.77.1.1/24 and 10.77.1.2/24, a default route on each side), and
// "bare" with only its loopback. All are deleted when the object goes.
class Namespaces {
 public:
  Namespaces() {
    const QString tag = QString::number(getpid());
    dialog = "pvds-a-" + tag;
    device = "pvds-b-" + tag;
    bare = "pvds-c-" + tag;
    const QString va = "pvdsa" + tag, vb = "pvdsb" + tag;
    ok = Ip({"netns", "add", dialog}) && Ip({"netns", "add", device}) &&
         Ip({"netns", "add", bare}) &&
         Ip({"link", "add", va, "netns", dialog, "type", "veth", "peer", "name", vb, "netns",
             device}) &&
         Ip({"-n", dialog, "addr", "add", "10.77.1.1/24", "dev", va}) &&
         Ip({"-n", device, "addr", "add", "10.77.1.2/24", "dev", vb}) &&
         Ip({"-n", dialog, "link", "set", va, "up"}) &&
         Ip({"-n", device, "link", "set", vb, "up"}) &&
         Ip({"-n", dialog, "link", "set", "lo", "up"}) &&
         Ip({"-n", device, "link", "set", "lo", "up"}) &&
         Ip({"-n", bare, "link", "set", "lo", "up"}) &&
         Ip({"-n", dialog, "route", "add", "default", "dev", va}) &&
         Ip({"-n", device, "route", "add", "default", "dev", vb});
  }
  ~Namespaces() {
    for (const QString& n : {dialog, device, bare}) Ip({"netns", "del", n});
  }
  // A second interface on the dialog's side: one end of a veth pair whose
  // other end (without an address) stays in the same namespace.
  bool AddSecondInterface() {
    return Ip({"-n", dialog, "link", "add", "pvsecond", "type", "veth", "peer", "name",
               "pvsecondpeer"}) &&
           Ip({"-n", dialog, "addr", "add", "10.77.2.1/24", "dev", "pvsecond"}) &&
           Ip({"-n", dialog, "link", "set", "pvsecondpeer", "up"}) &&
           Ip({"-n", dialog, "link", "set", "pvsecond", "up"});
  }
  QString dialog, device, bare;
  bool ok = false;
};

int OpenNamespace(const QString& name) {
  return open(("/run/netns/" + name).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
}

// The calling thread in another network namespace until the object goes.
class Inside {
 public:
  explicit Inside(const QString& name) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = OpenNamespace(name);
    ok = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~Inside() {
    if (home_ >= 0) {
      if (setns(home_, CLONE_NEWNET) != 0) qFatal("cannot return to the test's namespace");
      close(home_);
    }
  }
  bool ok = false;

 private:
  int home_ = -1;
};

// lanbox-sim inside the device's namespace: its sockets are created by a
// thread that entered it, and its own thread inherits it.
class DeviceInNamespace {
 public:
  explicit DeviceInNamespace(const QString& ns) {
    sim::SimOptions o = sim::LocalOptions();
    o.bind_address = "10.77.1.2";
    o.search_bind = "0.0.0.0";
    o.search_port = 8513;
    sim_ = std::make_unique<sim::LanboxSim>(o);
    std::thread t([&] {
      Inside in(ns);
      std::string error;
      ok = in.ok && sim_->Start(&error);
      if (!ok) qWarning("lanbox-sim in %s: %s", qPrintable(ns), error.c_str());
    });
    t.join();
  }
  ~DeviceInNamespace() { sim_->Stop(); }
  int Probes() const {
    int n = 0;
    for (const sim::SimEvent& e : sim_->Events()) n += e.link == "search" && e.what == "probe";
    return n;
  }
  bool ok = false;

 private:
  std::unique_ptr<sim::LanboxSim> sim_;
};

}  // namespace

class DeviceSearchTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env_;

 private slots:
  void init() {
    env_ = std::make_unique<TestEnv>();
    LanboxDialog::SearchPort() = 8513;
  }
  void cleanup() {
    LanboxDialog::SearchPort() = 0;
    env_.reset();
  }

  void aLanboxOnTheLinkAnswersTheDialog() {
    Namespaces ns;
    QVERIFY(ns.ok);
    DeviceInNamespace device(ns.device);
    QVERIFY(device.ok);
    Inside in(ns.dialog);
    QVERIFY(in.ok);
    config::CConfigData cfg;
    config::PortEntry* e = cfg.CreatePortEntry(config::LanboxPort);
    e->target_address.clear();
    LanboxDialog d(e, nullptr);
    d.show();
    QVERIFY(d.search());
    QCOMPARE(d.search()->probes_sent(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(d.address()->findText(QStringLiteral("10.77.1.2")) >= 0, 10000);
    QCOMPARE(d.address()->count(), 1);
    // One interface: no directed probe follows.
    QTest::qWait(300);
    QCOMPARE(d.search()->probes_sent(), 1);
    QCOMPARE(device.Probes(), 1);
    // The reply did not replace what the field holds.
    QCOMPARE(d.address()->currentText(), QString());
    d.address()->setCurrentIndex(0);
    SaveScreenshot(&d, "lanbox-dialog-search");
    d.reject();
  }

  void twoInterfacesAddDirectedProbes() {
    Namespaces ns;
    QVERIFY(ns.ok);
    QVERIFY(ns.AddSecondInterface());
    DeviceInNamespace device(ns.device);
    QVERIFY(device.ok);
    Inside in(ns.dialog);
    QVERIFY(in.ok);
    QCOMPARE(DirectedBroadcasts(),
             (QStringList{QStringLiteral("10.77.1.255"), QStringLiteral("10.77.2.255")}));
    config::CConfigData cfg;
    config::PortEntry* e = cfg.CreatePortEntry(config::LanboxPort);
    e->target_address = "lanbox-3";
    LanboxDialog d(e, nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(d.search()->probes_sent(), 3, 10000);
    // The device hears the limited broadcast and the directed one of its
    // link; both answers name the same address, which is listed once.
    QTRY_COMPARE_WITH_TIMEOUT(device.Probes(), 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(d.address()->findText(QStringLiteral("10.77.1.2")) >= 0, 10000);
    QTest::qWait(200);
    QCOMPARE(d.address()->count(), 1);
    QCOMPARE(d.address()->currentText(), QStringLiteral("lanbox-3"));
  }

  void onlyLoopbackRefusesTheBroadcast() {
    Namespaces ns;
    QVERIFY(ns.ok);
    Inside in(ns.bare);
    QVERIFY(in.ok);
    DeviceSearch search(nullptr, 8513);
    QCOMPARE(search.probes_sent(), 0);
    QCOMPARE(search.last_error(), ENETUNREACH);
    QVERIFY(DirectedBroadcasts().isEmpty());
  }
};

PORTDESK_SUITE(DeviceSearchTest);
#include "device_search_test.moc"
