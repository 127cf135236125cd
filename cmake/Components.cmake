# The program (window host + core) and the command harness.

# The window host: GTK 3 + WebKitGTK 4.1 + AppIndicator. Only the program links it.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(APPIND REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

file(GLOB_RECURSE KAVRO_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_executable(kavro ${CMAKE_SOURCE_DIR}/src/main.cpp ${KAVRO_SHELL_SOURCES})
target_compile_options(kavro PRIVATE ${KAVRO_WARNINGS})
target_link_libraries(kavro PRIVATE kavro_core PkgConfig::WEBKIT PkgConfig::APPIND)

file(GLOB KAVRO_INVOKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/invoke/*.cpp)
if(KAVRO_INVOKE_SOURCES)
  add_executable(kavro-invoke ${KAVRO_INVOKE_SOURCES})
  target_compile_options(kavro-invoke PRIVATE ${KAVRO_WARNINGS})
  target_link_libraries(kavro-invoke PRIVATE kavro_core)
  # Integration tests drive the harness as a child process: rebuild it with them.
  list(APPEND KAVRO_TEST_RUNTIME_DEPS kavro-invoke)
endif()
