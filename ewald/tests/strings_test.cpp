// Formatted-string ring, int2sumbin, string ends, fmin and fmax.
#include "ewald/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

// Each ring size gets 2n+1 calls, so every slot is written at least twice. With n = 3 the slots
// filled are 1, 2, 0, 1, 2, 0, 1.
TEST(StringRing, SlotsAreReusedAfterRingSize) {
  struct tcase {
    int slots;  // 0: the ring that vstring sets up itself
  } cases[] = {{0}, {1}, {3}, {5}};
  for (auto c : cases) {
    SCOPED_TRACE(c.slots);
    if (ewald::string_area) ewald::stringinit(128, 1);  // forget earlier strings
    int n = c.slots;
    if (n)
      ewald::stringinit(128, n);
    else {
      ewald::stringinit(128, 3);  // same as the ring a first vstring makes
      n = 3;
    }
    EXPECT_EQ(ewald::last_string, ewald::string_area);
    // The slot array holds one entry more than there are slots, and that last entry is null.
    EXPECT_EQ(ewald::string_area[n], nullptr);
    std::vector<char*> got;
    for (int k = 0; k < 2 * n + 1; k++) {
      got.push_back(ewald::string("value %d", k));
      // the first call after the set-up fills slot 1 (slot 0 with one slot)
      EXPECT_EQ(ewald::last_string - ewald::string_area, (k + 1) % n) << k;
      // the last n results are all still valid
      for (int back = 0; back < n && back <= k; back++)
        EXPECT_EQ(std::string(got[k - back]), "value " + std::to_string(k - back))
            << k << " " << back;
    }
  }
}

TEST(StringRing, FirstCallSetsUpThreeSlots) {
  // A fresh process is not available here; releasing the ring stands for it.
  ewald::stringinit(128, 1);
  // The ring was just cut to one slot, so freeing that buffer and then the array releases all of
  // it. Both pointers must then be null, or the next call would write through freed memory.
  std::free(ewald::string_area[0]);
  std::free(ewald::string_area);
  ewald::string_area = ewald::last_string = nullptr;
  char* s = ewald::string("%s", "x");
  EXPECT_STREQ(s, "x");
  EXPECT_EQ(ewald::last_string, ewald::string_area + 1);
  EXPECT_NE(ewald::string_area[2], nullptr);
  EXPECT_EQ(ewald::string_area[3], nullptr);
}

TEST(StringRing, LengthsAroundTheLocalBuffer) {
  // 127 characters and the terminating null fill 128 bytes exactly, so the lengths step across
  // that limit. The "7:" prefix below adds two, which moves the crossing to 125 and 126.
  for (std::size_t len : {0u, 1u, 126u, 127u, 128u, 129u, 1000u}) {
    SCOPED_TRACE(len);
    std::string want(len, 'a');
    // Cycling letters make a shifted or repeated piece show up, which a run of one letter would
    // hide.
    for (std::size_t i = 0; i < len; i++) want[i] = char('a' + i % 26);
    char* s = ewald::string("%s", want.c_str());
    EXPECT_EQ(std::string(s), want);
    // with arguments that are consumed: the second formatting uses the copied list
    char* t = ewald::string("%d:%s", 7, want.c_str());
    EXPECT_EQ(std::string(t), "7:" + want);
  }
}

TEST(Int2sumbin, PowersOfTwo) {
  std::string all;
  // Builds all 32 powers from 2147483648 down to 1. The unsigned shift turns 1 into 0 and ends the
  // loop. INT_MAX lacks only the top bit, so its expected text starts after the first plus.
  for (unsigned m = 2147483648u; m; m >>= 1) all += std::to_string(m) + (m > 1 ? "+" : "");
  struct tcase {
    int i;
    std::string want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {5, "4+1"},
      {6, "4+2"},
      {INT_MAX, all.substr(all.find('+') + 1)},
      {INT_MIN, "2147483648"},
      {-1, all},
  };
  for (auto& c : cases) EXPECT_EQ(std::string(ewald::int2sumbin(c.i)), c.want) << c.i;
}

TEST(StringEnds, EndAndLastCharacter) {
  char empty[] = "", one[] = "x", three[] = "abc";
  struct tcase {
    const char* name;
    char* s;
    char* end;
    char* last;
  } cases[] = {
      {"null", nullptr, nullptr, nullptr},
      {"empty", empty, empty, nullptr},
      {"one character", one, one + 1, one},
      {"three characters", three, three + 3, three + 2},
  };
  for (auto& c : cases) {
    // Pointers to char are compared here as addresses, not as text.
    EXPECT_EQ(ewald::strend(c.s), c.end) << c.name;
    EXPECT_EQ(ewald::strlast(c.s), c.last) << c.name;
  }
}

// Equal or unordered operands yield the second one: (nan, 1) gives 1 and (1, nan) gives nan, for
// both functions.
TEST(MinMax, SecondOperandUnlessStrictlyOrdered) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct tcase {
    double a, b, min, max;
  } cases[] = {
      {1, 2, 1, 2},
      {2, 1, 1, 2},
      {3, 3, 3, 3},
      {-0.0, 0.0, 0.0, 0.0},
      {0.0, -0.0, -0.0, -0.0},
      {nan, 1, 1, 1},
      {1, nan, nan, nan},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
    double mn = ewald::fmin(c.a, c.b), mx = ewald::fmax(c.a, c.b);
    // NaN differs even from itself, so equality cannot check it.
    if (std::isnan(c.min)) {
      EXPECT_TRUE(std::isnan(mn));
      EXPECT_TRUE(std::isnan(mx));
    } else {
      EXPECT_EQ(mn, c.min);
      // -0.0 == 0.0 holds, so only the sign bit tells which zero was returned.
      EXPECT_EQ(std::signbit(mn), std::signbit(c.min));
      EXPECT_EQ(mx, c.max);
      EXPECT_EQ(std::signbit(mx), std::signbit(c.max));
    }
  }
}

}  // namespace
