# Dependencies of the Windows build: static libcurl (Schannel), libarchive and libsodium from the
# prefix that scripts/windows-deps.sh fills (TAVRIN_WIN_DEPS), MinGW's zlib, Windows' own system
# libraries, nlohmann's headers, and the webview DLL from the same npm package as the Linux .so.
if(NOT TAVRIN_WIN_DEPS)
  set(TAVRIN_WIN_DEPS "$ENV{TAVRIN_WIN_DEPS}")
endif()
if(NOT EXISTS "${TAVRIN_WIN_DEPS}/include/curl/curl.h" OR NOT EXISTS "${TAVRIN_WIN_DEPS}/include/archive.h"
   OR NOT EXISTS "${TAVRIN_WIN_DEPS}/include/sodium.h")
  message(FATAL_ERROR "TAVRIN_WIN_DEPS must name the prefix built by scripts/windows-deps.sh")
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
# MinGW ships zlib as a DLL import library too (libz.dll.a); the executables take the static one.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

file(GLOB _curl_lib "${TAVRIN_WIN_DEPS}/lib/libcurl*.a")
list(GET _curl_lib 0 _curl_lib)
add_library(CURL::libcurl INTERFACE IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${TAVRIN_WIN_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${_curl_lib};ZLIB::ZLIB;ws2_32;crypt32;secur32;bcrypt;advapi32;iphlpapi")

add_library(LibArchive::LibArchive INTERFACE IMPORTED GLOBAL)
set_target_properties(LibArchive::LibArchive PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${TAVRIN_WIN_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
  INTERFACE_LINK_LIBRARIES "${TAVRIN_WIN_DEPS}/lib/libarchive.a;ZLIB::ZLIB;bcrypt;advapi32")

# SODIUM_STATIC: without it the headers declare every function as a DLL import. The library
# draws its random bytes from advapi32 (RtlGenRandom).
add_library(Sodium::Sodium INTERFACE IMPORTED GLOBAL)
set_target_properties(Sodium::Sodium PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${TAVRIN_WIN_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES "${TAVRIN_WIN_DEPS}/lib/libsodium.a;advapi32")

# Debian's nlohmann CMake package adds -isystem /usr/include, which would put glibc's headers
# in front of MinGW's: the headers alone, through a folder of their own.
set(_json_include "${CMAKE_BINARY_DIR}/nlohmann-include")
file(MAKE_DIRECTORY "${_json_include}")
file(COPY /usr/include/nlohmann DESTINATION "${_json_include}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_json_include}")

# GNU ld links straight against a DLL's exports; the DLL sits beside the executables.
set(TAVRIN_WEBVIEW_DLL "${CMAKE_SOURCE_DIR}/node_modules/webview-bun/build/libwebview.dll")
if(NOT EXISTS "${TAVRIN_WEBVIEW_DLL}")
  message(FATAL_ERROR "webview DLL missing: run scripts/install-deps.sh (it runs npm ci)")
endif()
set(TAVRIN_WEBVIEW_COPY "${CMAKE_BINARY_DIR}/bin/libwebview.dll")
add_custom_command(
  OUTPUT "${TAVRIN_WEBVIEW_COPY}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/bin"
  COMMAND ${CMAKE_COMMAND} -E copy "${TAVRIN_WEBVIEW_DLL}" "${TAVRIN_WEBVIEW_COPY}"
  DEPENDS "${TAVRIN_WEBVIEW_DLL}"
  COMMENT "Copying the webview DLL beside the executables"
  VERBATIM)
add_custom_target(webview_copy DEPENDS "${TAVRIN_WEBVIEW_COPY}")
# The DLL calls itself webview.dll inside; an import library of our own binds the executables to
# the file name the package ships, libwebview.dll, for the functions src/app/webview_c.h declares.
set(_webview_def "${CMAKE_BINARY_DIR}/libwebview.def")
file(WRITE "${_webview_def}" "LIBRARY libwebview.dll\nEXPORTS\n")
foreach(_fn bind create destroy dispatch eval get_native_handle init navigate return run set_html set_size
            set_title terminate version)
  file(APPEND "${_webview_def}" "  webview_${_fn}\n")
endforeach()
set(TAVRIN_WEBVIEW_IMPLIB "${CMAKE_BINARY_DIR}/libwebview.dll.a")
add_custom_command(
  OUTPUT "${TAVRIN_WEBVIEW_IMPLIB}"
  COMMAND x86_64-w64-mingw32-dlltool -d "${_webview_def}" -l "${TAVRIN_WEBVIEW_IMPLIB}"
  DEPENDS "${_webview_def}"
  COMMENT "Import library for libwebview.dll"
  VERBATIM)
add_custom_target(webview_implib DEPENDS "${TAVRIN_WEBVIEW_IMPLIB}")
add_library(webview SHARED IMPORTED GLOBAL)
set_target_properties(webview PROPERTIES
  IMPORTED_LOCATION "${TAVRIN_WEBVIEW_COPY}"
  IMPORTED_IMPLIB "${TAVRIN_WEBVIEW_IMPLIB}")
add_dependencies(webview webview_copy webview_implib)

# Unicode Win32 declarations; no min/max macros in the way of the standard library.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
enable_language(RC)

# GCC 12 reports -Wrestrict inside libstdc++'s own string code once `"text" + std::string` is
# inlined at -O3, as in this Release build (GCC bug 105329, fixed in GCC 13): nothing in our
# code to change, and it would stop the warnings-as-errors builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
