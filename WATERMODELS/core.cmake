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

watermodels_add_test(watermodels_core_tests
  io-xyz_test.cpp
  xyz-water-utils_test.cpp
  qtip4pf_test.cpp
  smear_test.cpp
  gammq_test.cpp
  cholesky_test.cpp
  workers_test.cpp
  displaced_test.cpp
  electrostatics_test.cpp
  stop_test.cpp)
