# The event log reader over arbitrary file contents.
if(TARGET portvane_eventlog)
  portvane_fuzz(eventlog_reader_fuzz
    SOURCES eventlog_reader_fuzz.cc
    DEPS portvane_eventlog
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/eventlog_corpus)
endif()
