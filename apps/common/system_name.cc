/*
 * Asks a device for its system name in one blocking exchange: resolve the address, connect, send
 * the password, gather the reply, then judge it. SystemNameFromReply decides from the reply's size
 * alone whether it holds a name and at which offset. A failure before the reply returns early with
 * its own status, and a reply without a name is sorted into a password request or an unexpected
 * reply.
 */
#include "apps/common/system_name.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "apps/common/host_address.h"
#include "apps/common/internal/socket_wait.h"
#include "apps/common/psk_key_text.h"
#include "lanbox/protocol.h"

namespace portvane::apps {

namespace {

constexpr int kWaitMs = 2000;
// Hard limit of the reply.
constexpr size_t kReplyMax = 2100;

}  // namespace

bool SystemNameFromReply(const QByteArray& reply, QString* name) {
  size_t offset = 0;
  if (reply.size() == static_cast<qsizetype>(lanbox::kSystemNameReplySmall))
    offset = lanbox::kSystemNameOffsetSmall;
  else if (reply.size() >= static_cast<qsizetype>(lanbox::kSystemNameReplyLarge))
    offset = lanbox::kSystemNameOffsetLarge;
  else
    return false;
  QByteArray field = reply.mid(static_cast<qsizetype>(offset),
                               static_cast<qsizetype>(lanbox::kSystemNameLength));
  const qsizetype zero = field.indexOf('\0');
  // A name that fills the whole field has no zero and is taken at full length.
  if (zero >= 0) field.truncate(zero);
  *name = FromEightBit(field);
  return true;
}

SystemNameResult ReadSystemName(const SystemNameInput& in) {
  SystemNameResult r;
  uint32_t address = 0;
  if (!ResolveHostAddress(in.address, &address)) {
    r.status = SystemNameResult::Status::kUnresolved;
    return r;
  }
  Socket s;
  if (int err = ConnectWithin(&s, address, in.port, kWaitMs); err != 0) {
    r.status = SystemNameResult::Status::kConnectFailed;
    r.error = err;
    return r;
  }
  QByteArray packet = in.password.left(static_cast<qsizetype>(lanbox::kMaxPasswordLength));
  // A zero inside the password ends it early: the bytes a, b, 0, c go out as a, b, 0. Cutting
  // before the append leaves exactly one zero in the packet, at its end.
  if (const qsizetype zero = packet.indexOf('\0'); zero >= 0) packet.truncate(zero);
  packet.append('\0');
  if (int err = SendAll(s.fd(), reinterpret_cast<const uint8_t*>(packet.constData()),
                        static_cast<size_t>(packet.size()));
      err != 0) {
    r.status = SystemNameResult::Status::kConnectFailed;
    r.error = err;
    return r;
  }
  // Until the device closes, the limit is reached, or about 2 s have passed
  // (no single wait longer than 2 s).
  static_assert(kReplyMax >= lanbox::kSystemNameReplyLarge);
  auto buf = std::make_unique<uint8_t[]>(kReplyMax);
  size_t have = 0;
  bool closed = false;
  // The clock starts after the send, so the time spent connecting is not taken from it.
  const Deadline deadline(kWaitMs);
  while (have < kReplyMax && !closed) {
    const int left = deadline.Remaining();
    if (left <= 0) break;
    if (WaitReadable(s.fd(), left) != 0) break;
    // EAGAIN means only that nothing could be read after all, so the loop waits again with the
    // time left. Any other error ends it, and the bytes that did arrive are still judged below.
    if (int err = ReceiveSome(s.fd(), buf.get() + have, kReplyMax - have, &have, &closed);
        err != 0 && err != EAGAIN)
      break;
  }
  const QByteArray reply(reinterpret_cast<const char*>(buf.get()), static_cast<qsizetype>(have));
  r.received = static_cast<int>(have);
  if (SystemNameFromReply(reply, &r.name)) {
    r.status = SystemNameResult::Status::kName;
    return r;
  }
  r.status = reply.startsWith(QByteArray(lanbox::kPasswordRequestPrefix.data(),
                                         static_cast<qsizetype>(
                                             lanbox::kPasswordRequestPrefix.size())))
                 ? SystemNameResult::Status::kPasswordRequest
                 : SystemNameResult::Status::kUnexpectedReply;
  return r;
}

}  // namespace portvane::apps
