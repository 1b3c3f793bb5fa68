# The update tests build ZIP fixtures at run time with libarchive and deflate chunks with zlib;
# the signature tests make their own Ed25519 keys and signatures with OpenSSL. (The Windows
# build's own list is in tests/windows/extra.cmake.)
if(TARGET tests_update)
  target_link_libraries(tests_update PRIVATE PkgConfig::LIBARCHIVE nlohmann_json::nlohmann_json OpenSSL::Crypto ZLIB::ZLIB)
endif()
