add_executable(textio_bench ${CMAKE_CURRENT_LIST_DIR}/textio_bench.cpp)
target_link_libraries(textio_bench PRIVATE textio benchmark::benchmark)
