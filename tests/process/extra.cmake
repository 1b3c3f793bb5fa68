# The stand-in application that the process and application-operation tests start, and a driver
# that runs several launcher operations in one process.
add_executable(tavrin-test-app ${CMAKE_CURRENT_LIST_DIR}/helpers/test_app.cpp)
target_link_libraries(tavrin-test-app PRIVATE PkgConfig::X11 nlohmann_json::nlohmann_json)

add_executable(tavrin-app-ops-driver ${CMAKE_CURRENT_LIST_DIR}/helpers/app_ops_driver.cpp)
target_link_libraries(tavrin-app-ops-driver PRIVATE tavrin_api)

add_executable(tavrin-process-bench ${CMAKE_CURRENT_LIST_DIR}/helpers/check_running_bench.cpp)
target_link_libraries(tavrin-process-bench PRIVATE tavrin_process)

if(TARGET tests_process)
  add_dependencies(tests_process tavrin-test-app)
  target_link_libraries(tests_process PRIVATE PkgConfig::X11)
endif()
if(TARGET tests_api)
  add_dependencies(tests_api tavrin-test-app tavrin-app-ops-driver)
endif()
