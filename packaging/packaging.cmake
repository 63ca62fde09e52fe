# Installation layout and the two Debian packages: velmora-nuvessa (the program) and
# velmora-relay (the relay server run by systemd). Built by scripts/package.sh.
include(GNUInstallDirs)

set(VN_PKG_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS velmora-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
install(FILES ${VN_PKG_DIR}/velmora-relay.service DESTINATION lib/systemd/system COMPONENT relay)
install(FILES ${VN_PKG_DIR}/velmora-relay.conf DESTINATION /etc COMPONENT relay)
# man pages are shipped compressed, as Debian's policy asks.
set(VN_RELAY_MAN_GZ ${CMAKE_BINARY_DIR}/velmora-relay.1.gz)
add_custom_command(OUTPUT ${VN_RELAY_MAN_GZ}
  COMMAND gzip -9n -c ${VN_PKG_DIR}/velmora-relay.1 > ${VN_RELAY_MAN_GZ}
  DEPENDS ${VN_PKG_DIR}/velmora-relay.1 VERBATIM)
add_custom_target(vn_relay_man ALL DEPENDS ${VN_RELAY_MAN_GZ})
install(FILES ${VN_RELAY_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT relay)

if(VN_BUILD_CONSOLE)
  install(TARGETS velmora-nuvessa RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT nuvessa)
  install(FILES ${VN_PKG_DIR}/velmora-nuvessa.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT nuvessa)
  install(FILES ${VN_PKG_DIR}/velmora-nuvessa.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT nuvessa)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VENDOR "Velmora Nuvessa")
set(CPACK_PACKAGE_CONTACT "Velmora Nuvessa developers <dev@velmora-nuvessa.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)

set(CPACK_DEBIAN_NUVESSA_PACKAGE_NAME velmora-nuvessa)
set(CPACK_DEBIAN_NUVESSA_PACKAGE_DEPENDS "fonts-noto-color-emoji, fonts-dejavu-core")
set(CPACK_COMPONENT_NUVESSA_DESCRIPTION
  "Two-way studio link for radio\nLow-latency 48 kHz stereo audio between a studio and a remote reporter through a\nrelay server, with an on-air cue, a chat and a local HTTP stream for playout software.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME velmora-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RELAY_DESCRIPTION
  "Relay server for Velmora Nuvessa studio links\nPairs the two ends of a room and forwards their audio, cue and chat packets;\nruns as a hardened systemd service.")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
  ${VN_PKG_DIR}/relay/conffiles ${VN_PKG_DIR}/relay/postinst
  ${VN_PKG_DIR}/relay/prerm ${VN_PKG_DIR}/relay/postrm)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENTS_ALL relay)
if(VN_BUILD_CONSOLE)
  list(APPEND CPACK_COMPONENTS_ALL nuvessa)
endif()
include(CPack)
