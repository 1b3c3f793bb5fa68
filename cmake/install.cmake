# `cmake --install` and the Debian package: the launcher and its webview library in a private
# folder (the launcher reads launcher_config.json beside its real executable), a command on
# PATH, a menu entry and an icon. The installed configuration puts applications in the user's
# data folder, since the program folder is not writable for users.
include(GNUInstallDirs)
# Not CMAKE_INSTALL_LIBDIR: under /usr that is the multiarch folder, meant for shared libraries
# of the system, not for one program's private files.
set(_private "lib/tavrin-launcher")
install(TARGETS tavrin-launcher tavrin-launcher-cli RUNTIME DESTINATION "${_private}")
install(FILES "${TAVRIN_WEBVIEW_COPY}" DESTINATION "${_private}")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/launcher_config.json" DESTINATION "${_private}")
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  foreach(tool tavrin-launcher tavrin-launcher-cli)
    file(CREATE_LINK \"../${_private}/\${tool}\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${tool}\" SYMBOLIC)
  endforeach()
  # The prebuilt webview library carries its symbols; a stripping install (the package) drops
  # them as it does the executables'.
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_private}/${TAVRIN_WEBVIEW_SONAME}\")
  endif()
")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/tavrin-launcher.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/tavrin-launcher.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

include(cmake/debian_package.cmake)
