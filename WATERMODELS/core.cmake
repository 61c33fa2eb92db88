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

if(ZV_TESTS)
  add_executable(watermodels_core_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/io-xyz_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/xyz-water-utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/qtip4pf_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/smear_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/gammq_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/cholesky_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/workers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/displaced_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/electrostatics_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/stop_test.cpp)
  target_link_libraries(watermodels_core_tests PRIVATE watermodels GTest::gtest_main)
  gtest_discover_tests(watermodels_core_tests DISCOVERY_TIMEOUT 60)
endif()
