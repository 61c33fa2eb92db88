# The water-model checker.
add_executable(wendrik ${CMAKE_CURRENT_LIST_DIR}/wendrik.cpp)
target_link_libraries(wendrik PRIVATE watermodels)

if(ZV_TESTS)
  add_e2e_cases(wendrik ${CMAKE_CURRENT_LIST_DIR}/tests/wendrik)
endif()
