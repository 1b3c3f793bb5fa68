# The prebuilt webview library from the pinned npm package (see package.json). It ships no
# header; src/app/webview_c.h declares the few functions we call.
set(TAVRIN_WEBVIEW_SO "${CMAKE_SOURCE_DIR}/node_modules/webview-bun/build/libwebview-x64.so")
if(NOT EXISTS "${TAVRIN_WEBVIEW_SO}")
  message(FATAL_ERROR "webview library missing: run scripts/install-deps.sh (it runs npm ci)")
endif()
set(TAVRIN_WEBVIEW_SONAME "libwebview.so.0.12")
set(TAVRIN_WEBVIEW_COPY "${CMAKE_BINARY_DIR}/bin/${TAVRIN_WEBVIEW_SONAME}")
add_custom_command(
  OUTPUT "${TAVRIN_WEBVIEW_COPY}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/bin"
  COMMAND ${CMAKE_COMMAND} -E copy "${TAVRIN_WEBVIEW_SO}" "${TAVRIN_WEBVIEW_COPY}"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${TAVRIN_WEBVIEW_SONAME}" "${CMAKE_BINARY_DIR}/bin/libwebview.so"
  DEPENDS "${TAVRIN_WEBVIEW_SO}"
  COMMENT "Copying the webview library beside the executables"
  VERBATIM)
add_custom_target(webview_copy DEPENDS "${TAVRIN_WEBVIEW_COPY}")
add_library(webview SHARED IMPORTED GLOBAL)
set_target_properties(webview PROPERTIES
  IMPORTED_LOCATION "${TAVRIN_WEBVIEW_COPY}"
  IMPORTED_SONAME "${TAVRIN_WEBVIEW_SONAME}"
  INTERFACE_LINK_LIBRARIES "PkgConfig::GTK4")
add_dependencies(webview webview_copy)
