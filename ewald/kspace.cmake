# Reciprocal-space sum with its set-up, the ways a run ends, the pomrath driver.
target_sources(ewald PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/stop.cpp)
