# Tests: every folder under tests/unit and tests/integration becomes one GoogleTest program,
# named after the folder, so new test files need no change here.
find_package(GTest REQUIRED)
include(GoogleTest)

function(kavro_add_test_folders kind)
  file(GLOB folders LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/${kind}/*)
  foreach(folder ${folders})
    if(NOT IS_DIRECTORY ${folder})
      continue()
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
    if(NOT sources)
      continue()
    endif()
    get_filename_component(area ${folder} NAME)
    set(target ${kind}_${area})
    add_executable(${target} ${sources})
    target_compile_options(${target} PRIVATE ${KAVRO_WARNINGS})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE kavro_core GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      KAVRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KAVRO_BINARY_DIR="${CMAKE_BINARY_DIR}"
      $<$<BOOL:${KAVRO_SANITIZE}>:KAVRO_SANITIZED_BUILD>)
    if(TARGET kavro_test_support)
      target_link_libraries(${target} PRIVATE kavro_test_support)
    endif()
    foreach(dep ${KAVRO_TEST_RUNTIME_DEPS})
      add_dependencies(${target} ${dep})
    endforeach()
    gtest_discover_tests(${target}
      TEST_PREFIX "${kind}.${area}."
      PROPERTIES LABELS ${kind}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# Shared helpers of the tests (temporary directories, fake servers started as real processes).
file(GLOB KAVRO_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
if(KAVRO_TEST_SUPPORT_SOURCES)
  add_library(kavro_test_support STATIC ${KAVRO_TEST_SUPPORT_SOURCES})
  target_include_directories(kavro_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(kavro_test_support PRIVATE ${KAVRO_WARNINGS})
  target_link_libraries(kavro_test_support PUBLIC kavro_core GTest::gtest OpenSSL::SSL)
  # Tests tell the sanitized build (scripts/sanitize) by KAVRO_SANITIZED_BUILD
  # (tests/support/sanitized_build.h).
  target_compile_definitions(kavro_test_support PUBLIC
    KAVRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KAVRO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    $<$<BOOL:${KAVRO_SANITIZE}>:KAVRO_SANITIZED_BUILD>)
endif()

include(${CMAKE_SOURCE_DIR}/tests/fakes/fakes.cmake OPTIONAL)

kavro_add_test_folders(unit)
# The window host's side of the bridge, without the host: its script, its reading of the page's
# messages and its answer texts, and the rules and texts of a page whose web process ended, need
# nothing of GTK or WebKit.
if(TARGET unit_shell)
  target_sources(unit_shell PRIVATE ${CMAKE_SOURCE_DIR}/src/shell/bridge_script.cpp
    ${CMAKE_SOURCE_DIR}/src/shell/page_recovery.cpp)
endif()
kavro_add_test_folders(integration)
if(TARGET integration_fakes AND TARGET kavro_fake_engine_pure)
  target_link_libraries(integration_fakes PRIVATE kavro_fake_engine_pure)
endif()

# The checks of the source tree that scripts/test runs, on trees of their own.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME scripts.check_platform_words
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/scripts/check_platform_words_test.py)
set_tests_properties(scripts.check_platform_words PROPERTIES LABELS scripts)
add_test(NAME scripts.make_update_package
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/scripts/make_update_package_test.py)
set_tests_properties(scripts.make_update_package PROPERTIES LABELS scripts)
add_test(NAME scripts.install
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/scripts/install_test.py)
set_tests_properties(scripts.install PROPERTIES LABELS scripts)

find_package(benchmark REQUIRED)
file(GLOB KAVRO_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
if(KAVRO_BENCH_SOURCES)
  add_executable(kavro_bench ${KAVRO_BENCH_SOURCES})
  target_compile_options(kavro_bench PRIVATE ${KAVRO_WARNINGS})
  target_link_libraries(kavro_bench PRIVATE kavro_core benchmark::benchmark benchmark::benchmark_main)
  # Benchmarks of the connection path run against the stand-in engine and the fake endpoints.
  if(TARGET kavro_test_support)
    target_link_libraries(kavro_bench PRIVATE kavro_test_support)
    foreach(dep ${KAVRO_TEST_RUNTIME_DEPS})
      add_dependencies(kavro_bench ${dep})
    endforeach()
  endif()
  target_compile_definitions(kavro_bench PRIVATE
    KAVRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KAVRO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # `cmake --build build --target bench` builds and runs every benchmark.
  add_custom_target(bench
    COMMAND kavro_bench --benchmark_counters_tabular=true
    DEPENDS kavro_bench
    USES_TERMINAL)
endif()

# The yardstick of bench/window_bench.py: a minimal WebKitGTK window beside which the program's
# window is measured.
if(TARGET PkgConfig::WEBKIT)
  add_executable(kavro_bench_minimal_window ${CMAKE_SOURCE_DIR}/bench/window/minimal_window.cpp)
  target_compile_options(kavro_bench_minimal_window PRIVATE ${KAVRO_WARNINGS})
  target_link_libraries(kavro_bench_minimal_window PRIVATE PkgConfig::WEBKIT)
endif()
