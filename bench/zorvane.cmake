add_executable(zorvane_bench ${CMAKE_CURRENT_LIST_DIR}/zorvane_bench.cpp)
target_link_libraries(zorvane_bench PRIVATE overlap zorvane_stepgen_lib benchmark::benchmark)
