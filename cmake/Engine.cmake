# The engine the program runs: installed as the resource "sing-box/sing-box", its SHA-256 pinned
# into the program at build time. A packager names the real engine with -DKAVRO_ENGINE_FILE=...;
# left empty, the stand-in engine of tests/fakes is installed and pinned, so that tests and a
# first run work without one.

set(KAVRO_ENGINE_FILE "" CACHE FILEPATH
  "Engine executable installed as the resource sing-box/sing-box and pinned by its SHA-256 (empty: the stand-in engine)")

if(KAVRO_ENGINE_FILE)
  if(NOT EXISTS "${KAVRO_ENGINE_FILE}")
    message(FATAL_ERROR "KAVRO_ENGINE_FILE names no file: ${KAVRO_ENGINE_FILE}")
  endif()
  set(kavro_engine_source "${KAVRO_ENGINE_FILE}")
  set(kavro_engine_depends "${KAVRO_ENGINE_FILE}")
elseif(TARGET kavro_fake_engine)
  set(kavro_engine_source "$<TARGET_FILE:kavro_fake_engine>")
  set(kavro_engine_depends kavro_fake_engine)
else()
  message(FATAL_ERROR "Name the engine with -DKAVRO_ENGINE_FILE=..., or build the stand-in engine (KAVRO_BUILD_TESTS=ON)")
endif()

# The resource directory of the build tree: the engine, beside copies of resources/ (point
# KAVRO_RESOURCE_DIR here to run the program from the build tree).
set(KAVRO_BUILD_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)
set(kavro_engine_pin ${CMAKE_BINARY_DIR}/generated/engine_pin.h)
add_custom_command(
  OUTPUT ${kavro_engine_pin} ${KAVRO_BUILD_RESOURCE_DIR}/sing-box/sing-box
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KAVRO_BUILD_RESOURCE_DIR}/sing-box
  COMMAND ${CMAKE_COMMAND} -E copy ${kavro_engine_source} ${KAVRO_BUILD_RESOURCE_DIR}/sing-box/sing-box
  COMMAND ${CMAKE_COMMAND} -DFILE=${kavro_engine_source} -DOUT=${kavro_engine_pin}
          -P ${CMAKE_SOURCE_DIR}/cmake/engine_pin.cmake
  DEPENDS ${kavro_engine_depends} ${CMAKE_SOURCE_DIR}/cmake/engine_pin.cmake
  COMMENT "Pinning the engine's SHA-256"
  VERBATIM)
target_sources(kavro_core PRIVATE ${kavro_engine_pin})

if(EXISTS ${CMAKE_SOURCE_DIR}/resources)
  add_custom_target(kavro_build_resources ALL
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources ${KAVRO_BUILD_RESOURCE_DIR}
    VERBATIM)
endif()
