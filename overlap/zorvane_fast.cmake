# Tests of the fast overlap engine against the plain one, its oracle.
if(ZV_TESTS)
  # Runs the main sequence of zorvane in the current directory with a chosen engine.
  add_executable(zorvane_engines ${CMAKE_CURRENT_LIST_DIR}/tests/zorvane_engines_main.cpp)
  target_link_libraries(zorvane_engines PRIVATE overlap)
  add_executable(zorvane_fast_test ${CMAKE_CURRENT_LIST_DIR}/tests/zorvane_fast_test.cpp)
  target_link_libraries(zorvane_fast_test PRIVATE overlap zorvane_stepgen_lib GTest::gtest_main)
  target_compile_definitions(zorvane_fast_test PRIVATE
    ZORVANE_ENGINES="$<TARGET_FILE:zorvane_engines>")
  add_dependencies(zorvane_fast_test zorvane_engines)
  gtest_discover_tests(zorvane_fast_test)
endif()
