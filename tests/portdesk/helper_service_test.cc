// The apply against the real helper service and the real driver daemons,
// run by the service layer's built-in backend: "OK" on an added port
// closes the sheet once the helper has brought the drivers up to date.
#include <signal.h>
#include <sys/wait.h>

#include <QPushButton>
#include <QTest>

#include <chrono>
#include <memory>
#include <thread>

#include "apps/portdesk/inventory_page.h"
#include "apps/portdesk/port_dialog.h"
#include "apps/portdesk/sheet.h"
#include "config/helper_state.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "tests/portdesk/portdesk_fixture.h"
#include "tests/portdesk/test_registry.h"

using namespace portvane;
using namespace portvane::config;
using namespace portvane::portdesk;
using namespace portvane::portdesk::test;

class HelperServiceTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env_;

  static bool Alive(pid_t pid) { return kill(pid, 0) == 0; }
  static void StopByPid(const char* service) {
    svc::ServiceStatus st;
    if (svc::QueryService(service, &st) != ERROR_SUCCESS || st.pid <= 0) return;
    const pid_t pid = st.pid;
    kill(pid, SIGTERM);
    for (int i = 0; i < 1000 && Alive(pid); ++i) {
      waitpid(pid, nullptr, WNOHANG);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Alive(pid)) kill(pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
  }

 private slots:
  void init() {
    env_ = std::make_unique<TestEnv>(/*services=*/false);
    for (auto [name, binary] : {std::pair{"Vanelink", PORTVANE_VANELINK_BINARY},
                                std::pair{"Vanedial", PORTVANE_VANEDIAL_BINARY}}) {
      svc::ServiceConfig c;
      c.type = svc::SERVICE_KERNEL_DRIVER;
      c.image_path = std::string("\"") + binary + "\" --loopback-device";
      QCOMPARE(svc::CreateService(name, c), ERROR_SUCCESS);
    }
    svc::ServiceConfig aux;
    aux.image_path = std::string("\"") + PORTDESK_HELPER_BINARY + "\"";
    QCOMPARE(svc::CreateService(kHelperServiceName, aux), ERROR_SUCCESS);
    svc::ServiceStatus st;
    QCOMPARE(svc::StartService(kHelperServiceName, &st), ERROR_SUCCESS);
  }
  void cleanup() {
    // The helper first, so that it starts nothing meanwhile; then the drivers.
    StopByPid(kHelperServiceName);
    StopByPid("Vanelink");
    StopByPid("Vanedial");
    env_.reset();
  }

  void okAfterAddingClosesOnceTheHelperIsDone() {
    CConfigData cfg;
    bool unreadable = false;
    Sheet sheet(&cfg, LoadConfiguration(&cfg, &unreadable));
    sheet.show();
    RunPortDialog() = [](QWidget*, PortEntry* e) {
      e->target_address = "127.0.0.1";
      e->description = "through the helper";
      return true;
    };
    QTest::mouseClick(sheet.inventory()->button(1025), Qt::LeftButton);
    QTest::mouseClick(sheet.ok_button(), Qt::LeftButton);
    QVERIFY2(env_->messages.isEmpty(),
             env_->messages.isEmpty() ? "" : qPrintable(env_->messages[0].text));
    QTRY_VERIFY_WITH_TIMEOUT(!sheet.isVisible(), 60000);
    QCOMPARE(sheet.result(), int(QDialog::Accepted));
    // The helper wrote the port for the driver and started it.
    reg::Key port;
    QCOMPARE(reg::Key::LocalMachine().Open(ParametersKeyPath(kLanboxDriver) + "\\Vanelink0", &port),
             ERROR_SUCCESS);
    std::string description;
    QCOMPARE(port.QueryString("Description", &description), ERROR_SUCCESS);
    QCOMPARE(description, std::string("through the helper"));
    svc::ServiceStatus st;
    QCOMPARE(svc::QueryService("Vanelink", &st), ERROR_SUCCESS);
    QCOMPARE(st.state, svc::SERVICE_RUNNING);
  }

  void applyKeepsTheSheetOpenUntilTheHelperIsIdle() {
    CConfigData cfg;
    bool unreadable = false;
    Sheet sheet(&cfg, LoadConfiguration(&cfg, &unreadable));
    sheet.show();
    RunPortDialog() = [](QWidget*, PortEntry*) { return true; };
    QTest::mouseClick(sheet.inventory()->button(1026), Qt::LeftButton);
    QTest::mouseClick(sheet.apply_button(), Qt::LeftButton);
    QVERIFY(env_->messages.isEmpty());
    QCOMPARE(sheet.change_mask(), 0);
    // The helper starts the modem driver with the new port; the sheet
    // follows the helper back to idle and stays open ("Übernehmen").
    QTRY_VERIFY_WITH_TIMEOUT(
        [] {
          svc::ServiceStatus st;
          return svc::QueryService("Vanedial", &st) == ERROR_SUCCESS &&
                 st.state == svc::SERVICE_RUNNING;
        }(),
        60000);
    QTRY_VERIFY_WITH_TIMEOUT(
        sheet.helper_status().state == kHelperIdle && sheet.status_page() == nullptr, 60000);
    QVERIFY(sheet.isVisible());
    QVERIFY(env_->messages.isEmpty());
  }
};

PORTDESK_SUITE(HelperServiceTest);
#include "helper_service_test.moc"
