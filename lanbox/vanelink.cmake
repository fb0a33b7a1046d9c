# The vanelink daemon (driver start, publication and unload).
portvane_executable(vanelink
  SOURCES vanelink_main.cc
  DEPS portvane_serial_daemon)
