# Service control: the registry's service entries, the systemd and the
# built-in backend, and the daemon side.
portvane_library(portvane_service
  SOURCES service.cc service_daemon.cc
          internal/service_pidfile.cc internal/service_builtin.cc internal/service_systemd.cc
          internal/service_registry_db.cc
  DEPS portvane_platform_base portvane_registry)
