// The window on the offscreen platform: the list from a machine the test
// writes, every command's enabling rule, the confirmations and messages, the
// repair commands' effect, the dialogs, the about box and the window
// settings. Every page, dialog and message box is saved as a screenshot in
// the build folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <cstdlib>
#include <memory>

#include "apps/portlens/dialogs.h"
#include "apps/portlens/main_frame.h"
#include "platform/service.h"
#include "tests/portlens/portlens_fixture.h"
#include "tests/support/child_process.h"

namespace portvane::portlens {
namespace {

using testing::PortlensMachine;
using ::testing::ElementsAre;

// The system's font library keeps its cache until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

// Creates the one QApplication of the process on the first call and hands out the same object
// afterwards. argc and argv are static because QApplication keeps references to them for its whole
// life, so locals of the lambda would dangle.
QApplication& App() {
  static int argc = 1;
  static char arg0[] = "portlens_window_test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QSettings of the window live below the test's own folder.
    setenv("XDG_CONFIG_HOME", (testing::TestDir() + "/config").c_str(), 1);
    // Both variables have to be set before this line: the constructor picks the platform plugin
    // from the environment, and without "offscreen" it would look for a real display.
    auto* a = new QApplication(argc, argv);
    QApplication::setApplicationName("Portlens");
    return a;
  }();
  return *app;
}

// Renders the widget into a pixmap and saves it under the build's screenshot folder. The picture
// is not compared with anything; the one thing checked is that the file could be written.
void Screenshot(QWidget* w, const QString& name) {
  QDir().mkpath(PORTLENS_SCREENSHOT_DIR);
  const QString path = QString(PORTLENS_SCREENSHOT_DIR) + "/" + name + ".png";
  EXPECT_TRUE(w->grab().save(path)) << path.toStdString();
}

// Records what the window asks and tells, and answers as told.
struct RecordingPrompts : CPortlensPrompts {
  // These lists grow over the whole test and are not cleared between commands. An expected list
  // therefore names everything asked or told since the fixture was made, and an unchanged size
  // means that no further message came.
  QStringList confirms, infos, failures;
  bool answer = true;
  std::optional<LineParameters> edit;  // nullopt: the user cancels
  int abouts = 0;
  bool about_elevated = false;

  bool Confirm(QWidget*, const QString& t) override {
    confirms << t;
    return answer;
  }
  void Inform(QWidget*, const QString& t) override { infos << t; }
  void Fail(QWidget*, const QString& t) override { failures << t; }
  // On a cancel *p stays as the caller filled it, and the false result is all the window learns.
  // Otherwise the prepared parameters replace *p as a whole.
  bool EditParameters(QWidget*, const QString&, LineParameters* p) override {
    if (!edit) return false;
    *p = *edit;
    return true;
  }
  void About(QWidget*, bool elevated) override {
    ++abouts;
    about_elevated = elevated;
  }
};

// The machine most tests look at.
//   COM1  ttyS0 with a UART (a present real serial device)
//   COM5  a present Lanbox port, reserved, with default parameters
//   COM9  what a gone modem driver left: link, device map entry, node
//   COM12 reserved, nothing else
//   COM14 an unplugged node only, reserved
//   COM20 stale default parameters
class WindowTest : public ::testing::Test {
 protected:
  // Builds the machine before any window exists, so a test that calls Frame() finds these ports in
  // the list at once. App() comes first because widgets cannot be made without a QApplication.
  void SetUp() override {
    App();
    m_.PresentLanboxPort("Vanelink0", 5);
    // Leaves an unlocked Vanedial lock file and a link whose target in the run dir was never made.
    // The lock file also matters to COM14 below, whose node names the same service.
    m_.StaleModemPort("Vanedial3", 9);
    m_.AddNode({.instance = "VANEDIAL\\PNP0501\\Vanedial7", .service = "Vanedial", .port = "COM14",
                .friendly = "Virtual Serial Port (COM14)"});
    // Number n is bit (n - 1) % 8 of byte (n - 1) / 8. COM5 sets bit 4 of byte 0 (0x10), COM12 and
    // COM14 set bits 3 and 5 of byte 1 (0x28). Each call writes the whole 32-byte bitmap, so a
    // later Reserve replaces this set instead of adding to it. COM9 is left out on purpose of the
    // table above: used, but not reserved.
    m_.Reserve({5, 12, 14});
    m_.SetDefaults("COM5:", "9600,n,8,1");
    m_.SetDefaults("COM20:", "19200,e,7,1");
    m_.SysfsTty("ttyS0", 4, "serial8250");
  }

  // The window shares prompts_ with the test, so answers set after this call still take effect and
  // the recorded texts can be read while the window lives. The list is already filled on return;
  // later changes to m_ show up after a reload.
  std::unique_ptr<CMainFrame> Frame(bool elevated = true) {
    auto f = std::make_unique<CMainFrame>(m_.sources(), prompts_, elevated);
    f->show();
    return f;
  }
  // Looks the row up afresh on each call, since rows move when a port is added or removed. Gives
  // -1 for a port that is not listed, which tests use to check that a row is gone.
  static int RowOf(CMainFrame& f, int number) {
    for (int i = 0; i < f.document()->rowCount(); ++i)
      if (f.document()->rowAt(i)->number == number) return i;
    return -1;
  }
  static QStringList Ports(CMainFrame& f) {
    QStringList out;
    for (const PortRow& r : f.document()->rows()) out << QString::fromStdString(r.name);
    return out;
  }
  // A missing row gives a text of its own. With an empty string instead, a check for an empty cell
  // would also pass when the whole row had vanished.
  static QString Cell(CMainFrame& f, int number, int column) {
    const int row = RowOf(f, number);
    if (row < 0) return "<no row>";
    return f.document()->index(row, column).data().toString();
  }
  static bool Enabled(CMainFrame& f, CMainFrame::Command c) { return f.action(c)->isEnabled(); }

  PortlensMachine m_;
  std::shared_ptr<RecordingPrompts> prompts_ = std::make_shared<RecordingPrompts>();
};

TEST_F(WindowTest, ListShowsTheScan) {
  auto f = Frame();
  EXPECT_EQ(f->windowTitle(), "Portlens");
  // Rows are in order of port number, not of text: sorted as strings, COM12, COM14 and COM20 would
  // come before COM5. COM12 and COM20 show that a reservation or default parameters alone are
  // enough for a row.
  EXPECT_THAT(Ports(*f), ElementsAre("COM1", "COM5", "COM9", "COM12", "COM14", "COM20"));
  QStringList headers;
  for (int c = 0; c < f->document()->columnCount(); ++c)
    headers << f->document()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
  // The header texts joined with "|" must give kColumnHeaders exactly, so a column that is
  // renamed, added or moved has to change in both places. The column numbers used with Cell()
  // depend on the same order.
  EXPECT_EQ(headers.join("|").toStdString(), kColumnHeaders);
  EXPECT_EQ(Cell(*f, 5, 1), "\\Device\\Vanelink0");
  EXPECT_EQ(Cell(*f, 5, 5), "reserved");
  EXPECT_EQ(Cell(*f, 5, 6), "present");
  // The node of COM9 is in the registry just like that of COM5. What differs is the driver: nobody
  // holds the Vanedial lock, and the device its link points to does not exist.
  EXPECT_EQ(Cell(*f, 9, 6), "unplugged");
  EXPECT_EQ(Cell(*f, 1, 7), "serial8250");
  // The friendly name is the row's tip.
  EXPECT_EQ(f->document()->index(RowOf(*f, 5), 3).data(Qt::ToolTipRole).toString(),
            "Lanbox Port (COM5)");
  // The last column fills the rest of the list, and shows its texts whole.
  int sum = 0;
  // The sum runs over all columns including the last. If that one were not stretched, a strip of
  // empty viewport could remain at the right and the sum would fall short.
  for (int c = 0; c < kColumnCount; ++c) sum += f->view()->columnWidth(c);
  EXPECT_GE(sum, f->view()->viewport()->width());
  EXPECT_GE(f->view()->columnWidth(kColumnCount - 1),
            f->view()->horizontalHeader()->sectionSizeHint(kColumnCount - 1));
  f->selectPorts({5});
  Screenshot(f.get(), "portlens_main_window");
}

TEST_F(WindowTest, MenusToolBarAndKeys) {
  auto f = Frame();
  QStringList menus;
  for (QAction* a : f->menuBar()->actions()) menus << a->text();
  EXPECT_THAT(menus.join(",").toStdString(), "&File,&Edit,&COM Ports,&Options,&Help");
  // Lists one menu's items in order with their mnemonics, leaving separators out. Separators can
  // thus be moved in the menu bar without touching the expected strings.
  auto items = [&](int menu) {
    QStringList out;
    for (QAction* a : f->menuBar()->actions()[menu]->menu()->actions())
      if (!a->isSeparator()) out << a->text();
    return out.join(",").toStdString();
  };
  EXPECT_EQ(items(0), "&Reload,E&xit");
  EXPECT_EQ(items(1), "Se&lect All,&Copy");
  EXPECT_EQ(items(2), "&Open COM Port,&Edit Parameters,&Clear Parameters,&Delete Port,"
                      "Adjust &Reservation Flag");
  EXPECT_EQ(items(3), "Scan by &Interface,Reload &Automatically,&Toolbar,&Status Bar");
  EXPECT_EQ(items(4), "&About Portlens");
  QStringList context;
  // Separators are not skipped here, nor for the tool bar below. One would add an empty text and
  // show up as two commas in a row, so the expected strings also say that there are none.
  for (QAction* a : f->contextMenu()->actions()) context << a->text();
  EXPECT_EQ(context.join(",").toStdString(),
            "&Copy,&Open COM Port,&Edit Parameters,&Clear Parameters,&Delete Port,"
            "Adjust &Reservation Flag");
  // The tool bar is found by its object name, not its title, so the window has to keep the name
  // "Toolbar" for this lookup.
  QToolBar* bar = f->findChild<QToolBar*>("Toolbar");
  ASSERT_TRUE(bar);
  QStringList tools;
  for (QAction* a : bar->actions()) tools << a->toolTip();
  EXPECT_EQ(tools.join(",").toStdString(),
            "Reload,Select All,Copy,Open COM Port,Edit Parameters,Clear Parameters,Delete Port,"
            "Adjust Reservation Flag,Reload Spooler,Reload Automatically,Scan by Interface,"
            "About Portlens");
  // An empty key list means that the command must have no shortcut at all. The lists are compared
  // in order, so Ctrl+C has to stay ahead of Ctrl+Insert as the primary key that menus display.
  struct Key {
    CMainFrame::Command command;
    QList<QKeySequence> keys;
    const char* tip;
  } keys[] = {
      {CMainFrame::kReload, {Qt::Key_F5}, "Perform a new scan for COM ports on this computer"},
      {CMainFrame::kSelectAll, {Qt::CTRL | Qt::Key_A}, "Select the entire document"},
      {CMainFrame::kCopy,
       {Qt::CTRL | Qt::Key_C, Qt::CTRL | Qt::Key_Insert},
       "Copy the selection and put it on the Clipboard"},
      {CMainFrame::kOpenPort, {Qt::CTRL | Qt::Key_O}, "Try to open the COM port, then close it again"},
      {CMainFrame::kEditParameters, {Qt::CTRL | Qt::Key_E}, "Edit COM port default parameters"},
      {CMainFrame::kClearParameters, {}, "Remove unused default parameters from the registry"},
      {CMainFrame::kDeletePort, {Qt::Key_Delete},
       "Delete a (non-present) plug & play port from the device manager"},
      {CMainFrame::kAdjustReservation, {},
       "Adjust a ComDB entry (which port numbers are still available for new ports?)"},
      {CMainFrame::kReloadSpooler, {},
       "Restart the printer spooler service, to rebuild the list of printer ports"},
      {CMainFrame::kScanByInterface, {},
       "You can scan for device nodes either by setup class or by I/O interface"},
      {CMainFrame::kReloadAutomatically, {}, "You can have the port list reloaded every 5 seconds"},
      {CMainFrame::kHelp, {Qt::Key_F1}, ""},
  };
  for (const Key& k : keys) {
    EXPECT_EQ(f->action(k.command)->shortcuts(), k.keys) << k.tip;
    EXPECT_EQ(f->action(k.command)->statusTip().toStdString(), k.tip);
  }
  // A key reaches its command: Ctrl+A selects every row.
  QApplication::setActiveWindow(f.get());
  // Window shortcuts fire in the active window alone, so the key must not be sent before the
  // activation has gone through.
  ASSERT_TRUE(QTest::qWaitForWindowActive(f.get()));
  QTest::keyClick(f->view(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(f->view()->selectedRowNumbers().size(), f->document()->rowCount());
  // The tool bar's buttons carry the status-bar texts of their commands.
  for (QAction* a : bar->actions())
    EXPECT_EQ(bar->widgetForAction(a)->statusTip(), a->statusTip()) << a->toolTip().toStdString();
}

TEST_F(WindowTest, EveryCommandsEnablingRule) {
  auto f = Frame();
  using C = CMainFrame;
  // Open, edit and delete need exactly one selected row, while clear and adjust are enabled as
  // soon as one selected row qualifies. Clear wants parameters of a port not in use: COM20
  // qualifies, COM5 does not. Adjust wants a reservation that disagrees with the use: COM12 is
  // reserved but unused, COM9 used but unreserved. COM5 and COM14 are reserved and have a node,
  // and COM20 is neither reserved nor used, so those three have nothing to adjust.
  struct Case {
    const char* name;
    QList<int> ports;
    bool copy, open, edit, clear, del, adjust;
  } cases[] = {
      {"nothing selected", {}, false, false, false, false, false, false},
      {"present port", {5}, true, true, true, false, false, false},
      {"stale parameters", {20}, true, true, true, true, false, false},
      {"reserved only", {12}, true, true, true, false, false, true},
      {"gone driver's link and map entry", {9}, true, true, true, false, false, true},
      {"unplugged node only", {14}, true, true, true, false, true, false},
      {"two rows", {12, 20}, true, false, false, true, false, true},
      {"two rows, one deletable", {5, 14}, true, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the selection of the previous case. The enabled states are read right after it,
    // with no reload or event loop in between, so a change of selection has to update them by
    // itself.
    f->selectPorts(c.ports);
    EXPECT_EQ(Enabled(*f, C::kCopy), c.copy);
    EXPECT_EQ(Enabled(*f, C::kOpenPort), c.open);
    EXPECT_EQ(Enabled(*f, C::kEditParameters), c.edit);
    EXPECT_EQ(Enabled(*f, C::kClearParameters), c.clear);
    EXPECT_EQ(Enabled(*f, C::kDeletePort), c.del);
    EXPECT_EQ(Enabled(*f, C::kAdjustReservation), c.adjust);
    for (C::Command always : {C::kReload, C::kSelectAll, C::kReloadSpooler, C::kScanByInterface,
                              C::kReloadAutomatically, C::kHelp, C::kAbout})
      EXPECT_TRUE(Enabled(*f, always));
  }
  // A port with one present and one unplugged node can be deleted.
  m_.AddNode({.instance = "VANEDIAL\\PNP0501\\Vanedial8", .service = "Vanedial", .port = "COM5"});
  // The new node belongs to Vanedial, whose lock is free, while COM5's first node belongs to
  // Vanelink, whose lock the fixture holds. That gives the mixed count below, and one unplugged
  // node is enough to enable the delete.
  f->onReload();
  f->selectPorts({5});
  EXPECT_EQ(Cell(*f, 5, 6), "1 present, 1 unplugged");
  EXPECT_TRUE(Enabled(*f, C::kDeletePort));
}

TEST_F(WindowTest, CopyPutsTabSeparatedLinesOnTheClipboard) {
  auto f = Frame();
  f->selectPorts({5, 12});
  f->action(CMainFrame::kCopy)->trigger();
  const QString text = QGuiApplication::clipboard()->text();
  const QStringList lines = text.split('\n');
  ASSERT_EQ(lines.size(), 3);  // two lines and the end after the last line feed
  EXPECT_EQ(lines[2], "");
  // Five tabs put "reserved" into field 5, the same number as its column in the list. Empty fields
  // in the middle have to stay, or the values would slip into the wrong columns when pasted.
  EXPECT_EQ(lines[1], "COM12\t\t\t\t\treserved");
  const QStringList fields = lines[0].split('\t');
  // The list has eleven columns, but the last text of COM5 is in column 8, so nine fields remain
  // after trimming.
  EXPECT_EQ(fields.size(), 9);  // empty trailing fields are trimmed with their tabs
  EXPECT_EQ(fields[0], "COM5");
  EXPECT_EQ(fields[7], "Vanelink");
  EXPECT_EQ(fields[8], "Vanelink0");
  EXPECT_FALSE(lines[0].endsWith('\t'));
}

TEST_F(WindowTest, DeletePortAsksAndRemovesTheUnpluggedNode) {
  auto f = Frame(/*elevated=*/true);
  f->selectPorts({14});
  // The first run is refused. The node must still be there, and the selection too, because the
  // second run below starts without selecting COM14 again.
  prompts_->answer = false;
  f->action(CMainFrame::kDeletePort)->trigger();
  EXPECT_THAT(prompts_->confirms,
              ElementsAre("If you delete this port, you will have to re-install its drivers "
                          "before you can use it again."));
  EXPECT_EQ(Cell(*f, 14, 6), "unplugged");
  prompts_->answer = true;
  f->action(CMainFrame::kDeletePort)->trigger();
  EXPECT_TRUE(prompts_->failures.isEmpty());
  // Only the reservation is left of COM14.
  EXPECT_EQ(Cell(*f, 14, 6), "");
  // COM14 keeps its row because the delete removes the node and leaves the ComDB entry alone. No
  // reload is triggered here, so the command itself has to refresh the list.
  EXPECT_EQ(Cell(*f, 14, 5), "reserved");
}

// Missing rights change the question but do not block the command. The prompt's default answer is
// yes, so the delete is still tried, and the refusal reaches the user as a second message. This
// message gives the code in hex (0x5), unlike those of the other commands.
TEST_F(WindowTest, DeletePortWithoutElevationWarnsThenReportsTheFailure) {
  auto f = Frame(/*elevated=*/false);
  f->selectPorts({14});
  // What the registry answers a user without the rights, here as root.
  reg::testing::InjectFault("deletekey", "Vanedial7", ERROR_ACCESS_DENIED, -1);
  f->action(CMainFrame::kDeletePort)->trigger();
  reg::testing::ClearFaults();
  EXPECT_THAT(prompts_->confirms,
              ElementsAre("Portlens is apparently running without administrator's rights. Ports "
                          "cannot be deleted under these circumstances."));
  EXPECT_THAT(prompts_->failures,
              ElementsAre("Cannot delete device node.\nError code is 0x5: Access is denied."));
  EXPECT_EQ(Cell(*f, 14, 6), "unplugged");
}

TEST_F(WindowTest, ClearParametersRemovesOnlyStaleOnesAndReportsTheFirstFailure) {
  auto f = Frame();
  m_.SetDefaults("COM21:", "2400,n,8,1");
  f->onReload();
  // COM20 and COM21 are both stale and both names start with the COM2 given to the fault, yet a
  // single message is expected. COM5 is selected as well to show that a mixed selection skips
  // ports in use.
  f->selectPorts({5, 20, 21});
  reg::testing::InjectFault("deletevalue", "COM2", ERROR_ACCESS_DENIED, -1);
  f->action(CMainFrame::kClearParameters)->trigger();
  reg::testing::ClearFaults();
  EXPECT_THAT(prompts_->failures,
              ElementsAre("Cannot delete port parameters.\nError code is 5: Access is denied."));
  f->selectPorts({5, 20, 21});
  f->action(CMainFrame::kClearParameters)->trigger();
  // Still the one message from the first run, so the second run reported nothing. COM20 and COM21
  // then leave the list, as their parameters were all that was known of them.
  EXPECT_EQ(prompts_->failures.size(), 1);
  EXPECT_THAT(Ports(*f), ElementsAre("COM1", "COM5", "COM9", "COM12", "COM14"));
  EXPECT_EQ(Cell(*f, 5, 3), "9600,n,8,1");  // a port in use keeps its parameters
}

TEST_F(WindowTest, AdjustReservationReleasesAndClaims) {
  auto f = Frame();
  // One command works in both directions, decided for each port by its use: COM9 is in use without
  // a reservation and gets one, COM12 is reserved without any use and loses it.
  f->selectPorts({9, 12});
  f->action(CMainFrame::kAdjustReservation)->trigger();
  EXPECT_TRUE(prompts_->failures.isEmpty());
  EXPECT_EQ(RowOf(*f, 12), -1);  // known only to the database: gone
  EXPECT_EQ(Cell(*f, 9, 5), "reserved");
}

TEST_F(WindowTest, AdjustReservationReportsTheFirstFailure) {
  auto f = Frame();
  f->selectPorts({9, 12});
  // Both selected ports need a change, one to be set and one to be cleared, but the user gets one
  // message and not one for each port.
  reg::testing::InjectFault("setvalue", "COM Name Arbiter", ERROR_ACCESS_DENIED, -1);
  f->action(CMainFrame::kAdjustReservation)->trigger();
  reg::testing::ClearFaults();
  EXPECT_THAT(prompts_->failures,
              ElementsAre("Cannot adjust the reservation flag.\nError code is 5: Access is denied."));
}

TEST_F(WindowTest, EditParametersStoresTheDialogsResult) {
  auto f = Frame();
  f->selectPorts({5});
  prompts_->edit.reset();  // cancelled: nothing changes
  f->action(CMainFrame::kEditParameters)->trigger();
  EXPECT_EQ(Cell(*f, 5, 3), "9600,n,8,1");
  LineParameters p;
  ASSERT_TRUE(ParseLineParameters("38400,e,7,2", &p));
  prompts_->edit = p;
  f->selectPorts({5});
  f->action(CMainFrame::kEditParameters)->trigger();
  EXPECT_EQ(Cell(*f, 5, 3), "38400,e,7,2");
  // A refused write.
  reg::testing::InjectFault("setvalue", "COM5:", ERROR_ACCESS_DENIED, -1);
  f->selectPorts({5});
  // edit still holds the parameters from the step before, so the command gets past the dialog and
  // on to the write, even though the stored text would not change. A window that skipped equal
  // values would never meet the fault.
  f->action(CMainFrame::kEditParameters)->trigger();
  reg::testing::ClearFaults();
  EXPECT_THAT(prompts_->failures,
              ElementsAre("Cannot edit port data.\nError code is 5: Access is denied."));
  EXPECT_TRUE(prompts_->confirms.isEmpty());
}

TEST_F(WindowTest, OpenComPortTellsTheOutcome) {
  auto f = Frame();
  // The link of COM5 leads to the slave of a pty whose master the fixture keeps open, so there is
  // something to open. COM12 exists as a reservation only and has no device-dir entry, hence error
  // 2 below.
  f->selectPorts({5});
  f->action(CMainFrame::kOpenPort)->trigger();
  EXPECT_THAT(prompts_->infos,
              ElementsAre("COM port was successfully opened (and will now be closed again)."));
  f->selectPorts({12});
  f->action(CMainFrame::kOpenPort)->trigger();
  EXPECT_THAT(prompts_->failures,
              ElementsAre("Failed to open the COM port.\nError code is 2: The system cannot find "
                          "the file specified."));
}

TEST_F(WindowTest, ReloadKeepsTheSelectionUnlessAPortAppears) {
  auto f = Frame();
  f->selectPorts({5, 20});
  // COM12 goes away: its row is removed, the selection stays.
  m_.Reserve({5, 14});
  // Reserve() wrote a new bitmap without COM12, which takes away the last trace of that port. A
  // reload that just loses rows removes them in place.
  f->action(CMainFrame::kReload)->trigger();
  EXPECT_EQ(RowOf(*f, 12), -1);
  QList<int> selected;
  // Row numbers are turned into port numbers before the comparison because the removal shifts the
  // rows: COM20 was row 5 and is now row 4.
  for (int i : f->view()->selectedRowNumbers()) selected << f->document()->rowAt(i)->number;
  EXPECT_EQ(selected, (QList<int>{5, 20}));
  // A new port rebuilds the list.
  m_.SetDefaults("COM33:", "9600,n,8,1");
  f->action(CMainFrame::kReload)->trigger();
  EXPECT_NE(RowOf(*f, 33), -1);
  EXPECT_TRUE(f->view()->selectedRowNumbers().isEmpty());
}

TEST_F(WindowTest, ScanByInterfaceSwitchesTheNodeScan) {
  // Takes the lock on the file that SetUp left unlocked, so Vanedial counts as running in this
  // test. Together with the device made next, that lets COM30 show as "present".
  m_.HoldDriverLock("Vanedial");
  m_.MakeDevice("Vanedial9");
  m_.AddNode({.instance = "VANEDIAL\\PNP0501\\Vanedial9", .service = "Vanedial", .port = "COM30",
              .setup_class = false, .serenum = false});
  auto f = Frame();
  QAction* mode = f->action(CMainFrame::kScanByInterface);
  EXPECT_TRUE(mode->isCheckable());
  EXPECT_FALSE(mode->isChecked());
  // The node has no ClassGUID and no serenum entry, and COM30 has no link, map entry or
  // reservation either. Its interface key is the one way to find it, so the row tells which scan
  // was used.
  EXPECT_EQ(RowOf(*f, 30), -1);
  mode->trigger();
  EXPECT_TRUE(mode->isChecked());
  EXPECT_EQ(Cell(*f, 30, 6), "present");
  EXPECT_EQ(Cell(*f, 30, 7), "Vanedial");
  // The mode survives a rescan.
  f->action(CMainFrame::kReload)->trigger();
  EXPECT_EQ(Cell(*f, 30, 6), "present");
  // Triggering the action flips the mode back and rescans at once, so the row goes without a
  // separate reload.
  mode->trigger();
  EXPECT_EQ(RowOf(*f, 30), -1);
}

TEST_F(WindowTest, ReloadAutomatically) {
  auto f = Frame();
  QAction* automatic = f->action(CMainFrame::kReloadAutomatically);
  EXPECT_TRUE(automatic->isCheckable());
  EXPECT_FALSE(automatic->isChecked());
  // The timer runs even while the option is off; the option is checked in the tick. The test calls
  // onAutoTick() itself and so does not have to wait five seconds.
  EXPECT_TRUE(f->autoReloadTimer()->isActive());
  EXPECT_EQ(f->autoReloadTimer()->interval(), 5000);
  m_.SetDefaults("COM20:", "300,n,8,1");
  f->onAutoTick();  // option off: the tick does nothing
  EXPECT_EQ(Cell(*f, 20, 3), "19200,e,7,1");
  automatic->trigger();
  EXPECT_TRUE(automatic->isChecked());
  f->onAutoTick();
  EXPECT_EQ(Cell(*f, 20, 3), "300,n,8,1");
}

TEST_F(WindowTest, ReloadSpoolerReportsAMissingService) {
  setenv("PORTVANE_SERVICE_BACKEND", "builtin", 1);
  auto f = Frame();
  f->action(CMainFrame::kReloadSpooler)->trigger();
  EXPECT_THAT(prompts_->failures,
              ElementsAre("Cannot restart the Spooler service.\nError code is 1060: The specified "
                          "service does not exist as an installed service."));
  // A failed restart must not start the timer: there is no rebuilt printer list to wait for.
  EXPECT_FALSE(f->spoolerTimer()->isActive());
}

TEST_F(WindowTest, ReloadSpoolerRestartsItAndReloadsFromThenOn) {
  setenv("PORTVANE_SERVICE_BACKEND", "builtin", 1);
  svc::ServiceConfig config;
  config.image_path = PORTLENS_SPOOLER_STAND_IN;
  ASSERT_EQ(svc::CreateService("Spooler", config), ERROR_SUCCESS);
  struct StopAtEnd {
    ~StopAtEnd() { (void)svc::StopService("Spooler"); }
  } stop_at_end;
  auto f = Frame();
  f->action(CMainFrame::kReloadSpooler)->trigger();
  EXPECT_TRUE(prompts_->failures.isEmpty());
  svc::ServiceStatus st;
  ASSERT_EQ(svc::QueryService("Spooler", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, svc::SERVICE_RUNNING);
  EXPECT_TRUE(f->spoolerTimer()->isActive());
  EXPECT_EQ(f->spoolerTimer()->interval(), 4000);
}

TEST_F(WindowTest, WindowSettingsAreSavedAndRestored) {
  {
    auto f = Frame();
    f->resize(900, 377);
    f->view()->setColumnWidth(2, 321);
    // The window is closed here and destroyed at the end of the block, before the settings are
    // read, so the values below are what it left behind and not the state of a live window.
    f->close();
  }
  QSettings s("Orvane", "Portlens");
  EXPECT_EQ(s.value("Window/SizeX").toInt(), 900);
  EXPECT_EQ(s.value("Window/SizeY").toInt(), 377);
  EXPECT_EQ(s.value("Window/Column2").toInt(), 321);
  EXPECT_TRUE(s.contains("Window/Column9"));
  EXPECT_FALSE(s.contains("Window/Column10"));  // the last column is fitted, not saved
  EXPECT_TRUE(QFile::exists(QString::fromStdString(testing::TestDir()) + "/config/Orvane/Portlens.conf"));
  auto again = Frame();
  EXPECT_EQ(again->width(), 900);
  EXPECT_EQ(again->height(), 377);
  EXPECT_EQ(again->view()->columnWidth(2), 321);
}

TEST_F(WindowTest, ColumnsFitHeaderAndTextWithoutSettings) {
  auto f = Frame();
  QHeaderView* h = f->view()->horizontalHeader();
  // The loop stops before the last column, which is stretched to fill the list instead of being
  // fitted. The test relies on there being no saved widths, since a new window would restore those
  // in place of the fitted ones.
  for (int c = 0; c + 1 < kColumnCount; ++c) EXPECT_GE(f->view()->columnWidth(c), h->sectionSizeHint(c)) << c;
  // The longest port name fits its column.
  EXPECT_GE(f->view()->columnWidth(0), f->view()->fontMetrics().horizontalAdvance("COM20"));
}

TEST_F(WindowTest, AboutCommandShowsTheBox) {
  auto f = Frame(/*elevated=*/false);
  f->action(CMainFrame::kAbout)->trigger();
  EXPECT_EQ(prompts_->abouts, 1);
  EXPECT_FALSE(prompts_->about_elevated);
}

TEST(AboutBox, Texts) {
  App();
  CAboutDlg elevated(true);
  const QStringList t = elevated.texts();
  // The lines between the fourth and the last may vary in number, so the elevation line is looked
  // up from the end. MatchesRegex has to match the whole text, not a part of it.
  ASSERT_GE(t.size(), 5);
  EXPECT_THAT(t[0].toStdString(), ::testing::MatchesRegex("Portlens Version [0-9.]+ \\((32|64)-bit\\)"));
  EXPECT_EQ(t[1], "Overview of installed COM ports");
  EXPECT_THAT(t[2].toStdString(), ::testing::MatchesRegex("Windows Version: [0-9]+\\.[0-9]+ Workstation"));
  EXPECT_THAT(t[3].toStdString(), ::testing::HasSubstr("WMI"));
  EXPECT_EQ(t.back(), "Program is running with administrator's rights");
  elevated.show();
  Screenshot(&elevated, "portlens_about_elevated");
  CAboutDlg plain(false);
  EXPECT_FALSE(plain.texts().contains("Program is running with administrator's rights"));
  plain.show();
  Screenshot(&plain, "portlens_about");
}

TEST(ParametersDialog, EditsTheFourFieldsAndKeepsTheRest) {
  App();
  LineParameters p;
  // The fifth field has no control in the dialog. It has to travel from the constructor's argument
  // to parameters() untouched and come out again as the final ",x".
  ASSERT_TRUE(ParseLineParameters("9600,n,8,1,x", &p));
  CParametersDlg dlg("COM5", p);
  dlg.show();
  EXPECT_EQ(dlg.windowTitle(), "COM5 Properties");
  EXPECT_EQ(dlg.baudBox()->currentText(), "9600");
  Screenshot(&dlg, "portlens_parameters_dialog");
  // Selecting the old text first makes the typed digits replace it; otherwise they would be added
  // to "9600".
  dlg.baudBox()->lineEdit()->selectAll();
  QTest::keyClicks(dlg.baudBox()->lineEdit(), "57600");
  dlg.parityBox()->setCurrentIndex(dlg.parityBox()->findText("Even"));
  dlg.dataBitsBox()->setCurrentIndex(dlg.dataBitsBox()->findText("7"));
  dlg.stopBitsBox()->setCurrentIndex(dlg.stopBitsBox()->findText("2"));
  EXPECT_EQ(FormatLineParameters(dlg.parameters()), "57600,e,7,2,x");
}

TEST(MessageBoxes, EveryConfirmationAndMessage) {
  App();
  struct Box {
    const char* name;
    CPortlensPrompts::Box kind;
    const char* text;
  } boxes[] = {
      {"confirm_delete", CPortlensPrompts::Box::kConfirm,
       "If you delete this port, you will have to re-install its drivers before you can use it "
       "again."},
      {"confirm_delete_not_elevated", CPortlensPrompts::Box::kConfirm,
       "Portlens is apparently running without administrator's rights. Ports cannot be deleted "
       "under these circumstances."},
      {"open_success", CPortlensPrompts::Box::kInform,
       "COM port was successfully opened (and will now be closed again)."},
      {"open_failed", CPortlensPrompts::Box::kFail,
       "Failed to open the COM port.\nError code is 2: The system cannot find the file specified."},
      {"delete_failed", CPortlensPrompts::Box::kFail,
       "Cannot delete device node.\nError code is 0x5: Access is denied."},
  };
  for (const Box& b : boxes) {
    // The box is made without a parent, so the unique_ptr is its sole owner. It is shown with
    // show() and not exec(), which would wait for a click that never comes.
    std::unique_ptr<QMessageBox> box(CPortlensPrompts::MakeBox(b.kind, nullptr, b.text));
    EXPECT_EQ(box->text(), b.text);
    EXPECT_EQ(box->windowTitle(), "Portlens");
    if (b.kind == CPortlensPrompts::Box::kFail) {
      EXPECT_EQ(box->icon(), QMessageBox::Critical);
    }
    if (b.kind == CPortlensPrompts::Box::kConfirm) {
      EXPECT_EQ(box->standardButtons(), QMessageBox::Ok | QMessageBox::Cancel);
    }
    box->show();
    Screenshot(box.get(), QString("portlens_box_") + b.name);
  }
}

}  // namespace
}  // namespace portvane::portlens
