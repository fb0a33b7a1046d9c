// The three jobs of portvane-setup: installation (/Install), removal
// (/Uninstall) and withdrawal before a system upgrade (/1903).
//
// Installation, in this order:
//  1. "Software\Orvane\Lanbox" exists, owned by root and the group portvane
//     (created when missing), mode 02770: group members write the extended
//     per-port data, others have no access.
//  2. Volatile-key repair: the keys Services\Serenum and the COM-port class
//     key under Control\DeviceClasses are deleted when they are volatile.
//  3. The drivers: the daemons copied into the program folder (source tree
//     only), their services Vanelink and Vanedial created (kernel driver,
//     demand start; an existing service is left unchanged), both Parameters
//     keys created, both drivers registered as event sources whose message
//     file is portvane-events.
//  4. LoadFromRegistry, then the import of Weaveport.ini.
//  5. ConnectTimeout below 2000 ms with ExtendedTimeout above 2 s becomes
//     2000 ms.
//  6. The certificate (certificate.h); its thumbprint becomes
//     TlsCertThumbprint, and the modem driver's empty TlsCertificateFile,
//     TlsPrivateKeyFile and TlsTrustedCertificatesFile name its files.
//  7. SaveToRegistry, then Weaveport.ini written anew (root:portvane, 0660).
//  8. Both drivers stopped, then started. A driver with an open port is
//     neither stopped nor restarted: a restart is needed (SetupReboot 1),
//     and the helper service is asked to reload once it runs, which restarts
//     that driver when its ports have closed.
//  9. The helper service VaneweaveAux: stopped, copied (source tree only),
//     created (automatic start) or kept, started.
// 10. SetupReboot written in "Software\Orvane".
//
// Removal saves the registry's ports into Weaveport.ini first, deletes every
// port, stops and deletes the driver services and the helper service,
// deletes the event sources and setup's own copies of the programs (never a
// file of the installed package), and writes SetupReboot. Weaveport.ini,
// "Software\Orvane\Lanbox" and the certificate stay.
//
// Withdrawal deletes every port, stops the drivers and deletes their
// services; Weaveport.ini, the files, the event sources and the helper
// service stay, so that /Install afterwards restores the configuration.
#pragma once

#include "tools/setup/program_files.h"

namespace portvane::setup {

class Reporter;

// Exit codes of portvane-setup.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNotRoot = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStepsFailed = 3;  // every step ran; some failed (reported)
inline constexpr int kExitDriverRefused = 5;

int Install(const ProgramFiles& files, Reporter& reporter);
int Uninstall(const ProgramFiles& files, Reporter& reporter);
int Withdraw(const ProgramFiles& files, Reporter& reporter);

}  // namespace portvane::setup
