# The one set of warning flags for all of our own code. Targets get it through
# the helpers in Portvane.cmake; third-party code is never built with it.
add_library(portvane_warnings INTERFACE)
target_compile_options(portvane_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wnon-virtual-dtor -Woverloaded-virtual>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
if(PORTVANE_WERROR)
  target_compile_options(portvane_warnings INTERFACE -Werror)
endif()
