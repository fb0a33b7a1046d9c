// The programs and documents the sheet opens: the installer's repair, the
// overview program, the help page and the event viewer window.
#pragma once

class QWidget;

namespace portvane::portdesk {

// Repairs the installation: `pkexec portvane-setup /Install` when pkexec can
// ask for the rights here (it needs the system's D-Bus and polkit),
// otherwise a message with the command to run as root.
void StartSetupRepair(QWidget* parent);
// Starts the overview program Portlens (through pkexec when elevated and
// pkexec can be used); a message while it is not installed.
void StartPortlens(QWidget* parent, bool elevated);
// Opens the help page in the user's browser; beeps when there is none.
void OpenHelp(QWidget* parent);
// A window with the drivers' event log (portvane-events).
void OpenEventViewer(QWidget* parent);

// True when pkexec is installed and the system bus it talks to runs.
bool PkexecUsable();

}  // namespace portvane::portdesk
