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
