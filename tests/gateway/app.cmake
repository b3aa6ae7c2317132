# Gateway application suites (label "gateway"): the gateway file, history,
# host services and events on their own; then the gateway with the real
# plug-in (loaded by dlopen) against the simulated sensor, in process and
# through the fentra-gateway command.

function(gateway_app_test name lib)
  add_executable(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY fentra_gateway_suites ${name})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${lib} GTest::gtest_main Threads::Threads)
  add_dependencies(${name} fentra_m4)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS gateway ENVIRONMENT "FENTRA_PLUGIN=$<TARGET_FILE:fentra_m4>")
endfunction()

# The history's suite reads stored records back as the broker link does.
gateway_app_test(app_unit_test "gateway_app_core;gateway_north"
  gateway/app_config_test.cpp
  gateway/app_flatobject_test.cpp
  gateway/app_history_test.cpp
  gateway/app_plugin_output_test.cpp
  gateway/app_poll_events_test.cpp
  gateway/app_services_test.cpp)
# Its own binary: it counts heap allocations.
gateway_app_test(app_jsonline_test gateway_app_core gateway/app_jsonline_test.cpp)

if(TARGET gateway_app)
  gateway_app_test(e2e_gateway_test gateway_app gateway/e2e_gateway_test.cpp)

  # The command under test, run through the emulator in a cross build.
  gateway_app_test(e2e_cli_test "gateway_app_core;gateway_sim" gateway/e2e_cli_test.cpp)
  add_dependencies(e2e_cli_test fentra-gateway)
  target_compile_definitions(e2e_cli_test PRIVATE
    FENTRA_GATEWAY_EXE="$<TARGET_FILE:fentra-gateway>"
    FENTRA_HOST_LIB="$<TARGET_FILE:smd_host>"
    FENTRA_EMULATOR="${emulator}"
    FENTRA_VERSION="${PROJECT_VERSION}"
    FENTRA_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
endif()

if(TARGET gateway_app)
  gateway_app_test(e2e_reload_test "gateway_sim;deps::jsoncpp;deps::sqlite" gateway/e2e_reload_test.cpp)
  add_dependencies(e2e_reload_test fentra-gateway)
  target_compile_definitions(e2e_reload_test PRIVATE
    FENTRA_GATEWAY_EXE="$<TARGET_FILE:fentra-gateway>" FENTRA_EMULATOR="${emulator}")

  # With a real mosquitto broker and curl: the links a reload restarts.
  gateway_app_test(e2e_reload_links_test "gateway_sim;deps::jsoncpp;deps::sqlite"
    gateway/e2e_reload_links_test.cpp)
  add_dependencies(e2e_reload_links_test fentra-gateway)
  target_compile_definitions(e2e_reload_links_test PRIVATE
    FENTRA_GATEWAY_EXE="$<TARGET_FILE:fentra-gateway>" FENTRA_EMULATOR="${emulator}")
endif()
