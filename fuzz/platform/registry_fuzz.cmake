portvane_fuzz(registry_names_fuzz
  SOURCES registry_names_fuzz.cc
  DEPS portvane_registry
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/registry_corpus)
