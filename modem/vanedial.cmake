# The vanedial daemon (driver start, publication and unload).
portvane_executable(vanedial
  SOURCES vanedial_main.cc
  DEPS portvane_serial_daemon)
