/*
 * Checks a device's ports and credentials over the network and reduces whatever happens to one
 * outcome, which other functions turn into box texts. RunCredentialTest resolves the address,
 * probes the data port and calls OverCommandLink at most twice: first with TLS, then plain if the
 * first call asks for a retry. A reply goes through Judge, while earlier failures return directly
 * as a message, socket error or library error. A progress outcome gathers the counters and the
 * reply along the way and is merged into the result at the end.
 */
#include "apps/common/credential_test.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <memory>

#include "apps/common/host_address.h"
#include "apps/common/internal/socket_wait.h"
#include "apps/common/strings.h"
#include "lanbox/protocol.h"
#include "tls/tessel.h"
#include "tls/tls_handshake.h"

namespace portvane::apps {

namespace {

constexpr int kWaitMs = 2000;
constexpr int kHandshakeSeconds = 2;
// Hard limits of the reply: one TLS record of at most 100 bytes opened into
// 80, or 80 plain bytes.
constexpr size_t kTlsReplyMax = 100;
constexpr size_t kPlainReplyMax = 80;
constexpr size_t kPasswordRecordMax = 100;
constexpr size_t kIdentityMaxBytes = 600;
constexpr int kRefusedRetryMs = 20;

CredentialOutcome Message(int id, BoxIcon icon, QStringList args = {}) {
  CredentialOutcome o;
  o.kind = CredentialOutcome::Kind::kMessage;
  o.message_id = id;
  o.icon = icon;
  o.args = std::move(args);
  return o;
}

CredentialOutcome SocketError(int error, const char* step) {
  CredentialOutcome o;
  o.kind = CredentialOutcome::Kind::kSocketError;
  o.error = error;
  o.step = QString::fromLatin1(step);
  o.icon = BoxIcon::kError;
  return o;
}

CredentialOutcome LibraryError(int32_t result, const char* step) {
  CredentialOutcome o;
  o.kind = CredentialOutcome::Kind::kLibraryError;
  o.error = result;
  o.step = QString::fromLatin1(step);
  o.icon = BoxIcon::kError;
  return o;
}

// ":" and the first up to four bytes as " %02x", "..." when there were more.
QString ReplyDetail(const QByteArray& reply) {
  if (reply.isEmpty()) return QString();
  // The five bytes 50 41 53 53 57 come out as ": 50 41 53 53...", and exactly four bytes get no
  // dots.
  QString d = QStringLiteral(":");
  for (int i = 0; i < std::min<int>(4, static_cast<int>(reply.size())); ++i)
    d += QStringLiteral(" %1").arg(static_cast<uint8_t>(reply[i]), 2, 16, QLatin1Char('0'));
  if (reply.size() > 4) d += QStringLiteral("...");
  return d;
}

// The order of the tests matters: a status image that came over TLS with the box off gives 448
// even when the data port refused, so 665 appears only once that mismatch is ruled out. The size
// is compared before reply[0] is read, so an empty reply is never indexed; it ends as 660 with a
// count of 0.
CredentialOutcome Judge(const CredentialInput& in, bool used_tls, bool data_accepted,
                        uint16_t command_port, const QByteArray& reply) {
  if (reply.size() == static_cast<qsizetype>(lanbox::kImageSize) && reply[0] == 0) {
    if (used_tls && !in.tls) return Message(448, BoxIcon::kWarning);
    if (data_accepted) return Message(372, BoxIcon::kInformation);
    return Message(665, BoxIcon::kWarning,
                   {QString::number(command_port), QString::number(in.data_port)});
  }
  if (reply.startsWith(QByteArray(lanbox::kPasswordRequestPrefix.data(),
                                  static_cast<qsizetype>(lanbox::kPasswordRequestPrefix.size()))))
    return Message(in.password.isEmpty() ? 449 : 450, BoxIcon::kWarning);
  return Message(660, BoxIcon::kError, {QString::number(reply.size()), ReplyDetail(reply)});
}

// The password packet: at most 39 bytes and the zero byte.
QByteArray PasswordPacket(const QByteArray& password) {
  // The cut comes first and the zero last: a 45-byte password becomes 39 bytes and the zero, 40 in
  // all. An empty password becomes the single zero byte, so a packet is sent even then.
  QByteArray p = password.left(static_cast<qsizetype>(lanbox::kMaxPasswordLength));
  // A zero inside would end the password early on the device's side; the
  // packet ends where the device will read it end.
  const qsizetype zero = p.indexOf('\0');
  if (zero >= 0) p.truncate(zero);
  p.append('\0');
  return p;
}

// One connection to the command port, with or without TLS. Sets *retry when
// the test goes on with a new connection without TLS.
CredentialOutcome OverCommandLink(const CredentialInput& in, uint32_t address,
                                  uint16_t command_port, bool data_accepted, bool with_tls,
                                  bool* retry, CredentialOutcome* progress) {
  *retry = false;
  Socket s;
  int err = ConnectWithin(&s, address, command_port, kWaitMs);
  // The attempt without TLS follows right on the close of the TLS attempt.
  // A device that takes one client per port may not have let go of that
  // connection yet: within the connect limit, a refusal is asked again.
  if (!with_tls) {
    // This limit starts after the first refusal, not with the first connect. Each further
    // ConnectWithin stores its new socket in s, which closes the refused one, so the loop does not
    // pile up descriptors.
    const Deadline again(kWaitMs);
    while (err == ECONNREFUSED && again.Remaining() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRefusedRetryMs));
      err = ConnectWithin(&s, address, command_port, again.Remaining());
    }
  }
  if (err == ECONNREFUSED)
    return Message(in.data_port == lanbox::kDataPortBase ? 658 : 659, BoxIcon::kError);
  if (err == ETIMEDOUT)
    return Message(666, BoxIcon::kError,
                   {QString::number(command_port), QString::number(in.data_port),
                    Tr(data_accepted ? 667 : 668)});
  if (err != 0) return SocketError(err, "");
  ++progress->command_connections;

  const QByteArray packet = PasswordPacket(in.password);
  TlsSession session;
  QByteArray pending;  // bytes that arrived behind the handshake
  if (with_tls) {
    QByteArray identity = in.identity.toUtf8().left(static_cast<qsizetype>(kIdentityMaxBytes));
    static constexpr uint8_t kNoKey[1] = {0};
    const auto* key = in.key.isEmpty() ? kNoKey : reinterpret_cast<const uint8_t*>(in.key.data());
    auto rest = std::make_unique<TlsHandshakeRest>();
    const int32_t r =
        TlsHandshake(s.fd(), &session, key, static_cast<size_t>(in.key.size()),
                     reinterpret_cast<const uint8_t*>(identity.constData()),
                     static_cast<size_t>(identity.size()), kHandshakeSeconds, rest.get());
    // With the box off, this result and the other failures below lead to the plain attempt; among
    // the failures only TESSEL_UNEXPECTED_MESSAGE ends the test in both settings.
    // RunCredentialTest drops the empty outcome returned with *retry, and leaving this function
    // closes s before the next connection is made.
    if (r == TESSEL_INVALID_MESSAGE) {
      if (in.tls) return Message(445, BoxIcon::kWarning);
      *retry = true;
      return {};
    }
    if (r == TESSEL_UNEXPECTED_MESSAGE) return Message(in.tls ? 447 : 448, BoxIcon::kWarning);
    if (r != TESSEL_OK) {
      if (in.tls) return LibraryError(r, "TlsHandshake");
      *retry = true;
      return {};
    }
    // Bytes already read along with the handshake cannot be received from the socket a second
    // time; without this copy the start of the reply would be lost. The min keeps the length
    // within the array.
    pending = QByteArray(reinterpret_cast<const char*>(rest->bytes),
                         static_cast<qsizetype>(std::min(rest->length, sizeof rest->bytes)));
    uint8_t record[kPasswordRecordMax];
    uint64_t length = 0, consumed = 0;
    const TesselResult e =
        tessel_encrypt(&session, record, sizeof record, &length,
                       reinterpret_cast<const uint8_t*>(packet.constData()),
                       static_cast<uint64_t>(packet.size()), &consumed);
    if (e != TESSEL_OK) return LibraryError(e, "tessel_encrypt");
    if (int se = SendAll(s.fd(), record, static_cast<size_t>(length)); se != 0)
      return SocketError(se, "send()");
  } else {
    if (int se = SendAll(s.fd(), reinterpret_cast<const uint8_t*>(packet.constData()),
                         static_cast<size_t>(packet.size()));
        se != 0)
      return SocketError(se, "send()");
  }

  // One reply within the limit.
  const Deadline deadline(kWaitMs);
  QByteArray reply;
  if (with_tls) {
    uint8_t buf[kTlsReplyMax];
    size_t have = std::min(static_cast<size_t>(pending.size()), sizeof buf);
    std::memcpy(buf, pending.constData(), have);
    // The record may come in pieces: receive until its header's length is
    // there, the buffer is full, or the peer closes.
    bool closed = false;
    // Bytes left over from the handshake may already be the whole reply; waiting for more would
    // then end in a time-out.
    if (have == 0) {
      if (int we = WaitReadable(s.fd(), deadline.Remaining()); we != 0)
        return SocketError(we, "select()");
    }
    for (;;) {
      // Bytes 3 and 4 of a TLS record header hold the body length, high byte first. With 00 and 2F
      // there, want is the header size plus 47; with 01 and 00 it would be the header size plus
      // 256 and is capped at 100. Until the header is complete, want is the whole buffer.
      const size_t want = have >= kTesselRecordHeaderSize
                              ? std::min(sizeof buf, kTesselRecordHeaderSize +
                                                         (size_t{buf[3]} << 8 | buf[4]))
                              : sizeof buf;
      if (have >= want || closed) break;
      const int re = ReceiveSome(s.fd(), buf + have, want - have, &have, &closed);
      // Running out of time in this loop is not reported as a socket error: the loop ends, and any
      // bytes at hand go to tessel_decrypt, whose result decides.
      if (re == EAGAIN) {
        if (deadline.Remaining() <= 0) break;
        if (WaitReadable(s.fd(), deadline.Remaining()) != 0) break;
        continue;
      }
      if (re != 0) return SocketError(re, "recv()");
    }
    // A peer that closes without sending a byte leaves the reply empty, which Judge reports as 660
    // with a count of 0.
    if (have > 0) {
      uint8_t plain[kPlainReplyMax];
      uint64_t out_length = 0, consumed = 0;
      const TesselResult d =
          tessel_decrypt(&session, plain, sizeof plain, &out_length, buf, have, &consumed);
      if (d != TESSEL_OK) return LibraryError(d, "tessel_decrypt");
      reply = QByteArray(reinterpret_cast<const char*>(plain), static_cast<qsizetype>(out_length));
    }
  } else {
    if (int we = WaitReadable(s.fd(), deadline.Remaining()); we != 0)
      return SocketError(we, "select()");
    uint8_t buf[kPlainReplyMax];
    size_t have = 0;
    bool closed = false;
    const int re = ReceiveSome(s.fd(), buf, sizeof buf, &have, &closed);
    if (re != 0 && re != EAGAIN) return SocketError(re, "recv()");
    reply = QByteArray(reinterpret_cast<const char*>(buf), static_cast<qsizetype>(have));
  }
  // Set only once the reply has been taken in, so an outcome that ends earlier reports used_tls as
  // false even when the handshake succeeded.
  progress->reply = reply;
  progress->used_tls = with_tls;
  return Judge(in, with_tls, data_accepted, command_port, reply);
}

}  // namespace

CredentialOutcome RunCredentialTest(const CredentialInput& in) {
  if (in.tls && in.identity.isEmpty()) return Message(446, BoxIcon::kWarning);
  uint32_t address = 0;
  if (!ResolveHostAddress(in.address, &address))
    return Message(656, BoxIcon::kWarning, {in.address});

  CredentialOutcome progress;
  {
    // The block closes the probe before the command port is tried, so the test never holds two
    // connections to the device at once.
    Socket probe;
    const int err = ConnectWithin(&probe, address, in.data_port, kWaitMs);
    // A refusal does not stop the test: the command port may still answer, and Judge needs the
    // remembered refusal to choose 665.
    if (err != 0 && err != ECONNREFUSED) return SocketError(err, "");
    progress.data_port_accepted = err == 0;
  }
  const auto command_port = static_cast<uint16_t>(in.data_port + lanbox::kCommandPortOffset);
  bool with_tls = true;
  // Runs at most twice: OverCommandLink sets retry only in the TLS attempt, and with_tls never
  // goes back to true.
  for (;;) {
    bool retry = false;
    CredentialOutcome o = OverCommandLink(in, address, command_port,
                                          progress.data_port_accepted, with_tls, &retry,
                                          &progress);
    if (retry && with_tls) {
      with_tls = false;
      continue;
    }
    o.command_connections = progress.command_connections;
    o.data_port_accepted = progress.data_port_accepted;
    if (o.reply.isEmpty()) o.reply = progress.reply;
    o.used_tls = progress.used_tls;
    return o;
  }
}

QString OutcomeCaption(const CredentialOutcome& o) {
  if (o.kind == CredentialOutcome::Kind::kMessage)
    return Tr(o.message_id == 656 ? 657 : 258);
  return o.step.isEmpty() ? Tr(258) : Tr(258) + QStringLiteral(": ") + o.step;
}

QString OutcomeText(const CredentialOutcome& o) {
  // There is no default case, so a compiler that checks enum switches can point out a Kind added
  // later; the return below covers values outside the enum.
  switch (o.kind) {
    case CredentialOutcome::Kind::kMessage: return FormatText(Tr(o.message_id), o.args);
    case CredentialOutcome::Kind::kSocketError: return SocketErrorText(o.error);
    case CredentialOutcome::Kind::kLibraryError: return TesselErrorText(o.error);
  }
  return QString();
}

namespace {

// One row of the table below. SocketErrorName takes the first row whose value matches, and two
// values may share a name: EPIPE is shown as WSAECONNRESET, just like ECONNRESET.
struct ErrnoName {
  int value;
  const char* name;
};

// The Windows Sockets name of each errno value a socket call can report.
constexpr ErrnoName kSocketErrors[] = {
    {EINTR, "WSAEINTR"},
    {EBADF, "WSAEBADF"},
    {EACCES, "WSAEACCES"},
    {EFAULT, "WSAEFAULT"},
    {EINVAL, "WSAEINVAL"},
    {EMFILE, "WSAEMFILE"},
    {EWOULDBLOCK, "WSAEWOULDBLOCK"},
    {EINPROGRESS, "WSAEINPROGRESS"},
    {EALREADY, "WSAEALREADY"},
    {ENOTSOCK, "WSAENOTSOCK"},
    {EDESTADDRREQ, "WSAEDESTADDRREQ"},
    {EMSGSIZE, "WSAEMSGSIZE"},
    {EPROTOTYPE, "WSAEPROTOTYPE"},
    {ENOPROTOOPT, "WSAENOPROTOOPT"},
    {EPROTONOSUPPORT, "WSAEPROTONOSUPPORT"},
    {EOPNOTSUPP, "WSAEOPNOTSUPP"},
    {EAFNOSUPPORT, "WSAEAFNOSUPPORT"},
    {EADDRINUSE, "WSAEADDRINUSE"},
    {EADDRNOTAVAIL, "WSAEADDRNOTAVAIL"},
    {ENETDOWN, "WSAENETDOWN"},
    {ENETUNREACH, "WSAENETUNREACH"},
    {ENETRESET, "WSAENETRESET"},
    {ECONNABORTED, "WSAECONNABORTED"},
    {ECONNRESET, "WSAECONNRESET"},
    {EPIPE, "WSAECONNRESET"},
    {ENOBUFS, "WSAENOBUFS"},
    {EISCONN, "WSAEISCONN"},
    {ENOTCONN, "WSAENOTCONN"},
    {ESHUTDOWN, "WSAESHUTDOWN"},
    {ETIMEDOUT, "WSAETIMEDOUT"},
    {ECONNREFUSED, "WSAECONNREFUSED"},
    {EHOSTDOWN, "WSAEHOSTDOWN"},
    {EHOSTUNREACH, "WSAEHOSTUNREACH"},
};

struct ResultName {
  int32_t value;
  const char* name;
};

// A code without a row here has no name, and TesselErrorText then calls it unknown, so a new
// library code needs its own row.
constexpr ResultName kTesselResults[] = {
    {TESSEL_OK, "TESSEL_OK"},
    {TESSEL_INCOMPLETE_MESSAGE, "TESSEL_INCOMPLETE_MESSAGE"},
    {TESSEL_UNSPECIFIED_ERROR, "TESSEL_UNSPECIFIED_ERROR"},
    {TESSEL_BUFFER_TOO_SMALL, "TESSEL_BUFFER_TOO_SMALL"},
    {TESSEL_INVALID_PARAMETER, "TESSEL_INVALID_PARAMETER"},
    {TESSEL_INVALID_CONFIGURATION, "TESSEL_INVALID_CONFIGURATION"},
    {TESSEL_INVALID_MESSAGE, "TESSEL_INVALID_MESSAGE"},
    {TESSEL_UNEXPECTED_MESSAGE, "TESSEL_UNEXPECTED_MESSAGE"},
    {TESSEL_BAD_ENCRYPTION, "TESSEL_BAD_ENCRYPTION"},
    {TESSEL_NOT_IMPLEMENTED, "TESSEL_NOT_IMPLEMENTED"},
    {TESSEL_TIMEOUT, "TESSEL_TIMEOUT"},
};

}  // namespace

QString SocketErrorName(int errno_value) {
  for (const ErrnoName& e : kSocketErrors)
    if (e.value == errno_value) return QString::fromLatin1(e.name);
  return QString();
}

QString SocketErrorText(int errno_value) {
  const QString name = SocketErrorName(errno_value);
  if (name.isEmpty())
    return Tr(kSystemErrorText).arg(QString::number(static_cast<unsigned>(errno_value), 16));
  char buf[256] = {};
  // The GNU strerror_r answers a pointer that may or may not be buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  // The system's text comes in the encoding of the locale, unlike the plain ASCII names of the
  // table, hence the different conversion.
  return name + QLatin1Char(' ') + QString::fromLocal8Bit(text);
}

QString TesselResultName(int32_t result) {
  for (const ResultName& r : kTesselResults)
    if (r.value == result) return QString::fromLatin1(r.name);
  return QString();
}

QString TesselErrorText(int32_t result) {
  const QString name = TesselResultName(result);
  if (name.isEmpty()) return QStringLiteral("Unknown Tessel error %1").arg(result);
  // Each arg call replaces the lowest-numbered marker left, so the code must be filled in before
  // the name.
  return QStringLiteral("Error %1: %2").arg(result).arg(name);
}

}  // namespace portvane::apps
