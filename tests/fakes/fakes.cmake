# Test infrastructure that stands in for the outside world: the stand-in engine (a C++ program of
# its own, never linked into the client) and the fake public endpoints (a node script).

file(GLOB KAVRO_FAKE_ENGINE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fakes/engine/*.cpp)
# What the stand-in reads of a connection's first bytes and of durations: pure functions, also
# linked into the stand-in's own tests, which check them case by case.
set(KAVRO_FAKE_ENGINE_PURE_SOURCES
  ${CMAKE_SOURCE_DIR}/tests/fakes/engine/duration.cpp
  ${CMAKE_SOURCE_DIR}/tests/fakes/engine/sniff.cpp)
list(REMOVE_ITEM KAVRO_FAKE_ENGINE_SOURCES ${KAVRO_FAKE_ENGINE_PURE_SOURCES})
add_library(kavro_fake_engine_pure STATIC ${KAVRO_FAKE_ENGINE_PURE_SOURCES})
target_compile_options(kavro_fake_engine_pure PRIVATE ${KAVRO_WARNINGS})
target_link_libraries(kavro_fake_engine_pure PUBLIC Boost::headers)
# The engine's key table is data, compiled into the stand-in so that the installed binary (and
# the digest pinned beside it) carries it.
set(KAVRO_FAKE_ENGINE_KEYS ${CMAKE_SOURCE_DIR}/tests/fakes/engine/engine-keys.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KAVRO_FAKE_ENGINE_KEYS})
file(READ ${KAVRO_FAKE_ENGINE_KEYS} KAVRO_FAKE_ENGINE_KEYS_TEXT)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/fake_engine_keys.cpp
  CONTENT "namespace standin {\nextern const char* const kEngineKeysJson;\nconst char* const kEngineKeysJson = R\"KEYS(@KAVRO_FAKE_ENGINE_KEYS_TEXT@)KEYS\";\n}  // namespace standin\n"
  @ONLY)
add_executable(kavro_fake_engine ${KAVRO_FAKE_ENGINE_SOURCES} ${CMAKE_BINARY_DIR}/generated/fake_engine_keys.cpp)
target_compile_options(kavro_fake_engine PRIVATE ${KAVRO_WARNINGS})
target_compile_definitions(kavro_fake_engine PRIVATE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_link_libraries(kavro_fake_engine PRIVATE kavro_fake_engine_pure Boost::headers nlohmann_json::nlohmann_json
  Threads::Threads)

# Installed where the client looks for its engine among the resources; the digest beside it is
# what a test build pins.
set(KAVRO_TEST_RESOURCE_DIR ${CMAKE_BINARY_DIR}/test-resources)
add_custom_command(TARGET kavro_fake_engine POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KAVRO_TEST_RESOURCE_DIR}/sing-box
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kavro_fake_engine> ${KAVRO_TEST_RESOURCE_DIR}/sing-box/sing-box
  COMMAND ${CMAKE_COMMAND} -DFILE=${KAVRO_TEST_RESOURCE_DIR}/sing-box/sing-box
          -DOUT=${KAVRO_TEST_RESOURCE_DIR}/sing-box/sing-box.sha256 -P ${CMAKE_SOURCE_DIR}/tests/fakes/digest.cmake
  VERBATIM)
list(APPEND KAVRO_TEST_RUNTIME_DEPS kavro_fake_engine)

find_program(KAVRO_NODE_EXECUTABLE node REQUIRED)
find_program(KAVRO_OPENSSL_EXECUTABLE openssl REQUIRED)
find_program(KAVRO_CAPSH_EXECUTABLE capsh PATHS /usr/sbin /sbin)
if(NOT KAVRO_CAPSH_EXECUTABLE)
  set(KAVRO_CAPSH_EXECUTABLE "")
endif()

if(TARGET kavro_test_support)
  target_compile_definitions(kavro_test_support PUBLIC
    KAVRO_TEST_RESOURCE_DIR="${KAVRO_TEST_RESOURCE_DIR}"
    KAVRO_FAKE_ENGINE="${KAVRO_TEST_RESOURCE_DIR}/sing-box/sing-box"
    KAVRO_FAKE_ENDPOINTS_SCRIPT="${CMAKE_SOURCE_DIR}/tests/fakes/endpoints/server.js"
    KAVRO_NODE_EXECUTABLE="${KAVRO_NODE_EXECUTABLE}"
    KAVRO_OPENSSL_EXECUTABLE="${KAVRO_OPENSSL_EXECUTABLE}"
    KAVRO_CAPSH_EXECUTABLE="${KAVRO_CAPSH_EXECUTABLE}")
endif()
