// libportvane's C++ API: one open handle of a virtual COM port over the
// native request channel (serial/channel_protocol.h).
//
// A handle may have many requests outstanding. Completions arrive on the
// handle's reader thread, in the order the daemon completes them; Call()
// waits for one. Every submitted request completes exactly once, also when
// the daemon goes away (then with STATUS_DEVICE_NOT_CONNECTED).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ntstatus.h"

namespace portvane::client {

struct Completion {
  NTSTATUS status = STATUS_PENDING;
  uint64_t information = 0;
  std::vector<uint8_t> output;
};
using Callback = std::function<void(Completion&)>;

// The device name ("\Device\Vanelink0") that the SERIALCOMM device map
// gives a DOS name ("COM5", compared without regard to case), if any.
std::optional<std::string> DeviceForDosName(std::string_view dos_name);

class PortHandle {
 public:
  ~PortHandle();
  PortHandle(const PortHandle&) = delete;
  PortHandle& operator=(const PortHandle&) = delete;

  // Opens a port by DOS name ("COM5" or "\\.\COM5") or device name
  // ("\Device\Vanelink0"). Unknown names give STATUS_OBJECT_NAME_NOT_FOUND,
  // a port in use STATUS_ACCESS_DENIED, no daemon STATUS_NO_SUCH_DEVICE.
  static NTSTATUS Open(std::string_view name, std::unique_ptr<PortHandle>* out);

  // Submits a request; cb runs once on the reader thread (or at once, on the
  // calling thread, when the request cannot be sent). Returns its id.
  uint64_t Submit(uint8_t major, uint32_t ioctl, const void* in, size_t in_len,
                  uint32_t out_len, Callback cb, uint32_t info_class = 0);
  // Submits and waits.
  Completion Call(uint8_t major, uint32_t ioctl, const void* in = nullptr, size_t in_len = 0,
                  uint32_t out_len = 0, uint32_t info_class = 0);

  NTSTATUS Read(void* buf, uint32_t len, uint32_t* got);
  NTSTATUS Write(const void* buf, uint32_t len, uint32_t* done);
  NTSTATUS Ioctl(uint32_t code, const void* in, size_t in_len, void* out, uint32_t out_len,
                 uint32_t* returned = nullptr);

  void Cancel(uint64_t id);
  // Cancels every outstanding request of this handle.
  void CancelAll();
  // Cleanup and close, then the connection ends. Idempotent.
  void Close();

  const std::string& device_name() const { return device_; }

 private:
  PortHandle() = default;
  void Reader();
  bool Send(const void* header, size_t header_len, const void* payload, size_t payload_len);
  void FailAll(NTSTATUS status);

  int fd_ = -1;
  std::string device_;
  std::mutex send_mu_;
  std::mutex mu_;  // guards pending_, next_id_, closed_
  std::map<uint64_t, Callback> pending_;
  uint64_t next_id_ = 1;
  bool closed_ = false;
  bool reader_done_ = false;
  std::thread reader_;
};

}  // namespace portvane::client
