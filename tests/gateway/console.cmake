# The console for people (label "gateway").
if(TARGET gateway_console)
  gateway_app_test(console_test gateway_console gateway/console_test.cpp)
endif()
