# Helpers for the project's own targets.

# The project's own code builds without warnings; `make test` turns them
# into errors (TAMBORIL_WERROR) so that none slips in.
option(TAMBORIL_WERROR "Treat warnings in the project's own code as errors" OFF)
set(TAMBORIL_WARNINGS -Wall -Wextra -Wshadow -Wfloat-conversion)
if(TAMBORIL_WERROR)
  list(APPEND TAMBORIL_WARNINGS -Werror)
endif()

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

# tamboril_test(name SOURCES ... [LIBS ...] [LABELS ...] [CONCURRENCY] [UNTRUSTED_INPUT] [SERIAL])
# CONCURRENCY marks a test that the ThreadSanitizer build tree also runs;
# UNTRUSTED_INPUT one that reads what comes from outside (model, state and
# quantizer files, hub listings and downloads, settings, audio files), which
# the AddressSanitizer + UndefinedBehaviorSanitizer tree also runs. SERIAL
# runs it while no other test runs (measurements through the sound server
# that a loaded machine would disturb).
function(tamboril_test name)
  cmake_parse_arguments(A "CONCURRENCY;UNTRUSTED_INPUT;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TAMBORIL_SANITIZE STREQUAL "thread" AND NOT A_CONCURRENCY)
    return()
  endif()
  if(TAMBORIL_SANITIZE MATCHES "address" AND NOT A_UNTRUSTED_INPUT)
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
  if(A_UNTRUSTED_INPUT)
    list(APPEND labels untrusted_input)
    set_property(GLOBAL APPEND PROPERTY TAMBORIL_UNTRUSTED_INPUT_TESTS ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Test discovery splits list-valued properties, so the environment carries
  # one variable; the same facts are compiled in as well.
  set(props TIMEOUT ${A_TIMEOUT} ENVIRONMENT "TAMBORIL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
  # For the same reason the labels (a list) are set by a file of our own that
  # ctest reads after the discovered tests, which are named in ${name}_TESTS.
  if(labels)
    set(label_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${label_file}"
      "if(DEFINED ${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_file}")
  endif()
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
  # What the AddressSanitizer tree builds: the tests of untrusted input, and
  # the targets that such tests run (TAMBORIL_UNTRUSTED_INPUT_TARGETS).
  get_property(untrusted GLOBAL PROPERTY TAMBORIL_UNTRUSTED_INPUT_TESTS)
  get_property(untrusted_targets GLOBAL PROPERTY TAMBORIL_UNTRUSTED_INPUT_TARGETS)
  add_custom_target(untrusted_input_tests DEPENDS ${untrusted} ${untrusted_targets})
  # Everything the application bundle holds.
  get_property(bundle GLOBAL PROPERTY TAMBORIL_BUNDLE_TARGETS)
  add_custom_target(bundle ALL)
  if(bundle)
    add_dependencies(bundle ${bundle})
  endif()
endfunction()
