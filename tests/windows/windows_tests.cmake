# GoogleTest for the Windows build: Debian's sources (googletest package), built with the cross
# toolchain into static libraries (it defines the GTest:: targets itself).
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The Linux build whose update service the tests start (through Wine's support for Unix
# programs); linked into the Windows bin folder under the name the tests use.
set(TAVRIN_LINUX_BUILD_DIR "${CMAKE_SOURCE_DIR}/build" CACHE PATH "Linux build with bin/tavrin-update-service")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
file(CREATE_LINK "${TAVRIN_LINUX_BUILD_DIR}/bin/tavrin-update-service" "${CMAKE_BINARY_DIR}/bin/tavrin-update-service"
     SYMBOLIC)
