# The session worker of the Lanbox ports (the device side of every port of
# vanelink).
portvane_library(portvane_lanbox_worker
  SOURCES session_worker.cc session_open.cc session_links.cc session_close.cc
          reconnect.cc control_request.cc
  DEPS portvane_lanbox_core portvane_lanbox_datapath portvane_serial portvane_net portvane_tessel portvane_eventlog
       portvane_registry)

# The vanelink daemon (driver start, publication and unload).
portvane_executable(vanelink
  SOURCES vanelink_main.cc
  DEPS portvane_serial_daemon portvane_lanbox_worker)
