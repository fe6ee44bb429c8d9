# The two functions every directory's CMakeLists uses for its tests and,
# for the readers, for the whole directory.

# Every test belongs to one tier, its CTest label, so that a run can pick
# tiers (ctest -L unit) or leave them out (ctest -LE 'load|fresh'):
#   unit       in process, no browser (a real SQLite file or nats-server may run)
#   browser    real browsers driven from the test process
#   crawl      the crawler binary, end to end, on loopback pages
#   system     what the crawler runs in: isolation, services, the install
#   load       long runs under load; cluster: a NATS cluster; fresh: a
#              clean Debian root; fuzz: libFuzzer runs; container, package:
#              the image and the Debian package
set(CRAWLER_TIERS unit browser crawl system load cluster fresh fuzz container package)

# crawler_tests(<tier> <target> [gtest_discover_tests options...])
#   discovers the GoogleTest cases of <target>, one CTest test each;
# crawler_tests(<tier> TESTS <name>...)
#   labels tests made with add_test.
function(crawler_tests tier what)
  if(NOT tier IN_LIST CRAWLER_TIERS)
    message(FATAL_ERROR "crawler_tests: unknown tier \"${tier}\" (one of: ${CRAWLER_TIERS})")
  endif()
  if(what STREQUAL "TESTS")
    set_tests_properties(${ARGN} PROPERTIES LABELS ${tier})
  else()
    # A second PROPERTIES adds to those given.
    gtest_discover_tests(${what} ${ARGN} PROPERTIES LABELS ${tier})
  endif()
endfunction()

# crawler_reader(<name> [SOURCES <file>...] [PRIVATE <library>...]
#                [UNIT_TESTS <file>...] [READ_TESTS <file>...]
#                [CRAWL_TESTS <file>...] [CRAWL_TIMEOUT <seconds>])
# A reader's directory: the library <name> (by default from <name>.h and
# <name>.cc) and its tests, each kind in one binary when it has files:
#   <name>_unit_test   UNIT_TESTS, no browser;
#   <name>_read_test   READ_TESTS (default <name>_read_test.cc when it
#                      exists): the reader called in process, all cases on
#                      one Chromium, so the binary is one CTest test;
#   <name>_test        CRAWL_TESTS (default <name>_test.cc when it exists):
#                      the reader through the crawler binary.
function(crawler_reader name)
  cmake_parse_arguments(R "" "CRAWL_TIMEOUT" "SOURCES;PRIVATE;UNIT_TESTS;READ_TESTS;CRAWL_TESTS"
                        ${ARGN})
  if(NOT R_SOURCES)
    set(R_SOURCES ${name}.h ${name}.cc)
  endif()
  add_library(${name} ${R_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC helpers db browser base PRIVATE ${R_PRIVATE} crawler_options)
  if(NOT CRAWLER_TESTS)
    return()
  endif()

  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT R_READ_TESTS AND EXISTS ${dir}/${name}_read_test.cc)
    set(R_READ_TESTS ${name}_read_test.cc)
  endif()
  if(NOT R_CRAWL_TESTS AND EXISTS ${dir}/${name}_test.cc)
    set(R_CRAWL_TESTS ${name}_test.cc)
  endif()
  if(NOT R_CRAWL_TIMEOUT)
    set(R_CRAWL_TIMEOUT 400)
  endif()

  if(R_UNIT_TESTS)
    add_executable(${name}_unit_test ${R_UNIT_TESTS})
    target_link_libraries(${name}_unit_test PRIVATE ${name} GTest::gtest_main crawler_options)
    crawler_tests(unit ${name}_unit_test)
  endif()
  if(R_READ_TESTS)
    add_executable(${name}_read_test ${R_READ_TESTS})
    target_link_libraries(${name}_read_test PRIVATE ${name} testutil crawler_options)
    add_test(NAME ${name}_read COMMAND ${name}_read_test)
    # Its cases run one after another: started first, it ends with the rest.
    set_tests_properties(${name}_read PROPERTIES TIMEOUT 900 COST 1000)
    crawler_tests(browser TESTS ${name}_read)
  endif()
  if(R_CRAWL_TESTS)
    add_executable(${name}_test ${R_CRAWL_TESTS})
    target_link_libraries(${name}_test PRIVATE testutil GTest::gtest_main crawler_options)
    add_dependencies(${name}_test crawler)
    crawler_tests(crawl ${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${R_CRAWL_TIMEOUT})
  endif()
endfunction()
