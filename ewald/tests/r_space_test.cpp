#include "ewald/r-space.h"
#include <gtest/gtest.h>
namespace {
TEST(RSpace, Placeholder) {}
}
