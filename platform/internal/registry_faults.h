// Test-build fault injection of the registry carrier.
#pragma once

#include <string_view>

#include "platform/win32_error.h"

namespace portvane::reg::internal {

#if PORTVANE_TESTING
// The injected failure for op on path, or ERROR_SUCCESS.
Win32Error CheckFault(std::string_view op, std::string_view path);
// Reads PORTVANE_REG_FAULTS once per process.
void LoadFaultsFromEnvironment();
#else
inline Win32Error CheckFault(std::string_view, std::string_view) { return ERROR_SUCCESS; }
inline void LoadFaultsFromEnvironment() {}
#endif

}  // namespace portvane::reg::internal
