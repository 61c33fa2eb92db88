# Tests of the fast overlap engine against the plain one, its oracle.
if(ZV_TESTS)
  # Runs the main sequence of zorvane in the current directory with a chosen engine.
  add_executable(zorvane_engines ${CMAKE_CURRENT_LIST_DIR}/tests/zorvane_engines_main.cpp)
  target_link_libraries(zorvane_engines PRIVATE overlap)
  zv_add_unit_test(zorvane_fast_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zorvane_fast_test.cpp
    LIBRARIES overlap zorvane_stepgen_lib)
  target_compile_definitions(zorvane_fast_test PRIVATE
    ZORVANE_ENGINES="$<TARGET_FILE:zorvane_engines>")
  add_dependencies(zorvane_fast_test zorvane_engines)
  zv_add_unit_test(zorvane_factors_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zorvane_factors_test.cpp
    LIBRARIES overlap zorvane_stepgen_lib)
endif()
