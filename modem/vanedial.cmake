# The vanedial daemon (driver start, publication, the modem ports, unload).
portvane_executable(vanedial
  SOURCES vanedial_main.cc
  DEPS portvane_serial_daemon portvane_modem)
