# Registry carrier: keys as directories, values as files (see registry.h).
portvane_library(portvane_registry
  SOURCES registry.cc registry_access.cc internal/registry_names.cc internal/registry_fs.cc
          internal/registry_faults.cc
  DEPS portvane_platform_base)
