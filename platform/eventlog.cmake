# Event log: entry writer, message tables and the reader behind portvane-events.
portvane_library(portvane_eventlog
  SOURCES eventlog.cc eventlog_messages.cc eventlog_reader.cc
  DEPS portvane_platform_base)
