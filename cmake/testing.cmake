# GoogleTest: Debian's packaged build on Linux; on Windows the same sources
# (from the googletest package) compiled by the cross toolchain.
if(WIN32)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# netcheck_add_gtest(NAME SOURCES... [LIBS ...] [NOT_LISTED pattern])
# On Linux every case becomes its own CTest test; under Wine one process per
# executable keeps the run short (each Wine start costs hundreds of ms).
# NOT_LISTED (a gtest filter pattern) keeps out of the list the cases that
# only a script can run, in the setting it makes for them.
function(netcheck_add_gtest name)
  cmake_parse_arguments(ARG "" "NOT_LISTED" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  else()
    if(ARG_NOT_LISTED)
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
                           TEST_FILTER "-${ARG_NOT_LISTED}")
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()

# Every tests/fuzz/*_fuzzer.cpp, for the fuzz build and the test builds
# alike: collector_* targets link the collector's core (Linux only), the
# others the agent's.
function(netcheck_add_fuzzers)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/*_fuzzer.cpp)
  foreach(src ${sources})
    get_filename_component(fuzzer ${src} NAME_WE)
    if(fuzzer MATCHES "^collector_")
      if(NOT TARGET collector_core)
        continue()
      endif()
      netcheck_add_fuzzer(${fuzzer} ${src} LIBS collector_core)
    else()
      netcheck_add_fuzzer(${fuzzer} ${src} LIBS netcheck_core)
    endif()
  endforeach()
endfunction()

# Fuzz targets: with NETCHECK_FUZZ (clang) a real libFuzzer binary; in every
# test build a replay executable that runs the checked-in corpus through the
# same entry point, so CI keeps the corpus green under the sanitizers.
function(netcheck_add_fuzzer name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(NETCHECK_FUZZ)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  elseif(NETCHECK_BUILD_TESTS AND NOT WIN32)
    add_executable(${name}_replay ${source} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${corpus})
  endif()
endfunction()
