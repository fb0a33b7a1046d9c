// Reading a Lanbox's system name over TCP port 8003: the client sends the
// system password, the device answers with its configuration block (1024 or
// 2048 bytes) or asks for the password, and closes.
//
// ReadSystemName blocks for at most about 4 s (a 2 s connect, then receives
// until the device closes, 2100 bytes arrived or about 2 s passed) and may
// run on any thread; SystemNameTask (network_task.h) runs it off the GUI
// thread. The connection is always closed before it returns.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace portvane::apps {

struct SystemNameInput {
  // The address field as typed: a dotted IPv4 address or a host name.
  QString address;
  // The system password in 8-bit characters, without its zero; at most 39
  // bytes are sent, then the zero (an empty password sends one zero byte).
  QByteArray password;
  // The device's name port; 8003 unless a test moves it.
  uint16_t port = 8003;
};

struct SystemNameResult {
  enum class Status {
    kName,             // name holds the system name
    kUnresolved,       // message 656 with the address, caption 657, warning
    kConnectFailed,    // beep
    kUnexpectedReply,  // beep
    kPasswordRequest,  // beep, focus and select the password field
  };
  Status status = Status::kConnectFailed;
  // kName: the 32 bytes at offset 534 (exactly 1024 bytes arrived) or 1206
  // (2048 or more), up to the first zero, from 8-bit characters.
  QString name;
  // Bytes that arrived (at most 2100).
  int received = 0;
  // kConnectFailed: the errno value of the connect (ETIMEDOUT for a
  // time-out).
  int error = 0;
};

// Reads the name; never throws.
SystemNameResult ReadSystemName(const SystemNameInput& input);

// The name a reply holds: for exactly 1024 bytes the 32 bytes from offset
// 534, for 2048 or more those from 1206, cut at the first zero byte; false
// for any other size.
bool SystemNameFromReply(const QByteArray& reply, QString* name);

}  // namespace portvane::apps
