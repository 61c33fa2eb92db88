# Partridge-Schwenke monomer potential and dipole moment surfaces.
target_sources(watermodels PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ps.cpp)

if(ZV_TESTS)
  add_executable(ps_test ${CMAKE_CURRENT_LIST_DIR}/tests/ps_test.cpp)
  target_link_libraries(ps_test PRIVATE watermodels GTest::gtest_main)
  gtest_discover_tests(ps_test)
endif()
