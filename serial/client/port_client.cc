/*
 * Finds the daemon that serves a port, opens one socket per handle and matches replies to requests
 * by id. Submit stores the callback in pending_ and then sends; the handle's reader thread takes
 * each reply, removes its callback and runs it. Call, and through it Read, Write, Ioctl and Close,
 * blocks until that callback has run, so none of them may be used inside a callback on the reader
 * thread. When the connection ends, the reader fails whatever is left in pending_.
 */
#include "serial/client/port_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "platform/paths.h"
#include "platform/registry.h"
#include "serial/channel_protocol.h"
#include "serial/serial_defs.h"

namespace portvane::client {

using serial::channel::CompletionHeader;
using serial::channel::RequestHeader;
namespace ch = serial::channel;

namespace {

// Folds ASCII letters only, whatever the locale: 'c' (99) becomes 'C' (67), and other bytes must
// match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// End of stream counts as failure even after some bytes, so buf may be partly filled when the
// result is false.
bool ReadFull(int fd, void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// In this map the value's name is the device and its data the DOS name, so the search goes through
// the data: a value \Device\Vanelink0 holding COM5 answers "com5". The first match wins.
std::optional<std::string> DeviceForDosName(std::string_view dos_name) {
  reg::Key map;
  if (reg::Key::LocalMachine().Open("HARDWARE\\DEVICEMAP\\SERIALCOMM", &map) != ERROR_SUCCESS)
    return std::nullopt;
  for (uint32_t i = 0;; ++i) {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (map.EnumValue(i, &name, &type, &data) != ERROR_SUCCESS) break;
    if (type != reg::REG_SZ) continue;
    if (EqualNoCase(reg::RegSzToUtf8(data.data(), data.size()), dos_name)) return name;
  }
  return std::nullopt;
}

NTSTATUS PortHandle::Open(std::string_view name, std::unique_ptr<PortHandle>* out) {
  out->reset();
  if (name.substr(0, 4) == "\\\\.\\") name.remove_prefix(4);
  std::string device;
  if (name.substr(0, 8) == "\\Device\\") {
    device = std::string(name);
  } else if (auto d = DeviceForDosName(name)) {
    device = *d;
  } else {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // The server drops a connection whose create carries a longer name; checking here gives the
  // caller a clear status instead.
  if (device.size() > ch::kMaxDeviceName) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The device name tells which driver serves it; the other daemon is asked
  // too when the first does not know the name.
  const bool modem_first = device.find("Vanedial") != std::string::npos;
  const char* order[2] = {modem_first ? ch::kVanedialSocket : ch::kVanelinkSocket,
                          modem_first ? ch::kVanelinkSocket : ch::kVanedialSocket};
  NTSTATUS last = STATUS_NO_SUCH_DEVICE;
  for (const char* sock : order) {
    int fd = ConnectTo(paths::RunDir() + "/" + sock);
    if (fd < 0) {
      if (errno == EACCES) last = STATUS_ACCESS_DENIED;
      continue;
    }
    std::unique_ptr<PortHandle> h(new PortHandle);
    h->fd_ = fd;
    h->device_ = device;
    // The reader must run before Call, which waits for the reply that the reader delivers.
    h->reader_ = std::thread([p = h.get()] { p->Reader(); });
    Completion c = h->Call(serial::IRP_MJ_CREATE, 0, device.data(), device.size());
    if (NT_SUCCESS(c.status)) {
      *out = std::move(h);
      return c.status;
    }
    {
      std::lock_guard<std::mutex> lk(h->mu_);
      h->closed_ = true;  // no cleanup or close for a handle that never opened
    }
    last = c.status;
    // Only an unknown name is worth asking the other daemon about; another failure comes from the
    // daemon that knows the port, and is final.
    if (c.status != STATUS_OBJECT_NAME_NOT_FOUND) return c.status;
  }
  return last;
}

// Close needs the reader still running. The shutdown then ends its blocked recv, and the
// descriptor is closed only after the join, so the reader cannot read from a reused number.
PortHandle::~PortHandle() {
  Close();
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

bool PortHandle::Send(const void* header, size_t header_len, const void* payload,
                      size_t payload_len) {
  // Held until the whole message is out, so that messages from two threads cannot mix after a
  // partial send.
  std::lock_guard<std::mutex> lk(send_mu_);
  iovec iov[2] = {{const_cast<void*>(header), header_len},
                  {const_cast<void*>(payload), payload_len}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = payload_len ? 2 : 1;
  size_t left = header_len + payload_len;
  while (left > 0) {
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left -= static_cast<size_t>(n);
    // Advance the iovecs past what was sent.
    size_t done = static_cast<size_t>(n);
    // If 60 bytes went out of a 40-byte header and a 100-byte payload, the header entry is passed,
    // 20 bytes remain in done, and the payload entry moves on by 20 to leave 80.
    while (done > 0 && msg.msg_iovlen > 0) {
      if (done >= msg.msg_iov[0].iov_len) {
        done -= msg.msg_iov[0].iov_len;
        msg.msg_iov++;
        msg.msg_iovlen--;
      } else {
        msg.msg_iov[0].iov_base = static_cast<uint8_t*>(msg.msg_iov[0].iov_base) + done;
        msg.msg_iov[0].iov_len -= done;
        done = 0;
      }
    }
  }
  return true;
}

uint64_t PortHandle::Submit(uint8_t major, uint32_t ioctl, const void* in, size_t in_len,
                            uint32_t out_len, Callback cb, uint32_t info_class) {
  uint64_t id;
  {
    std::unique_lock<std::mutex> lk(mu_);
    id = next_id_++;
    // reader_done_ is tested under the same lock that guards the insert below, and FailAll sets it
    // while taking pending_. A request is therefore either refused here or seen by the reader, and
    // does not wait forever.
    const bool refused = reader_done_ || in_len > ch::kMaxPayload || out_len > ch::kMaxPayload ||
                         (closed_ && major != serial::IRP_MJ_CREATE);
    if (refused) {
      // Released first, since the callback may submit again and lock mu_.
      lk.unlock();
      Completion c;
      c.status = in_len > ch::kMaxPayload || out_len > ch::kMaxPayload ? STATUS_INVALID_PARAMETER
                                                                        : STATUS_INVALID_HANDLE;
      cb(c);
      return id;
    }
    // Stored before sending, because the reply can arrive before Send returns.
    pending_[id] = std::move(cb);
  }
  RequestHeader h{};
  h.magic = ch::kRequestMagic;
  h.length = static_cast<uint32_t>(in_len);
  h.id = id;
  h.kind = ch::kSubmit;
  h.major = major;
  h.ioctl = ioctl;
  h.output_length = out_len;
  h.info_class = info_class;
  if (!Send(&h, sizeof h, in, in_len)) {
    // The reader sees the broken connection too and fails what is pending.
    shutdown(fd_, SHUT_RDWR);
  }
  return id;
}

Completion PortHandle::Call(uint8_t major, uint32_t ioctl, const void* in, size_t in_len,
                            uint32_t out_len, uint32_t info_class) {
  std::promise<Completion> done;
  std::future<Completion> result = done.get_future();
  Submit(major, ioctl, in, in_len, out_len,
         [&done](Completion& c) { done.set_value(std::move(c)); }, info_class);
  return result.get();
}

NTSTATUS PortHandle::Read(void* buf, uint32_t len, uint32_t* got) {
  Completion c = Call(serial::IRP_MJ_READ, 0, nullptr, 0, len);
  // The copy never passes len, whatever the daemon returned; a failed call without output leaves
  // buf as it was and reports 0 bytes.
  if (!c.output.empty()) std::memcpy(buf, c.output.data(), std::min<size_t>(c.output.size(), len));
  if (got) *got = static_cast<uint32_t>(c.output.size());
  return c.status;
}

NTSTATUS PortHandle::Write(const void* buf, uint32_t len, uint32_t* done) {
  Completion c = Call(serial::IRP_MJ_WRITE, 0, buf, len);
  if (done) *done = static_cast<uint32_t>(c.information);
  return c.status;
}

NTSTATUS PortHandle::Ioctl(uint32_t code, const void* in, size_t in_len, void* out,
                           uint32_t out_len, uint32_t* returned) {
  Completion c = Call(serial::IRP_MJ_DEVICE_CONTROL, code, in, in_len, out_len);
  if (out && !c.output.empty())
      std::memcpy(out, c.output.data(), std::min<size_t>(c.output.size(), out_len));
  if (returned) *returned = static_cast<uint32_t>(c.information);
  return c.status;
}

// Only asks: the request stays in pending_ and its callback still runs with the final status. The
// server ignores an id it no longer has, so a cancel that comes too late does nothing.
void PortHandle::Cancel(uint64_t id) {
  RequestHeader h{};
  h.magic = ch::kRequestMagic;
  h.id = id;
  h.kind = ch::kCancel;
  Send(&h, sizeof h, nullptr, 0);
}

void PortHandle::CancelAll() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, cb] : pending_) ids.push_back(id);
  }
  // Sent without mu_, because Send can block on a full socket while the reader needs mu_ to go on
  // taking replies.
  for (uint64_t id : ids) Cancel(id);
}

void PortHandle::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || reader_done_) {
      closed_ = true;
      return;
    }
  }
  // closed_ is set only after both calls, since Submit refuses them once it is true. If the
  // connection fails meanwhile, they return with an error.
  Call(serial::IRP_MJ_CLEANUP, 0);
  Call(serial::IRP_MJ_CLOSE, 0);
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
}

void PortHandle::FailAll(NTSTATUS status) {
  std::map<uint64_t, Callback> left;
  {
    std::lock_guard<std::mutex> lk(mu_);
    reader_done_ = true;
    left.swap(pending_);
  }
  // Callbacks run without mu_, in order of id.
  for (auto& [id, cb] : left) {
    Completion c;
    c.status = status;
    cb(c);
  }
}

void PortHandle::Reader() {
  for (;;) {
    CompletionHeader h;
    // After a bad header the start of the next message is unknown, so the reader gives up the
    // connection.
    if (!ReadFull(fd_, &h, sizeof h) || h.magic != ch::kCompletionMagic ||
        h.length > ch::kMaxPayload)
      break;
    Completion c;
    c.status = h.status;
    c.information = h.information;
    c.output.resize(h.length);
    if (h.length && !ReadFull(fd_, c.output.data(), h.length)) break;
    Callback cb;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = pending_.find(h.id);
      // The payload has been read by now, so skipping an unknown id leaves the stream at the next
      // header.
      if (it == pending_.end()) continue;
      cb = std::move(it->second);
      pending_.erase(it);
    }
    cb(c);
  }
  FailAll(STATUS_DEVICE_NOT_CONNECTED);
}

}  // namespace portvane::client
