# Service control: the registry's service entries, the systemd and the
# built-in backend, and the daemon side.
set(_pv_service_sources
  service.cc service_daemon.cc
  internal/service_pidfile.cc internal/service_builtin.cc internal/service_systemd.cc)
if(TARGET portvane_registry)
  portvane_library(portvane_service
    SOURCES ${_pv_service_sources} internal/service_registry_db.cc
    DEPS portvane_platform_base portvane_registry)
else()
  portvane_library(portvane_service
    SOURCES ${_pv_service_sources} internal/service_nodb.cc
    DEPS portvane_platform_base)
endif()
