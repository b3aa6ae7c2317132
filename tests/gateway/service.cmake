# The gateway as a service (label "gateway"): readiness and watchdog pings on
# a socket standing in for the service manager's, and SIGHUP reopening the
# events file. gateway_app_test comes from app.cmake.
if(TARGET gateway_service AND TARGET gateway_app)
  gateway_app_test(service_test gateway_app gateway/service_test.cpp)
endif()
