# The TTM flexible polarizable water models on top of the monomer surfaces and the
# induced-dipole electrostatics.
target_sources(watermodels PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ttm2f.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ttm3f.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ttm4f.cpp)

zv_add_unit_test(ttm_test
  SOURCES
    ${watermodels_tests}/ttm_test.cpp
    ${watermodels_tests}/straight_molecule_test.cpp
  LIBRARIES watermodels)
