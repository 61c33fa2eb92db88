# Water models: one evaluation of each model with and without gradient, the energies of
# a finite-difference check, and whole wendrik runs on the 20- and 64-molecule examples.
add_executable(water_bench ${CMAKE_CURRENT_LIST_DIR}/water_bench.cpp)
target_link_libraries(water_bench PRIVATE watermodels benchmark::benchmark_main)
target_compile_definitions(water_bench PRIVATE
  WENDRIK_BIN="$<TARGET_FILE:wendrik>"
  CLUSTER20_XYZ="${PROJECT_SOURCE_DIR}/examples/water/cluster20.xyz"
  CLUSTER64_XYZ="${PROJECT_SOURCE_DIR}/examples/water/cluster64.xyz")
add_dependencies(water_bench wendrik)
