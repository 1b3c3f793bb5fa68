# The update tests build ZIP fixtures at run time with libarchive.
if(TARGET tests_update)
  target_link_libraries(tests_update PRIVATE PkgConfig::LIBARCHIVE nlohmann_json::nlohmann_json)
endif()
# The signature tests make their own Ed25519 keys and signatures.
if(TARGET tests_update)
  target_link_libraries(tests_update PRIVATE OpenSSL::Crypto)
endif()
