# The erfc table and the real-space sums.
target_sources(ewald PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/erfc-table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/r-space.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads.cpp)

if(ZV_TESTS)
  add_executable(erfc_test
    ${CMAKE_CURRENT_LIST_DIR}/tests/erfc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/r_space_test.cpp)
  target_link_libraries(erfc_test PRIVATE ewald GTest::gtest_main)
  gtest_discover_tests(erfc_test)
endif()
