# Browser tests of the interface page: node's test runner drives Debian's Chromium through
# playwright-core against the page assembled as the launcher assembles it.
find_program(TAVRIN_NODE node)
if(TAVRIN_NODE AND EXISTS /usr/bin/chromium AND EXISTS "${CMAKE_SOURCE_DIR}/node_modules/playwright-core")
  file(GLOB _ui_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/ui/*.test.mjs")
  add_test(NAME ui
    COMMAND ${TAVRIN_NODE} --test --test-concurrency=1 ${_ui_tests}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
  set_tests_properties(ui PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "TAVRIN_BUILD_DIR=${CMAKE_BINARY_DIR};TAVRIN_UI_SCREENSHOTS=${CMAKE_BINARY_DIR}/ui-screenshots")
else()
  message(STATUS "ui tests disabled: node, /usr/bin/chromium or playwright-core missing")
endif()
