# The manifest tests read ZIPs through the service's own library. (The Windows build leaves them
# out, with the nginx tests: see tests/windows/extra.cmake.)
if(TARGET tests_net AND TARGET tavrin_service_catalog)
  target_link_libraries(tests_net PRIVATE tavrin_service_catalog)
endif()
# The service's front end (its per-client password limit among it) is a Linux library.
if(TARGET tests_net AND TARGET tavrin_service_front)
  target_link_libraries(tests_net PRIVATE tavrin_service_front)
endif()
# The chunk tests inflate a chunk's archive bytes alone, as a launcher will.
if(TARGET tests_net)
  target_link_libraries(tests_net PRIVATE ZLIB::ZLIB)
endif()
