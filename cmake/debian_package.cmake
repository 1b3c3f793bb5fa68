# The Debian package (scripts/package-deb.sh runs CPack's DEB generator on a build folder): the
# installed layout above under /usr, the copyright file and changelog (installed by
# `cmake --install` too), and the dependencies that dpkg-shlibdeps reads off the executables
# and the webview library.
set(_doc "${CMAKE_INSTALL_DATADIR}/doc/tavrin-launcher")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/debian/copyright" DESTINATION "${_doc}")
# Debian wants the changelog compressed with the maximum level and no timestamp.
set(_changelog "${CMAKE_BINARY_DIR}/debian/changelog.gz")
add_custom_command(
  OUTPUT "${_changelog}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/debian"
  COMMAND gzip -9nc "${CMAKE_SOURCE_DIR}/packaging/debian/changelog" > "${_changelog}"
  DEPENDS "${CMAKE_SOURCE_DIR}/packaging/debian/changelog"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS "${_changelog}")
install(FILES "${_changelog}" DESTINATION "${_doc}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin-launcher)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR Tavrin)
set(CPACK_PACKAGE_CONTACT "Tavrin <support@tavrin.app>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tavrin.app")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installs, updates and starts Tavrin applications")
# CPack puts the summary in front as the synopsis line; lintian wants lines within 80 columns.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tavrin Launcher keeps one Tavrin application installed and current: it asks\n"
    "the update service for a newer build on the chosen channel, downloads and\n"
    "verifies it, puts it in place and starts the application.\n"
    "tavrin-launcher-cli runs the same operations without a window, for\n"
    "administrators and scripts.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The webview library lives in the program's own folder; dpkg-shlibdeps finds it there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/bin")
include(CPack)
