# A desktop install under any prefix (`scripts/install`, or `cmake --install BUILD --prefix PREFIX`):
#   bin/kavro                                   the program
#   lib/kavro/                                  its resources and the engine (found beside bin/)
#   share/applications/<id>.desktop             the desktop entry, starting bin/kavro by its full path
#   share/icons/hicolor/<size>/apps/kavro.png   the icon in the desktop's icon theme
#   share/metainfo/<id>.metainfo.xml            the AppStream description for software centres
#   share/doc/kavro/README.md                   the README, which the settings page points to
# Run as root, the install also adds a copy of the engine that holds CAP_NET_ADMIN, runnable only
# by the group KAVRO_TUN_GROUP, so that its members get TUN mode without root. Every file installed
# is listed in BUILD/install_manifest.txt, which the target `uninstall` removes.

set(KAVRO_APP_ID com.dorvane.tiko.accelerator)
set(KAVRO_TUN_GROUP kavro-tun CACHE STRING
  "The group whose members may run the engine copy that holds CAP_NET_ADMIN (root installs)")
set(kavro_packaging ${CMAKE_SOURCE_DIR}/packaging/linux)
set(kavro_install_gen ${CMAKE_BINARY_DIR}/install-generated)

# A development build admits loopback subscription servers and the local development service in
# the page's security policy: fine in the build tree, never on a desktop.
if(KAVRO_DEVELOPMENT_BUILD)
  install(CODE "message(FATAL_ERROR \"${CMAKE_BINARY_DIR} holds a development build (KAVRO_DEVELOPMENT_BUILD=ON), which admits the loopback services; install a release build: scripts/install\")")
endif()

install(TARGETS kavro RUNTIME DESTINATION bin)
if(EXISTS ${CMAKE_SOURCE_DIR}/resources)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION lib/kavro)
endif()
install(PROGRAMS ${KAVRO_BUILD_RESOURCE_DIR}/sing-box/sing-box DESTINATION lib/kavro/sing-box)

# The entry names the program by its installed path, which is known only once the prefix is.
install(CODE "set(KAVRO_TEMPLATE \"${kavro_packaging}/kavro.desktop.in\")
  set(KAVRO_OUTPUT \"${kavro_install_gen}/${KAVRO_APP_ID}.desktop\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_desktop_entry.cmake\")")
install(FILES ${kavro_install_gen}/${KAVRO_APP_ID}.desktop DESTINATION share/applications)

configure_file(${kavro_packaging}/kavro.metainfo.xml ${kavro_install_gen}/${KAVRO_APP_ID}.metainfo.xml @ONLY)
install(FILES ${kavro_install_gen}/${KAVRO_APP_ID}.metainfo.xml DESTINATION share/metainfo)

foreach(kavro_icon IN ITEMS "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" kavro_icon "${kavro_icon}")
  list(GET kavro_icon 0 kavro_icon_size)
  list(GET kavro_icon 1 kavro_icon_file)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/${kavro_icon_file}
          DESTINATION share/icons/hicolor/${kavro_icon_size}/apps RENAME kavro.png)
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/kavro)

install(CODE "set(KAVRO_TUN_GROUP \"${KAVRO_TUN_GROUP}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_engine_capability.cmake\")")

# `cmake --build BUILD --target uninstall` removes what the last install of BUILD put in place.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
          -P ${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake
  VERBATIM)

if(KAVRO_BUILD_TESTS)
  add_test(NAME install_layout COMMAND ${CMAKE_SOURCE_DIR}/tests/install/check_install.sh ${CMAKE_BINARY_DIR})
endif()
