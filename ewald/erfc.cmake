# The erfc table and the real-space sums.
target_sources(ewald PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/erfc-table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/r-space.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads.cpp)

zv_add_unit_test(erfc_test
  SOURCES ${ewald_tests}/erfc_test.cpp ${ewald_tests}/r_space_test.cpp
  LIBRARIES ewald)
