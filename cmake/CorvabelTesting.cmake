# corvabel_add_test(<target> SOURCES <files...> LIBS <libs...> [LABEL unit|integration|e2e]
#                   [FIXTURES <fixture...>] [ARGS <args...>] [NAME <ctest name>])
# Builds one GoogleTest binary and registers it with CTest under a label.
# A binary holding tests of several labels is registered once per label with
# a gtest filter: tests of suites named *Integration* carry the integration
# label, everything else the given one.
find_package(GTest REQUIRED)

# The test binaries' own sources (the tests, their fakes and fixtures) compile
# without optimisation in every build type: the code under test is the
# libraries', built as the build type says, and an unoptimised test file
# compiles in less than half the time, which is most of a cold build's tail
# on a machine with few cores. The shared precompiled header gets the same
# level, or GCC would refuse it (__OPTIMIZE__ differs).
set(CORVABEL_TEST_OPT_FLAGS $<$<COMPILE_LANGUAGE:CXX>:-O0>)

# GoogleTest and gMock, asio, fmt and the standard headers the tests use most,
# precompiled once and reused by every test binary (they cost more to parse
# than most test files themselves, and every unity batch of tests parsed them
# again, in both builds). Only with CORVABEL_UNITY_BUILD: the plain build
# compiles each file as written.
#
# A precompiled header is used only where the macros it was built with are
# defined the same way, so asio's and fmt's settings (those their CMake
# targets give their users) are given to every test binary, whether it links
# them or not.
set(CORVABEL_TEST_PCH_DEFINITIONS ASIO_STANDALONE ASIO_NO_DEPRECATED FMT_SHARED)
set(CORVABEL_TEST_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <coroutine> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <expected> <filesystem> <fstream> <functional> <future> <iostream>
  <map> <memory> <mutex> <optional> <random> <set> <span> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/connect.hpp>
  <asio/detached.hpp> <asio/error.hpp> <asio/experimental/as_tuple.hpp> <asio/io_context.hpp>
  <asio/ip/tcp.hpp> <asio/post.hpp> <asio/read.hpp> <asio/steady_timer.hpp> <asio/strand.hpp>
  <asio/this_coro.hpp> <asio/use_awaitable.hpp> <asio/write.hpp>
  <gtest/gtest.h> <gmock/gmock.h>)
if(CORVABEL_UNITY_BUILD)
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/corvabel_test_pch.cpp" CONTENT "int main() { return 0; }\n")
  add_executable(corvabel_test_pch "${CMAKE_BINARY_DIR}/corvabel_test_pch.cpp")
  target_link_libraries(corvabel_test_pch PRIVATE GTest::gtest GTest::gmock asio::asio fmt::fmt corvabel_build_flags)
  target_compile_definitions(corvabel_test_pch PRIVATE ${CORVABEL_TEST_PCH_DEFINITIONS})
  # GTK's flags bring -pthread (and with it _REENTRANT), which a precompiled
  # header must share with its users: every test binary gets it.
  target_compile_options(corvabel_test_pch PRIVATE -pthread ${CORVABEL_TEST_OPT_FLAGS})
  target_precompile_headers(corvabel_test_pch PRIVATE ${CORVABEL_TEST_PCH_HEADERS})
endif()

# gtest's TempDir() (TEST_TMPDIR) of every test binary: a folder of this build,
# where the tests' named scratch folders go instead of the machine's /tmp. So a
# run leaves nothing behind outside the build folder, and two runs at once (two
# clones, or a clone's two builds) never share a folder their tests name.
set(CORVABEL_TEST_TMPDIR "${CMAKE_BINARY_DIR}/test-tmp")
file(MAKE_DIRECTORY "${CORVABEL_TEST_TMPDIR}")

# Every binary a test of the unit label runs; the sanitizer build builds only these.
add_custom_target(corvabel_unit_tests)

function(corvabel_add_test target)
  cmake_parse_arguments(T "" "LABEL;NAME;TIMEOUT" "SOURCES;LIBS;FIXTURES;ARGS;ENV" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_NAME)
    set(T_NAME ${target})
  endif()
  if(NOT TARGET ${target})
    add_executable(${target} ${T_SOURCES})
    target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main corvabel_build_flags)
    target_compile_definitions(${target} PRIVATE
      CORVABEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      CORVABEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    target_compile_options(${target} PRIVATE ${CORVABEL_TEST_OPT_FLAGS})
    if(CORVABEL_UNITY_BUILD)
      target_compile_options(${target} PRIVATE -pthread)
      target_compile_definitions(${target} PRIVATE ${CORVABEL_TEST_PCH_DEFINITIONS})
      target_precompile_headers(${target} REUSE_FROM corvabel_test_pch)
    endif()
  endif()
  if(T_LABEL STREQUAL "unit")
    add_dependencies(corvabel_unit_tests ${target})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${target} ${T_ARGS})
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL})
  if(T_TIMEOUT)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  else()
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 300)
  endif()
  if(T_FIXTURES)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  list(APPEND T_ENV "TEST_TMPDIR=${CORVABEL_TEST_TMPDIR}")
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
endfunction()

# The throw-away PostgreSQL of the tests (scripts/pg-test-server), as the CTest
# fixture "postgres": started before the first test that requires it and
# stopped after the last, whatever happens. The server's files live in a
# temporary folder; the build tree only holds pg-test/connection.env, whose
# folder tests find in CORVABEL_PG_TEST_DIR. Defined once, by the first folder
# that asks for it.
set(CORVABEL_PG_TEST_DIR "${CMAKE_BINARY_DIR}/pg-test")
function(corvabel_postgres_fixture)
  get_property(defined GLOBAL PROPERTY CORVABEL_POSTGRES_FIXTURE)
  if(defined)
    return()
  endif()
  set_property(GLOBAL PROPERTY CORVABEL_POSTGRES_FIXTURE ON)
  set(script "${CMAKE_SOURCE_DIR}/scripts/pg-test-server")
  add_test(NAME pg_test_server_start COMMAND ${script} start ${CORVABEL_PG_TEST_DIR})
  add_test(NAME pg_test_server_stop COMMAND ${script} stop ${CORVABEL_PG_TEST_DIR})
  set_tests_properties(pg_test_server_start PROPERTIES FIXTURES_SETUP postgres LABELS integration TIMEOUT 120)
  set_tests_properties(pg_test_server_stop PROPERTIES FIXTURES_CLEANUP postgres LABELS integration TIMEOUT 60)
endfunction()

# A private Secret Service for the tests (scripts/secret-service-session):
# gnome-keyring on a D-Bus session of its own, as the CTest fixture
# "secret_service". Tests find its session.env in the folder that
# CORVABEL_SECRET_SERVICE_STATE names. Defined once.
set(CORVABEL_SECRET_SERVICE_STATE "${CMAKE_BINARY_DIR}/secret-service")
function(corvabel_secret_service_fixture)
  get_property(defined GLOBAL PROPERTY CORVABEL_SECRET_SERVICE_FIXTURE)
  if(defined)
    return()
  endif()
  set_property(GLOBAL PROPERTY CORVABEL_SECRET_SERVICE_FIXTURE ON)
  set(script "${CMAKE_SOURCE_DIR}/scripts/secret-service-session")
  add_test(NAME secret_service_start COMMAND ${script} start ${CORVABEL_SECRET_SERVICE_STATE})
  add_test(NAME secret_service_stop COMMAND ${script} stop ${CORVABEL_SECRET_SERVICE_STATE})
  set_tests_properties(secret_service_start PROPERTIES FIXTURES_SETUP secret_service LABELS integration TIMEOUT 60)
  set_tests_properties(secret_service_stop PROPERTIES FIXTURES_CLEANUP secret_service LABELS integration TIMEOUT 60)
endfunction()
