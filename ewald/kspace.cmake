# Reciprocal-space sum with its set-up, the ways a run ends, the pomrath driver.
target_sources(ewald PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/stop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kspace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kspace-estimates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kspace-layouts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strings.cpp)

zv_add_unit_test(ewald_kspace_test SOURCES ${ewald_tests}/kspace_test.cpp LIBRARIES ewald)
zv_add_unit_test(ewald_kspace_vectors_test
  SOURCES ${ewald_tests}/kspace_vectors_test.cpp LIBRARIES ewald)
zv_add_unit_test(ewald_strings_test SOURCES ${ewald_tests}/strings_test.cpp LIBRARIES ewald)
zv_add_unit_test(ewald_sum_test SOURCES ${ewald_tests}/ewald_sum_test.cpp LIBRARIES ewald)

add_executable(pomrath ${CMAKE_CURRENT_LIST_DIR}/pomrath.cpp)
target_link_libraries(pomrath PRIVATE ewald)
if(ZV_TESTS)
  add_e2e_cases(pomrath ${ewald_tests}/pomrath)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/kspace.cpp ${CMAKE_CURRENT_LIST_DIR}/kspace-layouts.cpp
    PROPERTIES COMPILE_OPTIONS "-fvect-cost-model=dynamic")
endif()
