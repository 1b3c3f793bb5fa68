if(TARGET tests_e2e)
  add_dependencies(tests_e2e tavrin-demo-app)
  set_tests_properties(e2e PROPERTIES TIMEOUT 600)
endif()
