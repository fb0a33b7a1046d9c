/*
 * Shows version and build of three programs and the file details behind each. On the first
 * activation the page finds the two driver programs, runs each with --version and parses the first
 * output line, while its own line comes straight from VersionLine. All three lines pass through
 * ParseVersionLine, and the results land in rows_, which ShowProperties later reads when a version
 * link is clicked. Fields start as question marks and keep them where a query fails.
 */
#include "apps/portdesk/info_page.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "apps/common/strings.h"
#include "apps/portdesk/ui.h"
#include "config/port_entry.h"
#include "platform/service.h"
#include "platform/version.h"

namespace portvane::portdesk {

using apps::Tr;

// The line "vanedial 0.1.0 (x86_64, debug)" gives version "0.1.0" and detail "Linux / x86_64
// [debug]". On a mismatch out is not touched, so callers can keep what they show.
bool ParseVersionLine(const QString& line, ProgramVersion* out) {
  static const QRegularExpression re(
      QStringLiteral("^\\S+\\s+(\\S+)\\s+\\(([^,\\s]+),\\s*(debug|release)\\)\\s*$"));
  const QRegularExpressionMatch m = re.match(line.trimmed());
  if (!m.hasMatch()) return false;
  out->version = m.captured(1);
  out->detail = QStringLiteral("Linux / ") + m.captured(2);
  if (m.captured(3) == QLatin1String("debug")) out->detail += QStringLiteral("  [debug]");
  return true;
}

bool QueryProgramVersion(const QString& program, ProgramVersion* out) {
  if (program.isEmpty()) return false;
  QProcess p;
  // Program and argument are passed separately and no shell is involved, so a path with spaces
  // needs no quoting.
  p.start(program, {QStringLiteral("--version")});
  // This blocks the calling thread, for up to 3 s and 1 s more after the kill. The second wait
  // lets the killed process end before p is destroyed. A program that fails to start also comes
  // through here.
  if (!p.waitForFinished(3000)) {
    p.kill();
    p.waitForFinished(1000);
    return false;
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return false;
  return ParseVersionLine(QString::fromUtf8(p.readAllStandardOutput()).section('\n', 0, 0), out);
}

QString DriverProgram(int driver) {
  svc::ServiceConfig c;
  if (svc::ServiceControl::Machine().QueryConfig(config::DriverName(driver), &c) == ERROR_SUCCESS) {
    // The image path is a command line with possible arguments, so only its first word is tested
    // and returned. A missing service, an empty command or a file that is not executable falls
    // through to the search by name.
    const std::vector<std::string> args = svc::SplitCommandLine(
        c.expand_image_path ? svc::ExpandEnvironmentStrings(c.image_path) : c.image_path);
    if (!args.empty() && QFileInfo(QString::fromStdString(args[0])).isExecutable())
      return QString::fromStdString(args[0]);
  }
  return driver == config::kLanboxDriver
             ? FindProgram(QStringLiteral("vanelink"), QStringLiteral("lanbox"))
             : FindProgram(QStringLiteral("vanedial"), QStringLiteral("modem"));
}

InfoPage::InfoPage(QWidget* parent) : SheetPage(kMaskBit, parent) {
  setObjectName(QStringLiteral("page106"));
  auto* grid = new QGridLayout;
  const int names[] = {apps::kInfoTool, apps::kInfoLanbox, apps::kInfoModem};
  for (int r = 0; r < 3; ++r) {
    // Field numbers go in pairs per row: 1136 and 1137, then 1138 and 1139, then 1140 and 1141.
    Row& row = rows_[r];
    row.version = new QLabel(this);
    row.version->setObjectName(QStringLiteral("field%1").arg(1136 + 2 * r));
    row.version->setToolTip(Tr(327));
    row.version->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                         Qt::LinksAccessibleByKeyboard);
    row.detail = new QLabel(QStringLiteral("?"), this);
    row.detail->setObjectName(QStringLiteral("field%1").arg(1137 + 2 * r));
    SetHelp(row.version, 1136 + 2 * r);
    SetHelp(row.detail, 1137 + 2 * r);
    connect(row.version, &QLabel::linkActivated, this, [this, r] { ShowProperties(r); });
    SetVersionText(r, QStringLiteral("?.?"));
    grid->addWidget(new QLabel(Tr(names[r]), this), r, 0);
    grid->addWidget(row.version, r, 1);
    grid->addWidget(row.detail, r, 2);
  }
  grid->setColumnStretch(3, 1);
  grid->setHorizontalSpacing(18);
  grid->setVerticalSpacing(10);
  auto* lay = new QVBoxLayout(this);
  auto* heading = new QLabel(Tr(258), this);
  QFont f = heading->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.3);
  heading->setFont(f);
  lay->addWidget(heading);
  lay->addSpacing(8);
  lay->addLayout(grid);
  lay->addStretch(1);
}

// The label's own text is markup, so the bare version is kept in the "plainText" property, from
// which ShowProperties takes it back. Escaping keeps program output from being read as markup.
void InfoPage::SetVersionText(int r, const QString& text) {
  // A link, drawn in the visited colour once clicked.
  const QString colour = rows_[r].visited ? QStringLiteral("#800080") : QStringLiteral("#0000ee");
  rows_[r].version->setText(QStringLiteral("<a href=\"file\" style=\"color:%1\">%2</a>")
                                .arg(colour, text.toHtmlEscaped()));
  rows_[r].version->setProperty("plainText", text);
}

void InfoPage::Activate() {
  if (filled_) return;
  // Set before the queries, so a failed one is not repeated at the next activation. The two
  // programs run one after the other and hold up the page until both are done.
  filled_ = true;
  rows_[0].file = QCoreApplication::applicationFilePath();
  rows_[1].file = DriverProgram(config::kLanboxDriver);
  rows_[2].file = DriverProgram(config::kModemDriver);
  ProgramVersion own;
  rows_[0].line = QString::fromStdString(VersionLine("portdesk"));
  if (ParseVersionLine(rows_[0].line, &own)) {
    SetVersionText(0, own.version);
    rows_[0].detail->setText(own.detail);
  }
  for (int r = 1; r < 3; ++r) {
    ProgramVersion v;
    // A program that cannot be run leaves both fields as they are.
    if (!QueryProgramVersion(rows_[r].file, &v)) continue;
    SetVersionText(r, v.version);
    rows_[r].detail->setText(v.detail);
  }
}

void InfoPage::ShowProperties(int r) {
  Row& row = rows_[r];
  // The flag must be set before SetVersionText, which picks the colour from it; the text itself
  // stays the same.
  row.visited = true;
  SetVersionText(r, row.version->property("plainText").toString());
  const QFileInfo fi(row.file);
  MessageRequest m;
  m.caption = Tr(apps::kFileProperties).arg(fi.fileName().isEmpty() ? QStringLiteral("?")
                                                                     : fi.fileName());
  m.text = Tr(apps::kFileDetails)
               .arg(row.file.isEmpty() ? QStringLiteral("?") : row.file)
               .arg(fi.exists() ? QString::number(fi.size()) : QStringLiteral("?"))
               .arg(fi.exists() ? fi.lastModified().toString(Qt::ISODate) : QStringLiteral("?"))
               .arg(row.version->property("plainText").toString() + "  " + row.detail->text());
  m.icon = QMessageBox::Information;
  Hooks().message(this, m);
}

}  // namespace portvane::portdesk
