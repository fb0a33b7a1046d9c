// Win32 error codes, as the user-mode programs, the registry carrier and the
// service layer return them, and the system's text for each.
#pragma once

#include <cstdint>
#include <string>

namespace portvane {

using Win32Error = uint32_t;

inline constexpr Win32Error ERROR_SUCCESS = 0;
inline constexpr Win32Error ERROR_INVALID_FUNCTION = 1;
inline constexpr Win32Error ERROR_FILE_NOT_FOUND = 2;
inline constexpr Win32Error ERROR_PATH_NOT_FOUND = 3;
inline constexpr Win32Error ERROR_ACCESS_DENIED = 5;
inline constexpr Win32Error ERROR_INVALID_HANDLE = 6;
inline constexpr Win32Error ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr Win32Error ERROR_BAD_FORMAT = 11;
inline constexpr Win32Error ERROR_INVALID_DATA = 13;
inline constexpr Win32Error ERROR_OUTOFMEMORY = 14;
inline constexpr Win32Error ERROR_NOT_READY = 21;
inline constexpr Win32Error ERROR_BAD_COMMAND = 22;
inline constexpr Win32Error ERROR_WRITE_FAULT = 29;
inline constexpr Win32Error ERROR_READ_FAULT = 30;
inline constexpr Win32Error ERROR_GEN_FAILURE = 31;
inline constexpr Win32Error ERROR_SHARING_VIOLATION = 32;
inline constexpr Win32Error ERROR_HANDLE_EOF = 38;
inline constexpr Win32Error ERROR_NOT_SUPPORTED = 50;
inline constexpr Win32Error ERROR_DEV_NOT_EXIST = 55;
inline constexpr Win32Error ERROR_FILE_EXISTS = 80;
inline constexpr Win32Error ERROR_INVALID_PARAMETER = 87;
inline constexpr Win32Error ERROR_BROKEN_PIPE = 109;
inline constexpr Win32Error ERROR_SEM_TIMEOUT = 121;
inline constexpr Win32Error ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr Win32Error ERROR_INVALID_NAME = 123;
inline constexpr Win32Error ERROR_ALREADY_EXISTS = 183;
inline constexpr Win32Error ERROR_BAD_EXE_FORMAT = 193;
inline constexpr Win32Error ERROR_FILE_TOO_LARGE = 223;
inline constexpr Win32Error ERROR_MORE_DATA = 234;
inline constexpr Win32Error ERROR_NO_MORE_ITEMS = 259;
inline constexpr Win32Error ERROR_PIPE_LISTENING = 536;
inline constexpr Win32Error ERROR_INVALID_IMAGE_HASH = 577;
inline constexpr Win32Error ERROR_OPERATION_ABORTED = 995;
inline constexpr Win32Error ERROR_IO_PENDING = 997;
inline constexpr Win32Error ERROR_BADKEY = 1010;
inline constexpr Win32Error ERROR_CANTOPEN = 1011;
inline constexpr Win32Error ERROR_CANTREAD = 1012;
inline constexpr Win32Error ERROR_CANTWRITE = 1013;
inline constexpr Win32Error ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr Win32Error ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr Win32Error ERROR_KEY_DELETED = 1018;
inline constexpr Win32Error ERROR_KEY_HAS_CHILDREN = 1020;
inline constexpr Win32Error ERROR_CHILD_MUST_BE_VOLATILE = 1021;
inline constexpr Win32Error ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr Win32Error ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr Win32Error ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr Win32Error ERROR_SERVICE_DISABLED = 1058;
inline constexpr Win32Error ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr Win32Error ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr Win32Error ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr Win32Error ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr Win32Error ERROR_PROCESS_ABORTED = 1067;
inline constexpr Win32Error ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr Win32Error ERROR_SERVICE_EXISTS = 1073;
inline constexpr Win32Error ERROR_IO_DEVICE = 1117;
inline constexpr Win32Error ERROR_SERIAL_NO_DEVICE = 1118;
inline constexpr Win32Error ERROR_CANCELLED = 1223;
inline constexpr Win32Error ERROR_CONNECTION_REFUSED = 1225;
inline constexpr Win32Error ERROR_TIMEOUT = 1460;
inline constexpr Win32Error ERROR_DATATYPE_MISMATCH = 1629;

// The system's English text for a code, as an error message box or a
// command-line tool shows it ("The system cannot find the file specified.").
// Codes without a text give "Unknown error N.".
std::string Win32ErrorText(Win32Error code);

// Maps an errno value to the Win32 code a Windows caller would have seen.
Win32Error Win32ErrorFromErrno(int err);

}  // namespace portvane
