# Where every program goes when installed, and the Debian package (CPack's
# DEB generator) that carries them:
#
#   cmake --build build/normal --target package   ->  build/normal/portvane_<version>_<arch>.deb
#
# Daemons and the installer live in sbin, so that portvane-setup finds the
# daemons beside itself and knows it runs from the installed package; the
# programs users run live in bin. Programs whose targets do not exist in
# this build are left out.
include(GNUInstallDirs)

set(_pv_sbin_programs vanelink vanedial vaneweave-aux portvane-setup portvane-service)
set(_pv_bin_programs portvane-reg portvane-events portvane-mode portvane-config
    portdesk steerling portlens lanbox-sim portvane-dns-sim)
foreach(program ${_pv_sbin_programs})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  endif()
endforeach()
foreach(program ${_pv_bin_programs})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME portvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Portvane maintainers <maintainers@portvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Virtual serial ports for network serial device servers and LAN modems")
set(CPACK_PACKAGE_DESCRIPTION
    "Portvane makes serial devices on a TCP/IP network usable through local serial ports: Lanbox ports, LAN modem ports whose calls are TCP connections, and soft links. The package runs portvane-setup /Install when it is configured and portvane-setup /Uninstall when it is removed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# groupadd creates the group portvane.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/tools/setup/deb/postinst
    ${PROJECT_SOURCE_DIR}/tools/setup/deb/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
