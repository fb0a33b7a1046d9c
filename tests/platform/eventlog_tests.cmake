# Event log: writer, filter, message tables, reader, and portvane-events.
portvane_test(eventlog_test
  SOURCES eventlog_test.cc eventlog_reader_test.cc
  DEPS portvane_eventlog)

portvane_test(eventlog_concurrency_test
  SOURCES eventlog_concurrency_test.cc
  DEPS portvane_eventlog
  LABELS concurrency)

if(TARGET portvane-events)
  portvane_test(eventlog_tool_test
    SOURCES eventlog_tool_test.cc
    DEPS portvane_eventlog)
  if(TARGET eventlog_tool_test)
    target_compile_definitions(eventlog_tool_test PRIVATE
      PORTVANE_EVENTS_BIN="$<TARGET_FILE:portvane-events>")
    add_dependencies(eventlog_tool_test portvane-events)
  endif()
endif()
