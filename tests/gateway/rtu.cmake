# Link-layer suites (label "gateway"): the RTU master's frames and limits, and
# the port worker with the real driver against the simulated sensor on a
# pseudo-terminal.

function(fentra_gateway_test name)
  add_executable(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY fentra_gateway_suites ${name})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gateway ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE fentra_m4_objects gateway_rtu gateway_sim
                        GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS gateway TIMEOUT 120)
endfunction()

fentra_gateway_test(rtu_frame_test gateway/rtu_frame_test.cpp)
fentra_gateway_test(rtu_worker_test gateway/rtu_worker_test.cpp)
fentra_gateway_test(rtu_line_test gateway/rtu_line_test.cpp)

# Interop with peers of other makers (pymodbus through socat, mbpoll) and the
# fentra-sim command. Host programs and ptys shared with other processes do
# not mix with an emulated target: native builds only.
if(NOT CMAKE_CROSSCOMPILING)
  fentra_gateway_test(interop_test gateway/interop_test.cpp)
  add_dependencies(interop_test fentra-sim)
  target_compile_definitions(interop_test PRIVATE
    FENTRA_SIM_EXE="$<TARGET_FILE:fentra-sim>" FENTRA_VERSION="${PROJECT_VERSION}"
    FENTRA_PYMODBUS_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/gateway/interop_pymodbus_server.py")
endif()
