# The update tests build ZIP fixtures at run time with libarchive.
if(TARGET tests_update AND WIN32)
  target_link_libraries(tests_update PRIVATE LibArchive::LibArchive nlohmann_json::nlohmann_json)
elseif(TARGET tests_update)
  target_link_libraries(tests_update PRIVATE PkgConfig::LIBARCHIVE nlohmann_json::nlohmann_json)
endif()
if(TARGET tests_update AND NOT WIN32)
  # The signature tests make their own Ed25519 keys and signatures with OpenSSL.
  target_link_libraries(tests_update PRIVATE OpenSSL::Crypto)
elseif(TARGET tests_update)
  # Linux-only cases: keys made with OpenSSL (the Windows seam has no Ed25519 verifier), and
  # archives made by the producers' own Linux tools.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/offer_signature_test.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/archive_sources_test.cpp PROPERTIES HEADER_FILE_ONLY ON)
endif()
