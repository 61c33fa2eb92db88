# Coupling finisher zorvane_sym.
target_sources(overlap PRIVATE ${CMAKE_CURRENT_LIST_DIR}/couplings.cpp)

add_executable(zorvane_sym ${CMAKE_CURRENT_LIST_DIR}/zorvane_sym.cpp)
target_link_libraries(zorvane_sym PRIVATE overlap)

if(ZV_TESTS)
  add_executable(couplings_test ${CMAKE_CURRENT_LIST_DIR}/tests/couplings_test.cpp)
  target_link_libraries(couplings_test PRIVATE overlap GTest::gtest_main)
  gtest_discover_tests(couplings_test)
  add_e2e_cases(zorvane_sym ${CMAKE_CURRENT_LIST_DIR}/tests/zorvane_sym)
endif()
