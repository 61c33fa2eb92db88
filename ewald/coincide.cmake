# Sites at distance 0 for the real-space sum.
target_sources(ewald PRIVATE ${CMAKE_CURRENT_LIST_DIR}/coincide.cpp)

zv_add_unit_test(ewald_coincide_test SOURCES ${ewald_tests}/coincide_test.cpp LIBRARIES ewald)
