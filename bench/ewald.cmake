add_executable(ewald_bench ${CMAKE_CURRENT_LIST_DIR}/ewald_bench.cpp)
target_link_libraries(ewald_bench PRIVATE ewald benchmark::benchmark)
