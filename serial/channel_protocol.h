// The native request channel between an application (libportvane) and a
// driver daemon: the one definition of its wire layout and limits.
//
// Transport: a Unix stream socket, run dir/Vanelink.sock or
// run dir/Vanedial.sock (mode 0660, group portvane). One connection is one
// open handle of one port. Values are in the host's byte order (both ends
// run on the same machine).
//
// Client to daemon, every message: a 32-byte RequestHeader, then `length`
// payload bytes.
//   kind kSubmit: a request. major is the request kind (IRP_MJ_*); ioctl,
//     output_length and info_class as the request needs them; the payload is
//     the request's input bytes (write data, control input, set-information
//     data). The first request on a connection must be IRP_MJ_CREATE, whose
//     payload is the device name ("\Device\Vanelink0"); the connection is
//     bound to that port from then on. id is the client's number for the
//     request, unique among its outstanding requests.
//   kind kCancel: cancels the outstanding request with that id (no payload;
//     nothing happens when the id is unknown or already completed).
// Daemon to client: a 32-byte CompletionHeader for every submitted request,
// exactly once, then `length` output bytes.
//
// A client ends its handle with IRP_MJ_CLEANUP and IRP_MJ_CLOSE; the daemon
// closes the connection after completing the close. A connection that drops
// without them is cleaned up and closed by the daemon. A malformed message
// (wrong magic or kind, a payload over kMaxPayload, an output length over
// kMaxPayload, a second create, any request before the create) closes that
// connection the same way; other connections never notice.
#pragma once

#include <cstdint>

namespace portvane::serial::channel {

inline constexpr uint32_t kRequestMagic = 0x51525650;     // "PVRQ"
inline constexpr uint32_t kCompletionMagic = 0x50435650;  // "PVCP"
inline constexpr uint32_t kMaxPayload = 64 * 1024;
// Requests one handle may have outstanding at once; more close the handle.
inline constexpr uint32_t kMaxOutstanding = 4096;
// Longest device name of a create.
inline constexpr uint32_t kMaxDeviceName = 256;

enum Kind : uint8_t { kSubmit = 1, kCancel = 2 };
inline constexpr uint16_t kFlagOpenDirectory = 0x0001;

struct RequestHeader {
  uint32_t magic;
  uint32_t length;  // payload bytes
  uint64_t id;
  uint8_t kind;
  uint8_t major;
  uint16_t flags;
  uint32_t ioctl;
  uint32_t output_length;
  uint32_t info_class;
};
static_assert(sizeof(RequestHeader) == 32);

struct CompletionHeader {
  uint32_t magic;
  uint32_t length;  // output bytes
  uint64_t id;
  uint32_t status;  // NTSTATUS
  uint32_t reserved;
  uint64_t information;
};
static_assert(sizeof(CompletionHeader) == 32);

// Socket file names in the run dir.
inline constexpr const char* kVanelinkSocket = "Vanelink.sock";
inline constexpr const char* kVanedialSocket = "Vanedial.sock";

}  // namespace portvane::serial::channel
