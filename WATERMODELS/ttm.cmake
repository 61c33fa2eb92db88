# The TTM flexible polarizable water models on top of the monomer surfaces and the
# induced-dipole electrostatics.
target_sources(watermodels PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ttm2f.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ttm3f.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ttm4f.cpp)

watermodels_add_test(ttm_test ttm_test.cpp straight_molecule_test.cpp)
