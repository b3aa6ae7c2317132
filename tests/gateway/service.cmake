# The gateway as a service (label "gateway"): readiness and watchdog pings on
# a socket standing in for the service manager's, and SIGHUP reopening the
# events file. gateway_app_test comes from app.cmake.
if(TARGET gateway_service AND TARGET gateway_app)
  gateway_app_test(service_test gateway_app gateway/service_test.cpp)
  # The command under the test's notify socket, run through the emulator in a cross build.
  add_dependencies(service_test fentra-gateway)
  target_compile_definitions(service_test PRIVATE
    FENTRA_GATEWAY_EXE="$<TARGET_FILE:fentra-gateway>" FENTRA_EMULATOR="${emulator}")
endif()
