# Reciprocal-space sum with its set-up, the ways a run ends, the pomrath driver.
target_sources(ewald PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/stop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kspace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kspace-estimates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kspace-layouts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strings.cpp)

if(ZV_TESTS)
  add_executable(ewald_kspace_test ${CMAKE_CURRENT_LIST_DIR}/tests/kspace_test.cpp)
  target_link_libraries(ewald_kspace_test PRIVATE ewald GTest::gtest_main)
  gtest_discover_tests(ewald_kspace_test)
  add_executable(ewald_strings_test ${CMAKE_CURRENT_LIST_DIR}/tests/strings_test.cpp)
  target_link_libraries(ewald_strings_test PRIVATE ewald GTest::gtest_main)
  gtest_discover_tests(ewald_strings_test)
  add_executable(ewald_sum_test ${CMAKE_CURRENT_LIST_DIR}/tests/ewald_sum_test.cpp)
  target_link_libraries(ewald_sum_test PRIVATE ewald GTest::gtest_main)
  gtest_discover_tests(ewald_sum_test)
endif()

add_executable(pomrath ${CMAKE_CURRENT_LIST_DIR}/pomrath.cpp)
target_link_libraries(pomrath PRIVATE ewald)
if(ZV_TESTS)
  add_e2e_cases(pomrath ${CMAKE_CURRENT_LIST_DIR}/tests/pomrath)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kspace.cpp ${CMAKE_CURRENT_LIST_DIR}/kspace-layouts.cpp
    PROPERTIES COMPILE_OPTIONS "-fvect-cost-model=dynamic")
endif()
