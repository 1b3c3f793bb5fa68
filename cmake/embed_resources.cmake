# Embeds ui/index.html, ui/styles.css and ui/script.js into a generated C++ table so that the
# launcher carries its page inside the executable.
set(TAVRIN_UI_FILES
  "UI_HTML=${CMAKE_SOURCE_DIR}/ui/index.html"
  "UI_CSS=${CMAKE_SOURCE_DIR}/ui/styles.css"
  "UI_JS=${CMAKE_SOURCE_DIR}/ui/script.js")
set(TAVRIN_EMBEDDED_CPP "${CMAKE_BINARY_DIR}/generated/embedded_resources.cpp")
set(_deps)
foreach(entry IN LISTS TAVRIN_UI_FILES)
  string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
  list(APPEND _deps "${file}")
endforeach()
string(REPLACE ";" "|" _entries "${TAVRIN_UI_FILES}")
add_custom_command(
  OUTPUT "${TAVRIN_EMBEDDED_CPP}"
  COMMAND ${CMAKE_COMMAND} "-DOUT=${TAVRIN_EMBEDDED_CPP}" "-DENTRIES=${_entries}"
          -P "${CMAKE_SOURCE_DIR}/cmake/generate_resources.cmake"
  DEPENDS ${_deps} "${CMAKE_SOURCE_DIR}/cmake/generate_resources.cmake"
  COMMENT "Embedding the interface page"
  VERBATIM)
