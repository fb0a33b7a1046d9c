/*
 * Translates error codes in two independent steps: errno values to Win32 codes, and Win32 codes to
 * English text. Both are plain switches without shared state, so they can be called from any
 * thread and in any order. Chained, an errno of EACCES becomes ERROR_ACCESS_DENIED, whose text is
 * "Access is denied." Each switch has a fallback, so an unlisted value still gives a usable
 * result.
 */
#include "platform/win32_error.h"

#include <cerrno>

namespace portvane {

// Returns a new string for each call, which the caller owns. Win32Error is a plain integer and not
// an enum, so the compiler does not point out a constant that has no case here; a code added to
// the header needs its text added by hand.
std::string Win32ErrorText(Win32Error code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    // This code and ERROR_OUTOFMEMORY have nearly the same text but remain distinct values;
    // Win32ErrorFromErrno produces only this one.
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_BAD_FORMAT: return "An attempt was made to load a program with an incorrect format.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_OUTOFMEMORY: return "Not enough memory resources are available to complete this operation.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_BAD_COMMAND: return "The device does not recognize the command.";
    case ERROR_WRITE_FAULT: return "The system cannot write to the specified device.";
    case ERROR_READ_FAULT: return "The system cannot read from the specified device.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION: return "The process cannot access the file because it is being used by another process.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_DEV_NOT_EXIST: return "The specified network resource or device is no longer available.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERROR_SEM_TIMEOUT: return "The semaphore timeout period has expired.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    // The %1 is part of the returned text. Nothing here replaces it with a program name, so a
    // caller that wants the name shown must substitute it.
    case ERROR_BAD_EXE_FORMAT: return "%1 is not a valid Win32 application.";
    case ERROR_FILE_TOO_LARGE: return "The file size exceeds the limit allowed and cannot be saved.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_PIPE_LISTENING: return "Waiting for a process to open the other end of the pipe.";
    case ERROR_INVALID_IMAGE_HASH: return "Windows cannot verify the digital signature for this file.";
    case ERROR_OPERATION_ABORTED: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    // Describes an operation still under way rather than a failed one. Having a text here does not
    // mean that a code stands for an error.
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    case ERROR_BADKEY: return "The configuration registry key is invalid.";
    case ERROR_CANTOPEN: return "The configuration registry key could not be opened.";
    case ERROR_CANTREAD: return "The configuration registry key could not be read.";
    case ERROR_CANTWRITE: return "The configuration registry key could not be written.";
    case ERROR_REGISTRY_CORRUPT: return "The structure of one of the files containing registry data is corrupt, or the system's memory image of the file is corrupt, or the file could not be recovered because the alternate copy or log was absent or corrupt.";
    case ERROR_REGISTRY_IO_FAILED: return "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_KEY_HAS_CHILDREN: return "Cannot create a symbolic link in a registry key that already has subkeys or values.";
    case ERROR_CHILD_MUST_BE_VOLATILE: return "Cannot create a stable subkey under a volatile parent key.";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_NO_THREAD: return "A thread could not be created for the service.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DISABLED: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_SERVICE_SPECIFIC_ERROR: return "The service has returned a service-specific error code.";
    case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_IO_DEVICE: return "The request could not be performed because of an I/O device error.";
    case ERROR_SERIAL_NO_DEVICE: return "No serial device was successfully initialized. The serial driver will unload.";
    case ERROR_CANCELLED: return "The operation was canceled by the user.";
    case ERROR_CONNECTION_REFUSED: return "The remote computer refused the network connection.";
    case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case ERROR_DATATYPE_MISMATCH: return "The data type of the value does not match the requested type.";
  }
  // The code is printed as an unsigned decimal number: 4, which has no case above, gives "Unknown
  // error 4."
  return "Unknown error " + std::to_string(code) + ".";
}

// Takes the errno value as an argument instead of reading the global, so the caller must pick it
// up before another call overwrites it. Several values share a result, so the mapping cannot be
// reversed.
Win32Error Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    // POSIX reports ENOENT for a missing directory along the path as well as for a missing file,
    // so both arrive as file not found. Path not found results only when a component exists but is
    // not a directory.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    // Missing permission, a forbidden operation and a read-only file system all become access
    // denied, so the caller cannot tell from the code which one it was.
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    // Gives ERROR_ALREADY_EXISTS, not the separate ERROR_FILE_EXISTS; code that checks for a
    // collision after this mapping must compare with the former.
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    // SignalReady returns the same code for an invalid service name, so there it can mean either a
    // rejected name or a path that was too long.
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    // Maps to ERROR_TIMEOUT, not to ERROR_SEM_TIMEOUT, which this function never returns.
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    // A full disk and a low-level I/O error are reported alike.
    case ENOSPC:
    case EIO: return ERROR_WRITE_FAULT;
    // On Linux EOPNOTSUPP has the same value as ENOTSUP, so it is covered here, and a case of its
    // own would not compile.
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
  }
  // Unlisted values, such as EAGAIN or EINTR, end up here. Only 0 maps to ERROR_SUCCESS, so an
  // unfamiliar errno is never mistaken for success.
  return ERROR_GEN_FAILURE;
}

}  // namespace portvane
