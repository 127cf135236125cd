# The program (window host + core) and the command harness.

# The window host: GTK 3 + WebKitGTK 4.1 (the tray icon speaks D-Bus through GIO, in the core).
# Only the program links it.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

# The page: ui/ is built with Vite into ui/dist, every file is compressed with Brotli and the
# document table is generated as a C++ source of the program. Rebuilt when a page source changes.
option(KAVRO_DEVELOPMENT_BUILD "Admit the local development service in the page's security policy" OFF)
set(KAVRO_EMBEDDED_DOCUMENTS ${CMAKE_BINARY_DIR}/generated/embedded_documents.cpp)
set(KAVRO_EMBED_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/embed_documents.mjs)
find_program(KAVRO_NODE node REQUIRED)
if(KAVRO_BUILD_UI)
  find_program(KAVRO_NPM npm REQUIRED)
  file(GLOB_RECURSE KAVRO_UI_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/src/* ${CMAKE_SOURCE_DIR}/ui/public/*)
  list(APPEND KAVRO_UI_INPUTS ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/package.json
    ${CMAKE_SOURCE_DIR}/ui/package-lock.json ${CMAKE_SOURCE_DIR}/ui/vite.config.ts ${CMAKE_SOURCE_DIR}/ui/tsconfig.json)
  add_custom_command(OUTPUT ${KAVRO_EMBEDDED_DOCUMENTS}
    # A development build's page may fall back to the local development service; a release page never does.
    COMMAND ${CMAKE_COMMAND} -E env KAVRO_DEVELOPMENT_BUILD=$<BOOL:${KAVRO_DEVELOPMENT_BUILD}> KAVRO_VERSION=${PROJECT_VERSION}
            ${KAVRO_NPM} run build --silent -- --logLevel warn
    COMMAND ${KAVRO_NODE} ${KAVRO_EMBED_SCRIPT} ${CMAKE_SOURCE_DIR}/ui/dist ${KAVRO_EMBEDDED_DOCUMENTS}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
    DEPENDS ${KAVRO_UI_INPUTS} ${KAVRO_EMBED_SCRIPT}
    COMMENT "Building the page and embedding its documents"
    VERBATIM)
else()
  # Without the page the program still runs and answers every request with status 500.
  add_custom_command(OUTPUT ${KAVRO_EMBEDDED_DOCUMENTS}
    COMMAND ${KAVRO_NODE} ${KAVRO_EMBED_SCRIPT} --empty ${KAVRO_EMBEDDED_DOCUMENTS}
    DEPENDS ${KAVRO_EMBED_SCRIPT}
    VERBATIM)
endif()

file(GLOB_RECURSE KAVRO_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(kavro_shell OBJECT ${KAVRO_SHELL_SOURCES} ${KAVRO_EMBEDDED_DOCUMENTS})
target_compile_options(kavro_shell PRIVATE ${KAVRO_WARNINGS})
target_compile_definitions(kavro_shell PRIVATE KAVRO_DEVELOPMENT_BUILD=$<BOOL:${KAVRO_DEVELOPMENT_BUILD}>)
target_link_libraries(kavro_shell PUBLIC kavro_core PkgConfig::WEBKIT)

add_executable(kavro ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_compile_options(kavro PRIVATE ${KAVRO_WARNINGS})
target_link_libraries(kavro PRIVATE kavro_shell)

# kavro-e2e: the program for the whole-program tests. Its own entry point (tests/e2e/program) lets
# subscription downloads take the fake endpoints on 127.0.0.1 for public servers; `kavro` never
# contains that, whatever this option says. Never installed.
option(KAVRO_E2E_PROGRAM "Also build kavro-e2e, the program with the whole-program tests' address rules" OFF)
if(KAVRO_E2E_PROGRAM)
  add_executable(kavro-e2e ${CMAKE_SOURCE_DIR}/tests/e2e/program/main.cpp)
  target_compile_options(kavro-e2e PRIVATE ${KAVRO_WARNINGS})
  target_include_directories(kavro-e2e PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(kavro-e2e PRIVATE kavro_shell)
endif()

file(GLOB KAVRO_INVOKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/invoke/*.cpp)
if(KAVRO_INVOKE_SOURCES)
  add_executable(kavro-invoke ${KAVRO_INVOKE_SOURCES})
  target_compile_options(kavro-invoke PRIVATE ${KAVRO_WARNINGS})
  target_link_libraries(kavro-invoke PRIVATE kavro_core)
  # Integration tests drive the harness as a child process: rebuild it with them.
  list(APPEND KAVRO_TEST_RUNTIME_DEPS kavro-invoke)
endif()
