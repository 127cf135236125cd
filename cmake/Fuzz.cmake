# Fuzz targets (libFuzzer): one program per reader of outside input, built only with
# -DKAVRO_FUZZ=ON and clang. scripts/fuzz configures a build of its own and runs them.
#
# They link a library of their own, instrumented for coverage and the sanitizers: the lowest layers
# (util, net, platform, core, which include nothing above them) and the readers under test.
file(GLOB_RECURSE KAVRO_FUZZ_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/util/*.cpp
  ${CMAKE_SOURCE_DIR}/src/net/*.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/*.cpp
  ${CMAKE_SOURCE_DIR}/src/core/*.cpp)
list(APPEND KAVRO_FUZZ_CORE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/adblock/adblock_rules.cpp
  ${CMAKE_SOURCE_DIR}/src/engine/outbound_sanitizer.cpp
  ${CMAKE_SOURCE_DIR}/src/mcp/request_reader.cpp
  ${CMAKE_SOURCE_DIR}/src/routing/policy_records.cpp
  ${CMAKE_SOURCE_DIR}/src/agents/record_fields.cpp
  ${CMAKE_SOURCE_DIR}/src/agents/agent_records.cpp
  ${CMAKE_SOURCE_DIR}/src/agents/confirmation_records.cpp)
add_library(kavro_fuzz_core STATIC ${KAVRO_FUZZ_CORE_SOURCES})
target_include_directories(kavro_fuzz_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(kavro_fuzz_core PRIVATE ${KAVRO_WARNINGS} ${KAVRO_FUZZ_FLAGS})
target_compile_definitions(kavro_fuzz_core PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE
  KAVRO_VERSION="${PROJECT_VERSION}")
target_link_libraries(kavro_fuzz_core PUBLIC
  Boost::headers CURL::libcurl nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads
  PkgConfig::SODIUM PkgConfig::BROTLIDEC PkgConfig::IDN2 PkgConfig::GIO)

set(KAVRO_FUZZ_TARGETS mcp_request json url address hosts records outbound)
foreach(name IN LISTS KAVRO_FUZZ_TARGETS)
  add_executable(fuzz_${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/${name}_fuzz.cpp)
  target_link_libraries(fuzz_${name} PRIVATE kavro_fuzz_core)
  target_compile_options(fuzz_${name} PRIVATE ${KAVRO_WARNINGS} ${KAVRO_FUZZ_FLAGS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endforeach()
