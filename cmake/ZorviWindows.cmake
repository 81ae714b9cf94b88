# The Windows build (cmake/toolchain-mingw64.cmake): the agent's side only, zorvi.exe and the
# unit tests that run on Windows, with src/platform/windows in place of the POSIX services.
# Included by the top-level CMakeLists.txt when the target system is Windows; the Linux build
# never reads this file.
#
# OpenSSL comes from OPENSSL_ROOT_DIR, a static cross-build (scripts/build-windows makes and
# caches it). Tests run under Wine (CMAKE_CROSSCOMPILING_EMULATOR, set by the toolchain).

include(Warnings)
include(ZorviHeaders)
include(ZorviProduction)

find_package(Threads REQUIRED)

# Static OpenSSL, whose socket BIOs and certificate store need WinSock and CryptoAPI.
set(OPENSSL_USE_STATIC_LIBS TRUE)
if(OPENSSL_ROOT_DIR)
  # The toolchain searches only under its find roots: the cross-built OpenSSL is one.
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()
find_package(OpenSSL 3 REQUIRED)
foreach(t OpenSSL::Crypto OpenSSL::SSL)
  set_property(TARGET ${t} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
endforeach()

# zorvi_link_headers(<target> <folder> [ROOT <dir>]): zorvi_expose_headers for a folder other
# than the current one (the platform headers sit above src/platform/windows, which builds them).
function(zorvi_link_headers target folder)
  cmake_parse_arguments(ARG "" "ROOT" "" ${ARGN})
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${PROJECT_SOURCE_DIR}/src)
  endif()
  file(RELATIVE_PATH rel ${ARG_ROOT} ${folder})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.h)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${rel})
  foreach(h ${headers})
    get_filename_component(name ${h} NAME)
    file(CREATE_LINK ${h} ${root}/${rel}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# The unit tests that mean something on Windows and need no Linux-only support (network
# namespaces, the loopback HTTP fixtures, systemd): a test program named here is built by
# zorvi_add_test, every other is left out. The input-hardening and trust-boundary tables run
# here from the same sources as on Linux: the local server's readers and sessions
# (wsserver_tests), the page parameter readers (wrappers_tests), the command line, command loop
# and version file (host_tests; the systemd maintenance cases skip themselves, the service is
# windows_service_tests'), and the agent's rules and page messages (agent_tests). Not yet here:
# engine_tests, engine_speed_tests and engine_firewall_tests (some of their cases fail or, now
# and then, hang under Wine); the end-to-end suite (tests/windows/wine_e2e.sh) covers what they
# would through the program itself.
set(ZORVI_WINDOWS_TESTS base_tests windows_platform_tests windows_service_tests
                        engine_route_tests wsserver_tests wrappers_tests host_tests agent_tests)

if(ZORVI_BUILD_TESTS)
  enable_testing()
  # GoogleTest from Debian's source, compiled by the cross compiler like the code it tests.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()

  # The portable test doubles and fixtures: the fake clock, the in-memory streams, the fake ICMP
  # network, the loopback sockets (over platform/socket_api.h), the temporary folder and the
  # scoped environment variable. The fake DHCP server is Linux's (Wine has no port 68 of its
  # own), and so are testing/http and testing/testserver (plimsek-server is not built here).
  set(testing_dir ${PROJECT_SOURCE_DIR}/testing)
  add_library(zorvi_testing EXCLUDE_FROM_ALL
              ${testing_dir}/fake_clock.cpp ${testing_dir}/fake_icmp.cpp
              ${testing_dir}/loopback.cpp ${testing_dir}/memory_stream.cpp ${testing_dir}/pipe.cpp
              ${testing_dir}/scoped_env.cpp ${testing_dir}/temp_dir.cpp)
  zorvi_link_headers(zorvi_testing ${testing_dir} ROOT ${PROJECT_SOURCE_DIR})
  target_link_libraries(zorvi_testing PUBLIC zorvi_platform)
  zorvi_warnings(zorvi_testing)
endif()

# A Wine prefix of the build tree's own, and no Wine chatter. The prefix is made (about 10 s the
# first time) and Wine's services are left to settle before the first test: a program started
# while a new prefix is still being set up may not find the system's programs yet.
set(ZORVI_WINE_ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine;WINEDEBUG=-all")
if(ZORVI_BUILD_TESTS AND CMAKE_CROSSCOMPILING_EMULATOR)
  get_filename_component(wine_dir ${CMAKE_CROSSCOMPILING_EMULATOR} DIRECTORY)
  find_program(ZORVI_WINESERVER NAMES wineserver wineserver64 HINTS ${wine_dir} /usr/lib/wine)
  add_test(NAME windows_wine_prefix
           COMMAND sh -c "\"$0\" wineboot --init && \"$1\" --wait"
                   ${CMAKE_CROSSCOMPILING_EMULATOR} ${ZORVI_WINESERVER})
  set_tests_properties(windows_wine_prefix PROPERTIES LABELS windows TIMEOUT 120
                       ENVIRONMENT "${ZORVI_WINE_ENVIRONMENT}" FIXTURES_SETUP wine_prefix)
endif()

# zorvi_add_test for Windows: the same signature as cmake/ZorviTesting.cmake's. One ctest test
# per program, run under Wine (GoogleTest's per-case discovery would start Wine once more for
# every program at each run).
function(zorvi_add_test name)
  if(NOT ZORVI_BUILD_TESTS OR NOT name IN_LIST ZORVI_WINDOWS_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY ZORVI_TEST_TARGETS ${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zorvi_testing GTest::gmock GTest::gtest
                                        GTest::gtest_main Threads::Threads)
  zorvi_warnings(${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "windows;${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "${ZORVI_WINE_ENVIRONMENT}" FIXTURES_REQUIRED wine_prefix)
  if(ARG_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

add_subdirectory(src/base)
add_subdirectory(src/platform/windows src/platform)
add_subdirectory(src/tls)
add_subdirectory(src/engine)
add_subdirectory(src/engine/net)
add_subdirectory(src/engine/serverconfig)
add_subdirectory(src/engine/report)
add_subdirectory(src/engine/speed)
add_subdirectory(src/engine/firewall)
add_subdirectory(src/engine/route)
add_subdirectory(src/engine/voip)
add_subdirectory(src/engine/dhcp)
add_subdirectory(src/engine/capacity)
add_subdirectory(src/wsserver)
add_subdirectory(src/agent)
add_subdirectory(src/agent/wrappers)
add_subdirectory(src/host)
# The host's CMakeLists names the program zorvi; on Windows it is zorvi.exe.
zorvi_write_production_sources(${CMAKE_BINARY_DIR}/production_sources.txt)
