# A desktop install under any prefix (`cmake --install BUILD --prefix PREFIX`):
#   bin/kavro                                   the program
#   lib/kavro/                                  its resources and the engine (found beside bin/)
#   share/applications/<id>.desktop             the desktop entry, starting bin/kavro by its full path
#   share/icons/hicolor/<size>/apps/kavro.png   the icon in the desktop's icon theme
#   share/metainfo/<id>.metainfo.xml            the AppStream description for software centres
# Run as root, the install also grants the engine CAP_NET_ADMIN so that TUN mode works without root.

set(KAVRO_APP_ID com.dorvane.tiko.accelerator)
set(kavro_packaging ${CMAKE_SOURCE_DIR}/packaging/linux)
set(kavro_install_gen ${CMAKE_BINARY_DIR}/install-generated)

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

install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_engine_capability.cmake)

if(KAVRO_BUILD_TESTS)
  add_test(NAME install_layout COMMAND ${CMAKE_SOURCE_DIR}/tests/install/check_install.sh ${CMAKE_BINARY_DIR})
endif()
