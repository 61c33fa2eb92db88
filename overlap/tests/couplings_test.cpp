/*
 * Exercises the coupling steps on small hand-filled matrices and compares the results with worked
 * values, down to the sign of zero where that matters. The matrix tests build a run in memory,
 * call process_pairs first and then the steps that read its results, so no listing or memory file
 * is involved. The last two tests write rows of more than 5000 values to temporary files and check
 * how they split into records. Those tests share unit 11 and the process-wide textio state, so
 * they turn failures into exceptions at the start and restore the setting at the end.
 */
#include "overlap/couplings.h"
#include "overlap/listingformat.h"

#include "textio/textio.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace {

using couplings::couplingrun;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
// The smallest subnormal has no representable half, so any halving done too early rounds visibly.
const double tiny = std::numeric_limits<double>::denorm_min();
// The one 32-bit value without a positive counterpart; negating it as a signed integer would
// overflow.
constexpr std::int32_t intmin = std::numeric_limits<std::int32_t>::min();

// nstates has to be set before setorder, which sizes every matrix from it. All entries then start
// at 0, so a test fills in only the ones it needs; a count of 0 or less gives matrices of order 0
// without storage.
couplingrun makerun(std::int32_t n) {
  couplingrun c;
  c.nstates = n;
  couplings::setorder(c);
  return c;
}

// Same value, sign of zero and not-a-number included.
bool same(double x, double y) {
  // Plain == would fail for two not-a-numbers and would accept 0.0 for -0.0. Any two not-a-numbers
  // count as equal here, whatever their bits; everything else must match bit for bit.
  return (std::isnan(x) && std::isnan(y)) ||
         std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
}

// The expected oppsign is also true when a or b is 0 or not a number, because extrapolate takes
// the same-sign form only when \|a + b\| strictly exceeds \|a - b\|.
struct extrapcase {
  const char* name;
  double a, b;
  bool oppsign;
  double r;
};

TEST(Extrapolation, FormChosenBySignsOfBothMidpoints) {
  // For 4 and 2, \|6\| > \|2\| selects (12 - 2) / 2 = 5; for 4 and -2, \|2\| > \|6\| fails and (12
  // + -2) / 2 gives 5 again. With a = 0 and b = 3 both sides are 3, so the strict comparison falls
  // to the 3a + b form and yields 1.5.
  const extrapcase cases[] = {
      {"both positive: 3a - b", 4.0, 2.0, false, 5.0},
      {"both negative: 3a - b", -4.0, -2.0, false, -5.0},
      {"opposite signs: 3a + b", 4.0, -2.0, true, 5.0},
      {"opposite signs, a negative", -4.0, 2.0, true, -5.0},
      {"a zero: b / 2", 0.0, 3.0, true, 1.5},
      {"a negative zero: b / 2", -0.0, 3.0, true, 1.5},
      {"b zero: 1.5 a", 2.0, 0.0, true, 3.0},
      {"both zero", 0.0, 0.0, true, 0.0},
      {"a not a number", nan, 1.0, true, nan},
      {"b not a number", 1.0, nan, true, nan},
      {"equal midpoints", 1.0, 1.0, false, 1.0},
      // The product with 3.0 comes first and may overflow; 1.5a would not.
      {"3a overflows, same-sign form", 1e308, 1e308, false, inf},
      {"3a overflows, opposite-sign form", 1e308, -1e308, true, inf},
      // Halving last: (3m - m) / 2 = m for the smallest subnormal m; 1.5m - 0.5m gives 2m.
      {"halving after the difference", tiny, tiny, false, tiny},
  };
  for (const auto& t : cases) {
    const auto got = couplings::extrapolate(t.a, t.b);
    EXPECT_EQ(got.oppsign, t.oppsign) << t.name;
    // The bitwise comparison is needed for the not-a-number rows, which EXPECT_EQ could never
    // pass.
    EXPECT_TRUE(same(got.r, t.r)) << t.name << ": got " << got.r << ", want " << t.r;
  }
}

TEST(Signs, NegationTurnsAnyStoredValueWithoutOverflow) {
  // negated subtracts in unsigned arithmetic, modulo 2^32: for the minimum, 0 - 2^31 is again
  // 2^31, which converts back to the minimum itself.
  const struct {
    std::int32_t in, out;
  } cases[] = {{1, -1}, {-1, 1}, {0, 0}, {7, -7}, {intmin, intmin}};
  for (const auto& t : cases) EXPECT_EQ(couplings::negated(t.in), t.out) << "negating " << t.in;
}

// One pair of a two-state run. The listings hold cur21/cur12 and prev21/prev12 in
// rows 2/1, columns 1/2 (a = (cur21 - cur12) / 2, b likewise); a later run has the
// memory value p and the stored signs s1, s2.
struct paircase {
  const char* name;
  double cur21, cur12, prev21, prev12;
  bool havemem;
  // Compared with the new extrapolated value before any sign is applied to it; it has no effect
  // when havemem is false.
  double p;
  // Starting signs, which a first run overwrites and a later run keeps or negates in place.
  std::int32_t s1, s2;
  // expected
  double extrap;
  std::int32_t sign1, sign2;
  // coups21 is 0.0 - coups12, so a coupling of either zero gives +0.0 below the diagonal.
  double coups12, coups21;
};

TEST(Pair, SignsOnFirstAndLaterRuns) {
  // With R = 5, a stored -5 gives 10 / 0, infinity, and flips; a stored -1 gives 6 / 4 = 1.5,
  // which is not above the limit. Opposite signs alone are therefore not enough: the smaller
  // magnitude must also exceed a fifth of the larger. A stored 0 gives 5 / 5 = 1, and 0 / 0 is not
  // a number, for which the comparison is false.
  const paircase cases[] = {
      // first runs: sign1 from the sign of a, sign2 = 1
      {"first run, a > 0", 8, 0, 4, 0, false, 0, 0, 0, 5, 1, 1, 5, -5},
      {"first run, a < 0", 0, 8, 0, 4, false, 0, 0, 0, -5, -1, 1, 5, -5},
      {"first run, a = 0", 1, 1, 2, -2, false, 0, 0, 0, 1, -1, 1, -1, 1},
      {"first run, a = -0.0", -0.0, 0.0, 2, -2, false, 0, 0, 0, 1, -1, 1, -1, 1},
      {"first run, a not a number", nan, 0, 4, 0, false, 0, 0, 0, nan, 1, 1, nan, nan},
      {"first run ignores stored signs", 8, 0, 4, 0, false, -5, -1, -1, 5, 1, 1, 5, -5},
      // later runs: a flip needs R and the stored value of opposite signs
      {"later run, same sign kept", 8, 0, 4, 0, true, 4, 1, 1, 5, 1, 1, 5, -5},
      {"later run, stored signs applied", 8, 0, 4, 0, true, 4, -1, 1, 5, -1, 1, -5, 5},
      {"later run, both stored signs negative", 8, 0, 4, 0, true, 4, -1, -1, 5, -1, -1, 5, -5},
      {"R = -P, same-sign form flips both", 8, 0, 4, 0, true, -5, 1, 1, 5, -1, -1, 5, -5},
      {"R = -P, opposite-sign form flips sign1 alone", 8, 0, -4, 0, true, -5, 1, 1, 5, -1, 1, -5,
       5},
      {"R = -P, sign1 flips back to +1", 8, 0, -4, 0, true, -5, -1, 1, 5, 1, 1, 5, -5},
      {"R = P = 0: not a number, nothing flips", 0, 0, 0, 0, true, 0, -1, 1, 0, -1, 1, -0.0, 0.0},
      {"stored as zero: ratio 1, nothing flips", 8, 0, 4, 0, true, 0, 1, 1, 5, 1, 1, 5, -5},
      {"R = 0 against a stored value: ratio 1", 0, 0, 0, 0, true, 0.3, 1, 1, 0, 1, 1, 0, 0},
      {"ratio exactly 1.5 is no flip", 8, 0, 4, 0, true, -1, 1, 1, 5, 1, 1, 5, -5},
      {"ratio just above 1.5 flips", 8, 0, 4, 0, true, -1.0000001, 1, 1, 5, -1, -1, 5, -5},
      {"stored not a number: nothing flips", 8, 0, 4, 0, true, nan, 1, -1, 5, 1, -1, -5, 5},
      {"stored sign 0 zeroes the coupling", 8, 0, 4, 0, true, 4, 0, 1, 5, 0, 1, 0, 0},
      {"stored sign 3 scales and flips to -3", 8, 0, -4, 0, true, -5, 3, 1, 5, -3, 1, -15, 15},
  };
  for (const auto& t : cases) {
    // A fresh run for each case, since process_pairs changes the signs in place and would carry
    // them into the next row.
    couplingrun c = makerun(2);
    c.ovlcur(2, 1) = t.cur21;
    c.ovlcur(1, 2) = t.cur12;
    c.ovlprev(2, 1) = t.prev21;
    c.ovlprev(1, 2) = t.prev12;
    c.havemem = t.havemem;
    c.extrapprev(1, 2) = t.p;
    c.sign1(1, 2) = t.s1;
    c.sign2(1, 2) = t.s2;
    couplings::process_pairs(c);
    // Has to follow process_pairs, because it negates the upper entries that step has just set.
    couplings::complete_lower_triangle(c);
    EXPECT_TRUE(same(c.extrap(1, 2), t.extrap)) << t.name << ": extrap " << c.extrap(1, 2);
    EXPECT_EQ(c.sign1(1, 2), t.sign1) << t.name;
    EXPECT_EQ(c.sign2(1, 2), t.sign2) << t.name;
    EXPECT_TRUE(same(c.coups(1, 2), t.coups12)) << t.name << ": coups(1,2) " << c.coups(1, 2);
    EXPECT_TRUE(same(c.coups(2, 1), t.coups21)) << t.name << ": coups(2,1) " << c.coups(2, 1);
  }
}

TEST(Pair, TwoRunExampleOfTwoStates) {
  couplingrun c = makerun(2);
  c.ovlcur(2, 1) = 0.02;
  c.ovlcur(1, 2) = -0.02;
  c.ovlprev(2, 1) = 0.01;
  c.ovlprev(1, 2) = -0.01;
  couplings::process_pairs(c);
  // a = 0.02 and b = 0.01 share a sign, so the result is (0.06 - 0.01) / 2 = 0.025; a > 0 makes
  // sign1 1.
  EXPECT_DOUBLE_EQ(c.coups(1, 2), 0.025);
  EXPECT_EQ(c.sign1(1, 2), 1);
  EXPECT_EQ(c.sign2(1, 2), 1);

  // The second run is a new object that gets the first run's results by hand, standing in for the
  // trip through the memory file.
  couplingrun d = makerun(2);
  d.havemem = true;
  d.extrapprev(1, 2) = 0.025;  // as stored with 7 decimals
  d.sign1(1, 2) = 1;
  d.sign2(1, 2) = 1;
  d.ovlcur(2, 1) = -0.03;
  d.ovlcur(1, 2) = 0.03;
  d.ovlprev(2, 1) = 0.02;
  d.ovlprev(1, 2) = -0.02;
  couplings::process_pairs(d);
  // a = -0.03 and b = 0.02 take the opposite-sign form: (-0.09 + 0.02) / 2 = -0.035. Against the
  // stored 0.025 the ratio is 0.06 / 0.01 = 6, so sign1 flips while sign2 stays, and the printed
  // coupling goes from 0.025 to 0.035 without a change of sign.
  EXPECT_DOUBLE_EQ(d.extrap(1, 2), -0.035);
  EXPECT_EQ(d.sign1(1, 2), -1);
  EXPECT_EQ(d.sign2(1, 2), 1);
  EXPECT_DOUBLE_EQ(d.coups(1, 2), 0.035);
}

// Three states with distinct overlaps: every pair from its own entries, in row/column
// order; the stored matrix keeps its diagonal and lower triangle at 0.
TEST(Matrix, UpperTriangleComputedLowerNegatedDiagonalFromCurrentListing) {
  couplingrun c = makerun(3);
  const double cur[3][3] = {{0.9, -0.1, 0.3}, {0.2, 0.8, -0.5}, {-0.4, 0.6, 0.7}};
  const double prev[3][3] = {{0.95, -0.05, 0.1}, {0.06, 0.85, -0.2}, {-0.3, 0.25, 0.75}};
  for (std::size_t i = 1; i <= 3; ++i)
    for (std::size_t j = 1; j <= 3; ++j) {
      c.ovlcur(i, j) = cur[i - 1][j - 1];
      c.ovlprev(i, j) = prev[i - 1][j - 1];
    }
  couplings::process_pairs(c);
  couplings::complete_lower_triangle(c);
  couplings::set_diagonal(c);
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(same(c.coups(i, i), cur[i - 1][i - 1])) << "diagonal " << i;
    // process_pairs starts at j = i + 1 and leaves the diagonal signs 0. The sign memory stores
    // rows from the diagonal on, so these zeros are written too, and its check looks only above
    // the diagonal.
    EXPECT_EQ(c.sign1(i, i), 0) << "sign1 diagonal " << i;
    EXPECT_EQ(c.sign2(i, i), 0) << "sign2 diagonal " << i;
    for (std::size_t j = 1; j <= 3; ++j) {
      const std::string at = "(" + std::to_string(i) + "," + std::to_string(j) + ")";
      if (i < j) {
        // The lower entry comes first: row j, column i minus row i, column j. Swapping them would
        // turn the sign of a and with it sign1.
        const double a = (cur[j - 1][i - 1] - cur[i - 1][j - 1]) * 0.5;
        const double b = (prev[j - 1][i - 1] - prev[i - 1][j - 1]) * 0.5;
        EXPECT_TRUE(same(c.asymcur(i, j), a)) << at;
        EXPECT_TRUE(same(c.asymprev(i, j), b)) << at;
        EXPECT_TRUE(same(c.extrap(i, j), couplings::extrapolate(a, b).r)) << at;
        // Without a memory sign2 is 1, so sign1 alone separates the printed value from the
        // extrapolated one.
        EXPECT_TRUE(same(c.coups(i, j), c.sign1(i, j) * c.extrap(i, j))) << at;
        EXPECT_TRUE(same(c.coups(j, i), 0.0 - c.coups(i, j))) << at;
      } else {
        EXPECT_TRUE(same(c.extrap(i, j), 0.0)) << at;
        EXPECT_TRUE(same(c.asymcur(i, j), 0.0)) << at;
      }
    }
  }
  // pair (1,3): a = (-0.4 - 0.3) / 2 < 0, b = (-0.3 - 0.1) / 2 < 0
  EXPECT_EQ(c.sign1(1, 3), -1);
  EXPECT_FALSE(couplings::extrapolate(c.asymcur(1, 3), c.asymprev(1, 3)).oppsign);
}

TEST(Matrix, NoPairsForOneOrNoState) {
  // With one state the inner pair loop starts at 2 and never runs; 0 and -3 both become order 0,
  // where no loop touches an entry.
  for (std::int32_t n : {1, 0, -3}) {
    couplingrun c = makerun(n);
    if (n == 1) c.ovlcur(1, 1) = 0.75;
    couplings::process_pairs(c);
    couplings::complete_lower_triangle(c);
    couplings::set_diagonal(c);
    if (n == 1) {
      EXPECT_EQ(c.coups(1, 1), 0.75);
      EXPECT_EQ(c.extrap(1, 1), 0.0);
      EXPECT_EQ(c.sign1(1, 1), 0);
    }
    EXPECT_EQ(c.coups.order(), static_cast<std::size_t>(n > 0 ? n : 0)) << "n = " << n;
  }
}

// The listing's label and row records stay one line each beyond 5000 states, where
// a fixed repeat count would wrap the labels and hand a real to the I4 of a row.
TEST(Listing, LabelsAndRowsAreOneRecordAtAnyStateCount) {
  EXPECT_EQ(overlap::listingformat("I4", 2, "F14.8"), "(I4, 5000F14.8)");
  EXPECT_EQ(overlap::listingformat("1X", 5000, "I14"), "(1X, 5000I14)");

  // Just past 5000, so that a fixed repeat count would run out three values before the end of the
  // row.
  const std::size_t n = 5003;
  const std::vector<double> row(n, 0.5);
  std::vector<std::int32_t> labels(n);
  for (std::size_t j = 0; j < n; ++j) labels[j] = static_cast<std::int32_t>(j + 1);
  const std::string path =
      (std::filesystem::temp_directory_path() / "couplings_test_listing.tmp").string();

  struct recordcase {
    const char* name;
    const char* lead;
    const char* descriptor;
    std::vector<textio::value> values;
    std::size_t length;
  };
  const recordcase cases[] = {
      {"label record", "1X", "I14", {labels}, 1 + n * 14},
      {"row record", "I4", "F14.8", {std::int32_t{7}, row}, 4 + n * 14},
  };
  // A failed write now throws, which lets EXPECT_NO_THROW report it under the case's name.
  textio::testing::throwonfailure(true);
  for (const auto& t : cases) {
    textio::testing::reset();
    std::remove(path.c_str());
    textio::openunit(11, path, textio::openmode::openorcreate);
    EXPECT_NO_THROW(
        textio::writefixed(11, textio::parseformat(overlap::listingformat(t.lead, n, t.descriptor)),
                           std::span<const textio::value>(t.values)))
        << t.name;
    textio::closeunit(11);
    // Binary mode keeps the bytes as written, so the size can be compared with the record length.
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.size(), t.length + 1) << t.name;
    // The first newline at t.length, together with a total of one byte more, proves there is
    // exactly one record.
    EXPECT_EQ(text.find('\n'), t.length) << t.name;
  }
  textio::testing::reset();
  textio::testing::throwonfailure(false);
  std::remove(path.c_str());
}

// The memory's rows go on in a further record after 5000 values, as its formats
// "(5000F14.7)" and "(5000I3)" write them: the shape the check asks for is the one the
// writer gives.
TEST(Memory, ShapeOfRowsBeyond5000Values) {
  EXPECT_EQ(couplings::memoryshape(0), std::vector<std::size_t>{});
  // Two rows of 2 reals, then rows of 2 and 1 signs for each of the two sign matrices.
  EXPECT_EQ(couplings::memoryshape(2), (std::vector<std::size_t>{2, 2, 2, 1, 2, 1}));
  const std::size_t n = 5003;
  const std::vector<std::size_t> shape = couplings::memoryshape(n);
  // Each row of 5003 reals splits into 5000 + 3, giving 2n records. In each sign block the rows of
  // 5003, 5002 and 5001 values split and the rest do not, giving n + 3.
  ASSERT_EQ(shape.size(), 2 * n + 2 * (n + 3));  // sign rows 1 to 3 take two records
  EXPECT_EQ(shape[0], 5000u);
  EXPECT_EQ(shape[1], 3u);
  // Starts at the first sign block. The fourth row holds exactly 5000 values and stays one record,
  // with no empty record after it.
  EXPECT_EQ(std::vector<std::size_t>(shape.begin() + 2 * n, shape.begin() + 2 * n + 9),
            (std::vector<std::size_t>{5000, 3, 5000, 2, 5000, 1, 5000, 4999, 4998}));

  const std::string path =
      (std::filesystem::temp_directory_path() / "couplings_test_memory.tmp").string();
  const std::vector<double> extrap(n, 0.25);
  const std::vector<std::int32_t> signs(n, -1);
  textio::testing::throwonfailure(true);
  textio::testing::reset();
  std::remove(path.c_str());
  textio::openunit(11, path, textio::openmode::openorcreate);
  // The formats are spelled out here, so a change to the ones write_sign_memory uses has to be
  // repeated in these two calls.
  textio::writefixed(11, "(5000F14.7)", {extrap});
  textio::writefixed(11, "(5000I3)", {signs});
  textio::closeunit(11);
  textio::openunit(11, path, textio::openmode::mustexist);
  EXPECT_EQ(textio::readshape(11), (std::vector<std::size_t>{5000, 3, 5000, 3}));
  textio::testing::reset();
  textio::testing::throwonfailure(false);
  std::remove(path.c_str());
}

}  // namespace
