// What every Portdesk test needs: its own root, run dir and device dir, the
// driver services, the user-interface hooks answered by the test, a
// configuration fixture and a scripted helper service on the real socket.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apps/portdesk/sheet.h"
#include "apps/portdesk/ui.h"
#include "config/config_data.h"

namespace portvane::portdesk::test {

class TestEnv {
 public:
  // services: create the two driver services (stopped), as an installed
  // system has them.
  explicit TestEnv(bool services = true);
  ~TestEnv();
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  QString root() const { return dir_.path(); }

  // Every message box shown, oldest first; answered from answers in order,
  // else No (Yes/No boxes), Cancel (Yes/No/Cancel) or Ok.
  QList<MessageRequest> messages;
  QList<QMessageBox::StandardButton> answers;
  int beeps = 0;
  QStringList started;  // program and arguments, blank-separated
  QList<QUrl> opened;

  // Ids of the messages shown (0 for those without one).
  QList<int> MessageIds() const;

 private:
  QTemporaryDir dir_;
};

// Writes ports into the registry and Weaveport.ini as the helper service
// leaves them after a reload: make fills a freshly loaded configuration.
void WriteConfiguration(const std::function<void(config::CConfigData&)>& make);
config::PortEntry* AddPort(config::CConfigData& c, config::PortType type, int com);

// The sheet as the program opens it: the configuration of the registry and
// Weaveport.ini, with its start flags; shown.
Sheet* OpenSheet(std::unique_ptr<config::CConfigData>* cfg, std::unique_ptr<Sheet>* sheet);

// The helper's state values in Software\Orvane.
void SetHelperState(uint32_t state, uint32_t more_info = 0);

// A helper service on the real socket (run dir/VaneweaveAux) that answers
// every request with answer, or never answers with hang.
class FakeHelper {
 public:
  explicit FakeHelper(std::string answer, bool hang = false);
  ~FakeHelper();
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;
  int requests() const { return requests_; }
  std::string last_request() const;

 private:
  void Serve();
  std::string answer_;
  bool hang_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

// Where the screenshots go (the build folder).
QString ScreenshotDir();
void SaveScreenshot(QWidget* w, const QString& name);

}  // namespace portvane::portdesk::test
