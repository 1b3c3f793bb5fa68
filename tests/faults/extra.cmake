# The fault tests share the update tests' sandbox, ZIP writer and installation checks.
if(TARGET tests_faults)
  target_sources(tests_faults PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../update/update_fixtures.cpp)
  target_link_libraries(tests_faults PRIVATE PkgConfig::LIBARCHIVE nlohmann_json::nlohmann_json OpenSSL::Crypto)
endif()
