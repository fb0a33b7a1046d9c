portvane_test(registry_test
  SOURCES registry_test.cc
  DEPS portvane_registry)

portvane_test(registry_concurrency_test
  SOURCES registry_concurrency_test.cc
  DEPS portvane_registry
  LABELS concurrency)

if(TARGET portvane-reg)
  portvane_test(registry_tool_test
    SOURCES registry_tool_test.cc
    DEPS portvane_registry)
  if(TARGET registry_tool_test)
    target_compile_definitions(registry_tool_test PRIVATE
      PORTVANE_REG_BINARY="$<TARGET_FILE:portvane-reg>")
    add_dependencies(registry_tool_test portvane-reg)
  endif()
endif()

# Runs `runuser`; the machine store of the test's own root.
portvane_test(registry_access_test
  SOURCES registry_access_test.cc
  DEPS portvane_registry)
