# zorvane: the state overlap calculator.
target_sources(overlap PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zorvane_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zorvane_factors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zorvane_fastengine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zorvane_repair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zorvane_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zorvane_compute.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zorvane_outputs.cpp)
# Loops across independent elements are vectorised; no operation of any one element is
# reordered, so the results stay those of the plain loops.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/zorvane_fastengine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zorvane_factors.cpp PROPERTIES COMPILE_OPTIONS "-ftree-loop-vectorize")
endif()
find_package(Threads REQUIRED)
target_link_libraries(overlap PUBLIC Threads::Threads)

add_executable(zorvane ${CMAKE_CURRENT_LIST_DIR}/zorvane_main.cpp)
target_link_libraries(zorvane PRIVATE overlap)

# Fixture generator of step files, for the tests and the benchmarks; not installed.
add_library(zorvane_stepgen_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/stepgen.cpp)
target_include_directories(zorvane_stepgen_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
add_executable(zorvane_stepgen ${CMAKE_CURRENT_LIST_DIR}/tests/stepgen_main.cpp)
target_link_libraries(zorvane_stepgen PRIVATE zorvane_stepgen_lib)

zv_add_unit_test(zorvane_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zorvane_engine_test.cpp LIBRARIES overlap)
zv_add_unit_test(zorvane_steps_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zorvane_steps_test.cpp
  LIBRARIES overlap zorvane_stepgen_lib)
zv_add_unit_test(zorvane_fastengine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zorvane_fastengine_test.cpp
  LIBRARIES overlap zorvane_stepgen_lib)
if(ZV_TESTS)
  add_e2e_cases(zorvane ${CMAKE_CURRENT_LIST_DIR}/tests/zorvane)
endif()
