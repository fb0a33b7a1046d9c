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
