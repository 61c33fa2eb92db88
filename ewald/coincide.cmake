# Sites at distance 0 for the real-space sum.
target_sources(ewald PRIVATE ${CMAKE_CURRENT_LIST_DIR}/coincide.cpp)

if(ZV_TESTS)
  add_executable(ewald_coincide_test ${CMAKE_CURRENT_LIST_DIR}/tests/coincide_test.cpp)
  target_link_libraries(ewald_coincide_test PRIVATE ewald GTest::gtest_main)
  gtest_discover_tests(ewald_coincide_test)
endif()
