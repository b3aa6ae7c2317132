# Broker-link suites (label "gateway"): the pure parts, then the gateway in
# process and the fentra-gateway command against a real mosquitto broker
# that each test starts on a free port in its own folder.

if(NOT TARGET gateway_north)
  return()
endif()

gateway_app_test(north_unit_test gateway_north gateway/north_unit_test.cpp
  gateway/north_ledger_test.cpp)

if(TARGET gateway_app)
  gateway_app_test(north_broker_test gateway_app gateway/north_broker_test.cpp)
  target_link_libraries(north_broker_test PRIVATE gateway_console)

  gateway_app_test(north_cli_test gateway_north gateway/north_cli_test.cpp)
  add_dependencies(north_cli_test fentra-gateway)
  target_compile_definitions(north_cli_test PRIVATE
    FENTRA_GATEWAY_EXE="$<TARGET_FILE:fentra-gateway>"
    FENTRA_EMULATOR="${emulator}")
endif()
