# Service control tests, with a tiny daemon that the services run.
portvane_executable(service_test_daemon
  SOURCES service_test_daemon.cc
  DEPS portvane_service)

portvane_test(service_test
  SOURCES service_test.cc service_systemd_test.cc
  DEPS portvane_service)
if(TARGET service_test)
  add_dependencies(service_test service_test_daemon)
  target_compile_definitions(service_test PRIVATE
    PORTVANE_SERVICE_TEST_DAEMON="$<TARGET_FILE:service_test_daemon>")
endif()

portvane_test(service_daemon_test
  SOURCES service_daemon_test.cc
  DEPS portvane_service
  LABELS concurrency)

portvane_test(service_registry_test
  SOURCES service_registry_test.cc
  DEPS portvane_service portvane_registry)
if(TARGET service_registry_test)
  add_dependencies(service_registry_test service_test_daemon)
  target_compile_definitions(service_registry_test PRIVATE
    PORTVANE_SERVICE_TEST_DAEMON="$<TARGET_FILE:service_test_daemon>")
endif()

# The command-line tool over the same verbs.
if(TARGET portvane-service)
  portvane_test(service_tool_test
    SOURCES service_tool_test.cc
    DEPS portvane_service)
  if(TARGET service_tool_test)
    add_dependencies(service_tool_test service_test_daemon portvane-service)
    target_compile_definitions(service_tool_test PRIVATE
      PORTVANE_SERVICE_TEST_DAEMON="$<TARGET_FILE:service_test_daemon>"
      PORTVANE_SERVICE_TOOL="$<TARGET_FILE:portvane-service>")
  endif()
endif()
