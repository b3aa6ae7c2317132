# Debian packages (CPack's DEB generator), one per install component:
#   fentra-m4       the plug-in and the host contract headers
#   fentra-gateway  the commands, their host runtime, examples and the service
# for the architecture of the build tree: `cpack` in a native tree gives the
# amd64 packages, in the armhf cross tree the armhf ones. Dependencies come
# from dpkg-shlibdeps on the target's libraries; the version is the one of
# project(), the same that --version prints.

if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT deb_arch)
  message(STATUS "Packaging: no Debian architecture known for this build; no packages")
  return()
endif()

set(pkg ${PROJECT_BINARY_DIR}/packaging)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fentra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${FENTRA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The unit, /etc and the plug-in folder may lie outside the prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin)
if(TARGET fentra-gateway)
  list(APPEND CPACK_COMPONENTS_ALL gateway)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${FENTRA_FULL_PRIVATE_LIB_DIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps looks up the libraries and packages of the target.
set(FENTRA_DEB_HOST_ARCH ${deb_arch})
configure_file(${PROJECT_SOURCE_DIR}/packaging/cpack-options.cmake.in ${pkg}/cpack-options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${pkg}/cpack-options.cmake)

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME fentra-m4)
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION "FENTRA_M4 sensor plug-in for monitoring gateways
libfentra_m4.so drives FENTRA_M4 temperature and relative-humidity sensors
over Modbus RTU as a device plug-in of a monitoring gateway's host framework.
It is installed in the host's plug-in folder:
${FENTRA_FULL_PLUGIN_INSTALL_DIR}
The host contract headers it builds against come with it.")

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME fentra-gateway)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "adduser, fentra-m4 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SUGGESTS "logrotate")
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION "Reference gateway for the FENTRA_M4 sensor plug-in
fentra-gateway runs the plug-in's devices on their serial ports as a Modbus
RTU master, keeps their history in SQLite and writes events as JSON lines.
It comes with a systemd service (readiness and a watchdog on the port
workers), the simulated sensor fentra-sim and example configuration.")

foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${script}.in ${pkg}/gateway/${script} @ONLY)
endforeach()
file(WRITE ${pkg}/gateway/conffiles.new
  "${FENTRA_CONFIG_DIR}/gateway.json\n${FENTRA_CONFIG_DIR}/ini/fentra_m4.ini\n"
  "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/fentra-gateway\n")
configure_file(${pkg}/gateway/conffiles.new ${pkg}/gateway/conffiles COPYONLY)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
  ${pkg}/gateway/conffiles ${pkg}/gateway/postinst ${pkg}/gateway/prerm ${pkg}/gateway/postrm)

include(CPack)
