# Build types beyond CMake's own:
#   Asan  AddressSanitizer + UndefinedBehaviorSanitizer
#   Tsan  ThreadSanitizer
# Release, RelWithDebInfo and Debug keep their usual meaning; the default is
# RelWithDebInfo.
set(_pv_types Debug Release RelWithDebInfo Asan Tsan)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()
set_property(CACHE CMAKE_BUILD_TYPE PROPERTY STRINGS ${_pv_types})

set(_pv_asan "-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined")
set(_pv_tsan "-O1 -g -fno-omit-frame-pointer -fsanitize=thread")
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_ASAN "${_pv_asan}" CACHE STRING "" FORCE)
  set(CMAKE_${lang}_FLAGS_TSAN "${_pv_tsan}" CACHE STRING "" FORCE)
endforeach()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_ASAN "-fsanitize=address,undefined" CACHE STRING "" FORCE)
  set(CMAKE_${kind}_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)
endforeach()
mark_as_advanced(CMAKE_C_FLAGS_ASAN CMAKE_CXX_FLAGS_ASAN CMAKE_C_FLAGS_TSAN
                 CMAKE_CXX_FLAGS_TSAN)

string(TOUPPER "${CMAKE_BUILD_TYPE}" PORTVANE_BUILD_TYPE_UPPER)
