# Partridge-Schwenke monomer potential and dipole moment surfaces.
target_sources(watermodels PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ps.cpp)

watermodels_add_test(ps_test ps_test.cpp)
