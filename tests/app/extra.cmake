# A launcher identical to tavrin-launcher but carrying a probe page that exercises the window
# operations and reports back through the trace.
set(_probe "${CMAKE_SOURCE_DIR}/tests/data/app/probe_page")
tavrin_embed_page(tavrin_ui_probe "${_probe}/index.html" "${_probe}/styles.css" "${_probe}/script.js")
add_executable(tavrin-launcher-probe "${CMAKE_SOURCE_DIR}/src/app/main.cpp" "${CMAKE_SOURCE_DIR}/src/app/webview_host.cpp")
target_link_libraries(tavrin-launcher-probe PRIVATE tavrin_app tavrin_ui_probe webview)

# Prints the page exactly as the launcher assembles it (the data: URL), for the browser tests.
add_executable(tavrin-page-dump "${CMAKE_CURRENT_SOURCE_DIR}/app/tools/page_dump.cpp")
target_link_libraries(tavrin-page-dump PRIVATE tavrin_app tavrin_ui)

if(TARGET tests_app)
  add_dependencies(tests_app tavrin-launcher-probe tavrin-page-dump)
endif()

# The same launcher carrying a page that measures the bridge during a window drag
# (scripts/bench-window-drag.sh).
set(_drag_probe "${CMAKE_SOURCE_DIR}/tests/data/app/drag_probe_page")
tavrin_embed_page(tavrin_ui_drag_probe "${_drag_probe}/index.html" "${_drag_probe}/styles.css" "${_drag_probe}/script.js")
add_executable(tavrin-launcher-drag-probe "${CMAKE_SOURCE_DIR}/src/app/main.cpp" "${CMAKE_SOURCE_DIR}/src/app/webview_host.cpp")
target_link_libraries(tavrin-launcher-drag-probe PRIVATE tavrin_app tavrin_ui_drag_probe webview)
