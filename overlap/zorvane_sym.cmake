# Coupling finisher zorvane_sym.
target_sources(overlap PRIVATE ${CMAKE_CURRENT_LIST_DIR}/couplings.cpp)

add_executable(zorvane_sym ${CMAKE_CURRENT_LIST_DIR}/zorvane_sym.cpp)
target_link_libraries(zorvane_sym PRIVATE overlap)

zv_add_unit_test(couplings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/couplings_test.cpp LIBRARIES overlap)
if(ZV_TESTS)
  add_e2e_cases(zorvane_sym ${CMAKE_CURRENT_LIST_DIR}/tests/zorvane_sym)
endif()
