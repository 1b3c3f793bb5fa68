# `cmake --install`: the launcher and its webview library in a private folder (the launcher
# reads launcher_config.json beside its real executable), a command on PATH, a menu entry and
# an icon. The installed configuration puts applications in the user's data folder, since the
# program folder is not writable for users.
include(GNUInstallDirs)
set(_private "${CMAKE_INSTALL_LIBDIR}/tavrin-launcher")
install(TARGETS tavrin-launcher tavrin-launcher-cli RUNTIME DESTINATION "${_private}")
install(FILES "${TAVRIN_WEBVIEW_COPY}" DESTINATION "${_private}")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/launcher_config.json" DESTINATION "${_private}")
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  foreach(tool tavrin-launcher tavrin-launcher-cli)
    file(CREATE_LINK \"../${_private}/\${tool}\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${tool}\" SYMBOLIC)
  endforeach()
")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/tavrin-launcher.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/tavrin-launcher.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
