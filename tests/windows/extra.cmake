# Helpers of the Windows test run.
add_executable(tavrin-log-writer "${CMAKE_CURRENT_SOURCE_DIR}/log/tools/log_writer.cpp")
target_link_libraries(tavrin-log-writer PRIVATE tavrin_log)
add_dependencies(tests_log tavrin-log-writer)

if(TARGET tests_update)
  target_link_libraries(tests_update PRIVATE LibArchive::LibArchive nlohmann_json::nlohmann_json ZLIB::ZLIB)
  # Linux-only cases: keys made with OpenSSL (offer_judging_test.cpp holds the signature cases
  # that need none), archives made by the producers' own Linux tools, and the staged rollout
  # simulation, which publishes with the Linux publisher's tool.
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/update/offer_signature_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/update/rollout_simulation_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/update/offer_freshness_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/update/archive_sources_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/update/delta_update_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/update/integrity_test.cpp PROPERTIES HEADER_FILE_ONLY ON)
endif()

if(TARGET tests_net)
  # Linux-only cases: the build manifests are made by the Linux service's library from archives
  # of the Linux zip tools, the publisher's tool is a Linux program, and nginx runs only on the
  # Linux side (the mirror cases run both); the service's front end is met on the wire with
  # Linux sockets.
  # The range fetch cases stay on Linux too, like the delta update cases they serve: under Wine
  # their keep-alive scripted server once left a case waiting until the suite's time limit.
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/net/build_manifest_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/net/publish_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/net/publish_chunks_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/net/mirror_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/net/range_fetcher_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/net/service_front_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/net/service_defences_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/net/password_attempts_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/net/redirect_policy_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/net/nginx_test.cpp PROPERTIES HEADER_FILE_ONLY ON)
endif()

add_dependencies(tests_platform tavrin-launcher-cli)
# The Ed25519 cross-check against OpenSSL is Linux-only; the seam's fixed-vector table runs here too.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/platform/ed25519_openssl_test.cpp PROPERTIES HEADER_FILE_ONLY ON)

# The application-operation suite: its launch and focus cases start the X11 stand-in
# application and watch it through /proc, so that file stays Linux's; the operations through a
# launcher process (update, channel, installed copy) run here with the driver.
add_executable(tavrin-app-ops-driver ${CMAKE_CURRENT_SOURCE_DIR}/process/helpers/app_ops_driver.cpp)
target_link_libraries(tavrin-app-ops-driver PRIVATE tavrin_api)
if(TARGET tests_api)
  add_dependencies(tests_api tavrin-app-ops-driver)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/api/app_ops_test.cpp PROPERTIES HEADER_FILE_ONLY ON)
endif()

# The whole update through tavrin-launcher-cli.exe under Wine against the Linux service.
add_test(NAME wine_cli_update
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/cli_update_e2e.sh ${CMAKE_BINARY_DIR}/bin
                 ${TAVRIN_LINUX_BUILD_DIR}/bin)
set_tests_properties(wine_cli_update PROPERTIES TIMEOUT 600)

# The setup program that scripts/build-windows.sh writes into this build's dist/ folder (as
# scripts/test-windows.sh runs it): install, upgrade and uninstall under Wine.
add_test(NAME wine_setup
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/setup_e2e.sh ${CMAKE_BINARY_DIR}/dist/tavrin-launcher-setup-x64.exe
                 ${CMAKE_BINARY_DIR}/bin ${TAVRIN_LINUX_BUILD_DIR}/bin)
set_tests_properties(wine_setup PROPERTIES TIMEOUT 600)
