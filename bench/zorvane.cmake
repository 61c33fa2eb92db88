add_executable(zorvane_bench ${CMAKE_CURRENT_LIST_DIR}/zorvane_bench.cpp)
target_link_libraries(zorvane_bench PRIVATE overlap zorvane_stepgen_lib benchmark::benchmark)
add_executable(zorvane_factors_bench ${CMAKE_CURRENT_LIST_DIR}/zorvane_factors_bench.cpp)
target_link_libraries(zorvane_factors_bench PRIVATE overlap benchmark::benchmark)
