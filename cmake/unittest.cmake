# zv_add_unit_test(<target> SOURCES <file>... LIBRARIES <library>...)
# A GoogleTest executable from the sources, linked with the libraries and gtest_main,
# its tests registered with CTest one by one (listing them may take up to a minute on a
# loaded machine). Nothing is made when ZV_TESTS is off.
include_guard(GLOBAL)

function(zv_add_unit_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  if(NOT ZV_TESTS)
    return()
  endif()
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()
