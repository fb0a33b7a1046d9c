// The string table of the Qt programs: every text of their user interface,
// in German, keyed by its identifier (string, dialog, control or menu
// number). Tr() answers the text in the language of the installed
// translator; without one, the German text.
//
// Texts that carry no identifier of their own (the sheet's buttons, units,
// our own messages) have keys from kOwnTexts up.
#pragma once

#include <QString>
#include <QStringList>

namespace portvane::apps {

// The translation context of every text of the table.
inline constexpr char kTextContext[] = "portvane";

// Keys of texts without an identifier of their own.
enum OwnText : int {
  kOwnTexts = 20000,
  kButtonOk = kOwnTexts,
  kButtonCancel,
  kButtonApply,
  kButtonHelp,
  kMenuDelete,    // menu 116
  kMenuRenumber,  // menu 116
  kMenuSettings,  // menu 116
  kUnitMs,
  kUnitS,
  kDebugMask,
  kSetupCommand,       // %1: the command to run as root
  kPortlensMissing,
  kImportFailed,       // %1: the file
  kIniDamaged,         // %1: the file
  kEventViewerTitle,
  kEventViewerFailed,  // %1: the program
  kFileProperties,     // %1: the file
  kFileDetails,        // %1 path, %2 size, %3 modified, %4 version line
  kProfileNone,
  kInfoTool,
  kInfoLanbox,
  kInfoModem,
  kListenEnabledShort,
  kSystemErrorText,    // "Error 0x%1" when the system has no text
  kGroupLinkFailures,  // the group of list 1110
  kBaudSet1,
  kBaudSet2,
  kBaudUnknown,
  kGroupTarget,
  kGroupCredentials,
  kGroupSerial,
  kGroupStatusSim,
  kGroupCustomAti,
  kOwnTextsEnd,
};

// Steerling's texts without an identifier of their own (menus and
// commands use their command numbers).
enum SteerlingText : int {
  kSteerlingTexts = 40000,
  kSteerDocTemplate = kSteerlingTexts,
  kSteerUntitled,
  kSteerTitle,
  kSteerMenuFile,
  kSteerMenuEdit,
  kSteerMenuPorts,
  kSteerMenuHelp,
  kSteerFileNew,
  kSteerFileOpen,
  kSteerFileSave,
  kSteerFileExit,
  kSteerHelpWhatsThis,
  kSteerHelpAbout,
  kSteerAbout,
  kSteerColPort,
  kSteerColAssigned,
  kSteerColTls,
  kSteerColSysPw,
  kSteerYes,
  kSteerComName,
  kSteerTreeRoot,
  kSteerTreeFree,
  kSteerTreeFixed,
  kSteerTipNone,
  kSteerTipExpired,
  kSteerTipUnlimited,
  kSteerTipOnce,
  kSteerTipToday,
  kSteerTipFixed,
  kSteerSocketInit,
  kSteerBadFormat,
  kSteerCannotOpen,
  kSteerTooLarge,
  kSteerSkipped,
  kSteerCannotSave,
  kSteerSaveQuestion,
  kSteerNotInList,
  kSteerRemoveFree,
  kSteerOpenFailed,
  kSteerOpenOk,
  kSteerDamaged,
  kSteerScanning,
  kSteerWriteFailed,
  kSteerHost,
  kSteerPort,
  kSteerTls,
  kSteerIdentity,
  kSteerKey,
  kSteerHex,
  kSteerText,
  kSteerPassword,
  kSteerDescription,
  kSteerTest,
  kSteerShowHidden,
  kSteerHilite,
  kSteerFrom,
  kSteerTo,
  kSteerConnectCom,
  kSteerConnectMode,
  kSteerModeUnlimited,
  kSteerModeOnce,
  kSteerModeToday,
  kSteerHelpTree,
  kSteerHelpList,
  kSteerlingTextsEnd,
};

// The text of id in the current language; an empty string for an unknown
// id.
QString Tr(int id);
// The German text of id, whatever translator is installed.
QString German(int id);
// True when the table holds id.
bool HasText(int id);
// The context help of a control (F1, "What's This?"), keyed by the control's
// identifier; empty when there is none.
QString HelpText(int control);
QString GermanHelpText(int control);

// Fills the "%d", "%ld" and "%s" placeholders of a table text in order.
QString FormatText(QString text, const QStringList& args);

// Every key of the table, for checks that each has its translation.
QList<int> TextIds();
QList<int> HelpIds();

// "de" or "en" from LC_ALL, LC_MESSAGES and LANG, in that order: German
// when the first set one starts with "de", English otherwise.
QString LanguageFromEnvironment();
// Installs the language into the application: for "en" the English
// translation of the table, for "de" Qt's own German texts (standard
// buttons, file dialogs) when they are installed. Returns false when the
// English translation cannot be loaded.
bool InstallLanguage(const QString& lang);
// Removes what InstallLanguage installed: the German table again.
void RemoveLanguage();
// "de" or "en": the language InstallLanguage put in place ("de" before).
QString CurrentLanguage();

}  // namespace portvane::apps
