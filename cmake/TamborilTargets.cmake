# Helpers for the project's own targets.

set(TAMBORIL_WARNINGS -Wall -Wextra)

# tamboril_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(tamboril_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TAMBORIL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# tamboril_sanitizer_defaults(target): in the ThreadSanitizer tree, builds
# the sanitizer's defaults (tests/support/tsan_defaults.cpp) into an
# executable. Every test gets them; so must every tool a test starts.
function(tamboril_sanitizer_defaults target)
  if(TAMBORIL_SANITIZE STREQUAL "thread")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/tsan_defaults.cpp)
  endif()
endfunction()

# tamboril_test(name SOURCES ... [LIBS ...] [LABELS ...] [CONCURRENCY])
# CONCURRENCY marks a test that the ThreadSanitizer build tree also runs.
function(tamboril_test name)
  cmake_parse_arguments(A "CONCURRENCY" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TAMBORIL_SANITIZE STREQUAL "thread" AND NOT A_CONCURRENCY)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  tamboril_sanitizer_defaults(${name})
  target_compile_options(${name} PRIVATE ${TAMBORIL_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TAMBORIL_SOURCE_DIR_PATH="${CMAKE_SOURCE_DIR}"
                                             TAMBORIL_DEPS_DIR_PATH="${TAMBORIL_DEPS_DIR}")
  set(labels ${A_LABELS})
  if(A_CONCURRENCY)
    list(APPEND labels concurrency)
    set_property(GLOBAL APPEND PROPERTY TAMBORIL_CONCURRENCY_TESTS ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Test discovery splits list-valued properties, so the environment carries
  # one variable; the same facts are compiled in as well.
  set(props TIMEOUT ${A_TIMEOUT} ENVIRONMENT "TAMBORIL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# tamboril_bench(name SOURCES ... [LIBS ...])
function(tamboril_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(TAMBORIL_SANITIZE)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TAMBORIL_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY TAMBORIL_BENCHES ${name})
endfunction()

# tamboril_bundle_target(target): `target` writes files into the bundle.
function(tamboril_bundle_target target)
  set_property(GLOBAL APPEND PROPERTY TAMBORIL_BUNDLE_TARGETS ${target})
endfunction()

function(tamboril_finish_test_groups)
  get_property(benches GLOBAL PROPERTY TAMBORIL_BENCHES)
  add_custom_target(benches DEPENDS ${benches})
  # What the ThreadSanitizer tree builds: the concurrency tests only.
  get_property(concurrency GLOBAL PROPERTY TAMBORIL_CONCURRENCY_TESTS)
  add_custom_target(concurrency_tests DEPENDS ${concurrency})
  # Everything the application bundle holds.
  get_property(bundle GLOBAL PROPERTY TAMBORIL_BUNDLE_TARGETS)
  add_custom_target(bundle ALL)
  if(bundle)
    add_dependencies(bundle ${bundle})
  endif()
endfunction()
