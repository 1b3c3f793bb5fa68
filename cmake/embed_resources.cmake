# Embeds a page, its style sheet and its script into a generated C++ table (UI_HTML, UI_CSS,
# UI_JS) so that an executable carries its page inside. Creates the static library `target`.
function(tavrin_embed_page target html css js)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp")
  set(entries "UI_HTML=${html}|UI_CSS=${css}|UI_JS=${js}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DENTRIES=${entries}"
            -P "${CMAKE_SOURCE_DIR}/cmake/generate_resources.cmake"
    DEPENDS "${html}" "${css}" "${js}" "${CMAKE_SOURCE_DIR}/cmake/generate_resources.cmake"
    COMMENT "Embedding ${html}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src")
endfunction()

# The page script: the ES modules under ui/src/ bundled by esbuild (an npm development package,
# installed by `npm ci`, which scripts/install-deps.sh runs) into one classic script in the build
# folder. esbuild runs on the build host, also for the Windows cross build. Sets `out_var` to the
# bundle's path.
function(tavrin_bundle_page_script out_var)
  set(bundler "${CMAKE_SOURCE_DIR}/ui/bundle.mjs")
  set(esbuild_package "${CMAKE_SOURCE_DIR}/node_modules/esbuild/package.json")
  find_program(TAVRIN_NODE_EXECUTABLE node NO_CMAKE_FIND_ROOT_PATH)
  if(NOT TAVRIN_NODE_EXECUTABLE)
    message(FATAL_ERROR "Node.js (node) is missing: the page script is bundled with esbuild, which runs "
                        "under node. Run scripts/install-deps.sh.")
  endif()
  execute_process(COMMAND "${TAVRIN_NODE_EXECUTABLE}" "${bundler}" --version
                  RESULT_VARIABLE status OUTPUT_VARIABLE version ERROR_VARIABLE error
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT EXISTS "${esbuild_package}")
    message(FATAL_ERROR "esbuild is missing: the page script (ui/src/) is bundled with esbuild from npm. "
                        "Run scripts/install-deps.sh, or `npm ci` in ${CMAKE_SOURCE_DIR}.\n${error}")
  endif()
  message(STATUS "Bundling the page script with esbuild ${version}")

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/ui/src/*")
  set(out "${CMAKE_BINARY_DIR}/ui/script.js")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${TAVRIN_NODE_EXECUTABLE}" "${bundler}" "${out}"
    DEPENDS ${sources} "${bundler}" "${esbuild_package}"
    COMMENT "Bundling ui/src/ into the page script"
    VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
