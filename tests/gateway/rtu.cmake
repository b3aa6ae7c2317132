# Link-layer suites (label "gateway"): the RTU master's frames and limits, and
# the port worker with the real driver against the simulated sensor on a
# pseudo-terminal.

function(fentra_gateway_test name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gateway ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE fentra_m4_objects gateway_rtu gateway_sim
                        GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS gateway TIMEOUT 120)
endfunction()

fentra_gateway_test(rtu_frame_test gateway/rtu_frame_test.cpp)
fentra_gateway_test(rtu_worker_test gateway/rtu_worker_test.cpp)
