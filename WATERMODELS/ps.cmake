# Partridge-Schwenke monomer potential and dipole moment surfaces.
target_sources(watermodels PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ps.cpp)

zv_add_unit_test(ps_test SOURCES ${watermodels_tests}/ps_test.cpp LIBRARIES watermodels)
