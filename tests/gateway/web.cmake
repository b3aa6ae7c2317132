# The status endpoint (label "gateway"): the gateway on the simulated sensor
# with its endpoint, asked by curl and plain sockets; promtool checks the
# metrics where the prometheus package is installed. gateway_app_test comes
# from app.cmake.
if(NOT TARGET gateway_app OR NOT TARGET gateway_web)
  return()
endif()
gateway_app_test(web_gateway_test gateway_app gateway/web_gateway_test.cpp)
add_dependencies(web_gateway_test fentra-gateway)
# The command under test, run through the emulator in a cross build.
target_compile_definitions(web_gateway_test PRIVATE
  FENTRA_GATEWAY_EXE="$<TARGET_FILE:fentra-gateway>" FENTRA_EMULATOR="${emulator}"
  FENTRA_VERSION="${PROJECT_VERSION}")
