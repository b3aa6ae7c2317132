# --check's reading of the settings and threshold files (label "gateway").
if(TARGET gateway_check)
  gateway_app_test(check_test gateway_check gateway/check_test.cpp)
endif()
