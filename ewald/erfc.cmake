# The erfc table and the real-space sums.
target_sources(ewald PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/erfc-table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/r-space.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads.cpp)

zv_add_unit_test(erfc_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/erfc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/r_space_test.cpp
  LIBRARIES ewald)
