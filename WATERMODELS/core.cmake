# Geometry text, water recognition, q-TIP4P/F, smearing, gamma functions and the
# induced-dipole electrostatics.
target_sources(watermodels PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/stop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/io-xyz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xyz-water-utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qtip4pf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smear.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gammq.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cholesky.cpp
  ${CMAKE_CURRENT_LIST_DIR}/electrostatics.cpp)

zv_add_unit_test(watermodels_core_tests
  SOURCES
    ${watermodels_tests}/io-xyz_test.cpp
    ${watermodels_tests}/xyz-water-utils_test.cpp
    ${watermodels_tests}/qtip4pf_test.cpp
    ${watermodels_tests}/smear_test.cpp
    ${watermodels_tests}/gammq_test.cpp
    ${watermodels_tests}/cholesky_test.cpp
    ${watermodels_tests}/workers_test.cpp
    ${watermodels_tests}/displaced_test.cpp
    ${watermodels_tests}/electrostatics_test.cpp
    ${watermodels_tests}/stop_test.cpp
  LIBRARIES watermodels)
