#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "geomtools/records.h"

namespace {

// A count that memory cannot hold ends the run as a text-record failure of the read
// that needed it, not with an uncaught exception.
TEST(extend, CountBeyondMemoryIsAllocationFailure) {
  textio::testing::throwonfailure(true);
  std::vector<double> v(3, 1.0);
  try {
    geomtools::extend(v, std::numeric_limits<std::size_t>::max() / 2, 0.0, 11);
    ADD_FAILURE() << "no failure";
  } catch (const textio::failure& f) {
    EXPECT_EQ(f.number, 210);
  }
  EXPECT_EQ(v, std::vector<double>(3, 1.0));
  geomtools::extend(v, 2, 0.5, 11);
  EXPECT_EQ(v, (std::vector<double>{1.0, 1.0, 1.0, 0.5, 0.5}));
  textio::testing::throwonfailure(false);
  textio::testing::reset();
}

}  // namespace
