# The TTM flexible polarizable water models on top of the monomer surfaces and the
# induced-dipole electrostatics.
target_sources(watermodels PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ttm2f.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ttm3f.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ttm4f.cpp)

if(ZV_TESTS)
  add_executable(ttm_test ${CMAKE_CURRENT_LIST_DIR}/tests/ttm_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/straight_molecule_test.cpp)
  target_link_libraries(ttm_test PRIVATE watermodels GTest::gtest_main)
  gtest_discover_tests(ttm_test)
endif()
