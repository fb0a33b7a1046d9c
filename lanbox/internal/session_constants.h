// Names the session worker's files share: times, buffer sizes and the
// message ids of its events.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

namespace portvane::lanbox::session {

// Gives the session worker its compile-time constants, inline so that the files including them
// share one definition. kMs converts milliseconds to the clock's 100 ns units: 5 * kMs is 5 ms.
inline constexpr int64_t kMs = k100nsPerMs;
inline constexpr size_t kReadRing = 4096;
inline constexpr size_t kDataChunk = 512;
inline constexpr uint32_t kRetryPauseMs = 100;

// Message ids of the worker.
inline constexpr uint32_t MSG_NO_THREAD = 0xe0040133;
inline constexpr uint32_t MSG_NOT_RESPONDING = 0xe0040137;
inline constexpr uint32_t MSG_NO_DATA_LINK = 0xe0040138;
inline constexpr uint32_t MSG_NO_STATUS = 0xe0040139;
inline constexpr uint32_t MSG_DATA_LINK_FAILED = 0xe004013b;
inline constexpr uint32_t MSG_CMD_LINK_FAILED = 0xe004013c;
inline constexpr uint32_t MSG_WATCHDOG = 0xe004013d;
inline constexpr uint32_t MSG_RECONNECT_RESOURCES = 0xe004013e;
inline constexpr uint32_t MSG_PASSWORD_MISSING = 0xe0040142;
inline constexpr uint32_t MSG_PASSWORD_WRONG = 0xe0040143;
inline constexpr uint32_t MSG_REFUSED = 0xe0040146;
inline constexpr uint32_t MSG_BAD_HOST_NAME = 0xe004014b;
inline constexpr uint32_t MSG_RESOLUTION_FAILED = 0xe004014c;
inline constexpr uint32_t MSG_TLS_FAILED = 0xe004014f;
// The top two bits of an id carry the severity, as in an NTSTATUS: ids starting 0xe are errors,
// 0xa a warning and 0x6 informational. The customer bit, 0x20000000, is set in all of them.
inline constexpr uint32_t MSG_RECONNECTED = 0x60040067;
inline constexpr uint32_t MSG_DRAIN_DISCARD = 0xa00400cf;
inline constexpr uint32_t MSG_BYTE_WRITES = 0x60040066;

}  // namespace portvane::lanbox::session
