# Install rules, in two components that are also the two Debian packages:
# "plugin" (the plug-in and the host contract headers: all an integrator with
# a host of their own needs) and "gateway" (the commands, the host runtime they
# run on, the examples, the service's configuration and unit).

set(FENTRA_PACKAGE_MAINTAINER "fentra_m4 developers <gateway@fentra.example>" CACHE STRING
  "Maintainer of the Debian packages")
string(TIMESTAMP FENTRA_PACKAGE_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
set(fentra_doc_dir ${CMAKE_INSTALL_DATADIR}/doc)
set(FENTRA_FULL_DOC_DIR ${CMAKE_INSTALL_FULL_DATADIR}/doc/fentra-gateway)
set(fentra_packaging ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS fentra_m4 LIBRARY DESTINATION ${FENTRA_PLUGIN_INSTALL_DIR} COMPONENT plugin)
install(DIRECTORY host/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fentra/host COMPONENT plugin
  FILES_MATCHING PATTERN "*.h" PATTERN runtime EXCLUDE)

# Debian's changelog of a native package, compressed the reproducible way.
function(fentra_package_docs component package)
  set(FENTRA_PACKAGE ${package})
  set(changelog ${PROJECT_BINARY_DIR}/packaging/${package}/changelog)
  configure_file(${fentra_packaging}/changelog.in ${changelog} @ONLY)
  execute_process(COMMAND gzip -9nf ${changelog} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${changelog}")
  endif()
  install(FILES ${changelog}.gz ${fentra_packaging}/copyright
    DESTINATION ${fentra_doc_dir}/${package} COMPONENT ${component})
endfunction()
fentra_package_docs(plugin fentra-m4)

if(NOT TARGET fentra-gateway)
  return()
endif()

# The commands find libsmd_host.so in the private folder through RUNPATH.
file(RELATIVE_PATH lib_rel ${CMAKE_INSTALL_FULL_BINDIR} ${FENTRA_FULL_PRIVATE_LIB_DIR})
set_target_properties(fentra-gateway fentra-sim PROPERTIES INSTALL_RPATH "\$ORIGIN/${lib_rel}")
install(TARGETS fentra-gateway fentra-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway)
install(TARGETS smd_host LIBRARY DESTINATION ${FENTRA_PRIVATE_LIB_DIR} COMPONENT gateway)

set(examples_dir ${CMAKE_INSTALL_DATADIR}/fentra-gateway/examples)
install(FILES examples/gateway.json DESTINATION ${examples_dir} COMPONENT gateway)
install(FILES examples/ini/fentra_m4.ini DESTINATION ${examples_dir}/ini COMPONENT gateway)

# The service's gateway file: the example with its history in the state
# folder, since the configuration folder is read-only to the service; the
# status endpoint on loopback; and events of state, alarms, changes and
# writes only: the per-round events would fill the flash
# (scripts/event-volume.sh measures both).
set(FENTRA_SERVICE_EVENTS "[\"state\", \"alarms\", \"changes\", \"writes\"]" CACHE STRING
  "The \"events\" of the service's gateway file")
file(READ ${PROJECT_SOURCE_DIR}/examples/gateway.json service_gateway)
set(history_line "\"history\": \"history.db\"")
string(FIND "${service_gateway}" "${history_line}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "examples/gateway.json: no ${history_line} to point at ${FENTRA_STATE_DIR}")
endif()
string(REPLACE "${history_line}"
  "\"history\": \"${FENTRA_STATE_DIR}/history.db\",\n  \"events\": ${FENTRA_SERVICE_EVENTS},\n  \"http\": {\"listen\": \"127.0.0.1:8080\"}"
  service_gateway "${service_gateway}")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/gateway.json.new "${service_gateway}")
configure_file(${PROJECT_BINARY_DIR}/packaging/gateway.json.new
  ${PROJECT_BINARY_DIR}/packaging/etc/gateway.json COPYONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/etc/gateway.json
  DESTINATION ${FENTRA_CONFIG_DIR} COMPONENT gateway)
install(FILES examples/ini/fentra_m4.ini DESTINATION ${FENTRA_CONFIG_DIR}/ini COMPONENT gateway)

configure_file(${fentra_packaging}/fentra-gateway.service.in
  ${PROJECT_BINARY_DIR}/packaging/fentra-gateway.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/fentra-gateway.service
  DESTINATION ${FENTRA_SYSTEMD_UNIT_DIR} COMPONENT gateway)
configure_file(${fentra_packaging}/logrotate.in ${PROJECT_BINARY_DIR}/packaging/logrotate @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/logrotate
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME fentra-gateway COMPONENT gateway)

# Manual pages, compressed the reproducible way as Debian wants them.
foreach(page fentra-gateway.1 fentra-sim.1)
  set(man ${PROJECT_BINARY_DIR}/packaging/man/${page})
  configure_file(${fentra_packaging}/man/${page}.in ${man} @ONLY)
  execute_process(COMMAND gzip -9nf ${man} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${man}")
  endif()
  install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gateway)
endforeach()

fentra_package_docs(gateway fentra-gateway)
install(FILES README.md DESTINATION ${fentra_doc_dir}/fentra-gateway COMPONENT gateway)
