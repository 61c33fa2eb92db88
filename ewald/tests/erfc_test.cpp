/*
 * Checks the erfc table that initerfc builds in the global Erfc: its size, printed report,
 * accuracy, shifts and reuse, and the series behind exacterud_sqrt. A test describes a table as a
 * build, hands it to run or run_output, then reads Erfc through the small evaluators and compares
 * with the library erfc or with a saved copy of the entries. Tests in one process share Erfc, and
 * a request that matches the present table is answered without building, so several tests first
 * build a table with another grid. Builds that must end the process, or that need untouched
 * process state, run in a child through expect_exit or in_child.
 */
#include "ewald/erfc-table.h"
#include "ewald/ewald.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ewald/tests/erfc_capture.h"

// A table too large to allocate must fail the allocation, not abort the sanitizer,
// which then still reports the failure on standard error in a line of its own.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#ifdef __SANITIZE_ADDRESS__
// Gates the trimming of standard error in BuildStops, where the sanitizer puts its own line before
// the expected message.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

namespace {

using namespace ewald;
using erfc_test::capture_stdout;
using erfc_test::expect_exit;
using erfc_test::in_child;
using erfc_test::lines;

// The arguments of initerfc in its order, filled by position in the rows below. A negative grid
// asks for the short report and is otherwise used by magnitude, bit 1 of shift selects the energy
// shift and bit 2 the force shift, and the sign of alpha is dropped.
struct build {
  int grid, shift;
  double minr, range, cutoff, alpha, beta;
};

void run(const build& b) { initerfc(b.grid, b.shift, b.minr, b.range, b.cutoff, b.alpha, b.beta); }

// The table stays in Erfc after the capture, so callers can inspect both text and entries. Builds
// expected to stop go through expect_exit instead, since stopping here would end the test program
// itself.
std::string run_output(const build& b) {
  return capture_stdout([&] { run(b); });
}

// A copy, because the next build or reuse changes what Erfc.tab and Erfc.tabend delimit.
std::vector<ertab> table() { return {Erfc.tab.get(), Erfc.tabend}; }

// Compares representations, not values: 0.0 and -0.0 differ here, and a NaN equals itself. The
// size test comes first so that memcmp stays within the shorter table.
bool same_bits(const std::vector<ertab>& a, const std::vector<ertab>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(ertab)) == 0;
}

long entries() { return Erfc.tabend - Erfc.tab.get(); }

// Energy function from the entry's A + B/(C + rr), in the squared distance, so no square root is
// taken. Any shift is already contained in Au.
double eru_table(double rr) {
  const ertab& e = erfc_entry(rr);
  return e.Bu / (e.Cu + rr) + e.Au;
}
double erd_table(double rr) {
  const ertab& e = erfc_entry(rr);
  return e.Bd / (rr + e.Cd) + e.Ad;
}

double eru_exact(double r, double alpha, double beta) { return beta * std::erfc(alpha * r) / r; }
// Minus the derivative of eru_exact divided by r: erfc(ar)/r³ plus the Gaussian term over r²,
// times beta. Multiplied by the displacement vector it gives the force.
double erd_exact(double r, double alpha, double beta) {
  double ar = alpha * r;
  return beta * (std::erfc(ar) / r + 2 * alpha / std::sqrt(M_PI) * std::exp(-ar * ar)) / (r * r);
}

// Extreme absolute errors of eru and erd as the build reports them.
struct reported_errors {
  // Each pair brackets the signed error, and eru() and erd() return the larger magnitude. For
  // example erd in (-3.792e-02,2.186e-03) gives 3.792e-02.
  double eru_min, eru_max, erd_min, erd_max;
  double eru() const { return std::fmax(-eru_min, eru_max); }
  double erd() const { return std::fmax(-erd_min, erd_max); }
};

// Returns zeros when the line is missing. It uses EXPECT because the ASSERT macros need a function
// returning void, and the caller's check that the tolerance is above 0 then fails too.
reported_errors parse_abs_err(const std::string& out) {
  reported_errors e{};
  size_t at = out.find("abs err:");
  EXPECT_NE(at, std::string::npos) << out;
  if (at == std::string::npos) return e;
  EXPECT_EQ(std::sscanf(out.c_str() + at, "abs err:  eru in (%le,%le)  erd in (%le,%le)",
                        &e.eru_min, &e.eru_max, &e.erd_min, &e.erd_max),
            4)
      << out;
  return e;
}

// Gives 397 entries: (9·0.7)²·10 = 396.9, truncated, plus 1. Entries take 48 bytes, hence 19056 B,
// and the accuracy range starts at entry 1 because (0.5·0.7)²·10 = 1.225. The expected sizes in
// several tests rest on these numbers.
const build driver_like{10, 3, 0.5, 9, 9, 0.7, 1.0};

// Lines with predictable text are compared whole, those with computed values by prefix. Each row
// differs from the one before in more than the sign of grid, so each is built; keep that when
// adding or reordering rows, as a reuse prints a single other line.
TEST(ErfcTable, SizeAndReport) {
  struct row {
    const char* name;
    build b;
    std::vector<std::string> expected_start;  // lines after the leading empty one
    std::vector<std::string> expected_kinds;  // prefixes of the remaining lines
  } rows[] = {
      {"full report",
       driver_like,
       {":::::: erfc :::::: tab 0..1..397 = 19056 B  grid=10",
        "subgrid=4  alpha=0.7  beta=1  range=[0.5,9)  cutoff=9"},
       {"eru(39.675000)=", "abs err:  eru in (", "rel err:  eru in (", "eru(r) shifted by ",
        "erd(r) shifted by "}},
      {"quiet report",
       {-10, 3, 0.5, 9, 9, 0.7, 1.5},
       {":::::: erfc :::::: tab 0..1..397 = 19056 B  grid=10"},
       {"eru(r) shifted by ", "erd(r) shifted by "}},
      {"sign of alpha dropped, no shifts",
       {25, 0, 0.5, 6, 6, -0.3, 2.0},
       {":::::: erfc :::::: tab 0..0..81 = 3888 B  grid=25",
        "subgrid=4  alpha=0.3  beta=2  range=[0.5,6)  cutoff=6"},
       {"eru(3.230000)=", "abs err:  eru in (", "rel err:  eru in ("}},
      {"energy shift only",
       {-20, 1, 1.0, 7, 6.5, 0.6, 1.0},
       {":::::: erfc :::::: tab 0..7..353 = 16944 B  grid=20"},
       {"eru(r) shifted by "}},
      {"force shift only",
       {-20, 2, 1.0, 7, 6.5, 0.6, 1.0},
       {":::::: erfc :::::: tab 0..7..353 = 16944 B  grid=20"},
       {"erd(r) shifted by "}},
  };
  for (const row& c : rows) {
    std::vector<std::string> got = lines(run_output(c.b));
    // The 1 is the empty line that opens a report. Checking the count first also keeps the
    // indexing below within got.
    ASSERT_EQ(got.size(), 1 + c.expected_start.size() + c.expected_kinds.size()) << c.name;
    EXPECT_EQ(got[0], "") << c.name;
    for (size_t i = 0; i < c.expected_start.size(); ++i)
      EXPECT_EQ(got[1 + i], c.expected_start[i]) << c.name;
    for (size_t i = 0; i < c.expected_kinds.size(); ++i) {
      const std::string& line = got[1 + c.expected_start.size() + i];
      EXPECT_EQ(line.rfind(c.expected_kinds[i], 0), 0u) << c.name << ": " << line;
    }
    EXPECT_EQ(Erfc.grid, std::abs(c.b.grid)) << c.name;
    EXPECT_EQ(Erfc.alpha, std::fabs(c.b.alpha)) << c.name;
    // Exact equality holds only while the build forms idxfac as this same product. It turns a
    // squared distance into an entry number.
    EXPECT_EQ(Erfc.idxfac, Erfc.alpha2 * Erfc.grid) << c.name;
  }
}

// Whole reports, to the digit. The shifts are erfc(alpha·cutoff)/cutoff and its force
// factor (5.693580e-20 and 5.718622e-20 for the first, 3.681749e-06 and 2.036341e-06 for
// the second, from the library erfc), and the top values beta·alpha·U(x) agree with it
// likewise: the table's own reference is accurate there to 1e-5.
TEST(ErfcTable, WholeReport) {
  // The last row repeats the second with a negative grid: the subgrid, check-point and error lines
  // disappear while the shifts stay the same to the digit.
  struct row {
    build b;
    std::string out;
  } rows[] = {
      {driver_like,
       "\n:::::: erfc :::::: tab 0..1..397 = 19056 B  grid=10\n"
       "subgrid=4  alpha=0.7  beta=1  range=[0.5,9)  cutoff=9\n"
       "eru(39.675000)=5.781779e-20  erd(39.675000)=5.807269e-20\n"
       "abs err:  eru in (-9.144e-06,1.566e-03)  erd in (-3.792e-02,2.186e-03)\n"
       "rel err:  eru in (-3.215e-05,1.282e-03)  erd in (-5.042e-03,4.909e-04)\n"
       "eru(r) shifted by 5.69357e-20 to avoid jump in elst energy\n"
       "erd(r) shifted by 5.71862e-20 to avoid jump in elst forces\n"},
      {{100, 3, 0.5, 6, 6, 0.5, 1.0},
       "\n:::::: erfc :::::: tab 0..6..901 = 43248 B  grid=100\n"
       "subgrid=4  alpha=0.5  beta=1  range=[0.5,6)  cutoff=6\n"
       "eru(9.007500)=3.653553e-06  erd(9.007500)=2.019424e-06\n"
       "abs err:  eru in (-6.649e-06,1.248e-05)  erd in (-2.789e-04,1.383e-04)\n"
       "rel err:  eru in (-4.844e-06,8.625e-06)  erd in (-3.526e-05,1.965e-05)\n"
       "eru(r) shifted by 3.68396e-06 to avoid jump in elst energy\n"
       "erd(r) shifted by 2.0364e-06 to avoid jump in elst forces\n"},
      {{-100, 3, 0.5, 6, 6, 0.5, 1.0},
       "\n:::::: erfc :::::: tab 0..6..901 = 43248 B  grid=100\n"
       "eru(r) shifted by 3.68396e-06 to avoid jump in elst energy\n"
       "erd(r) shifted by 2.0364e-06 to avoid jump in elst forces\n"},
  };
  for (const row& c : rows) {
    run({13, 3, 0.5, 6, 6, 0.5, 1.0});  // no reuse of the row before
    EXPECT_EQ(run_output(c.b), c.out) << "grid " << c.b.grid;
  }
}

// The first check point is the top of the accuracy range, printed in x with the two
// functions in energy and force units.
TEST(ErfcTable, TopOfAccuracyRange) {
  // Shift 0 leaves the functions as they are, so the printed values can be compared with the
  // unshifted exact ones. The beta of 3 shows that the report includes the scaling.
  build b{10, 0, 0.5, 5, 5, 0.7, 3.0};
  std::string out = run_output(b);
  double x1, eru, x2, erd;
  size_t at = out.find("eru(");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "eru(%lf)=%le  erd(%lf)=%le", &x1, &eru, &x2, &erd), 4);
  // The last of four subgrid points in the last entry: entry 122 covers x from 12.2 to 12.3, and
  // 491/40 = 12.275 lies a quarter of an entry below its top. The matching r is about 5.005,
  // slightly beyond the range of 5.
  double x = (123 * 4 - 1) / 40.0;  // t = (int)(3.5²·10) + 1 = 123
  // The report prints x with six decimals, so the expected value is rounded the same way before
  // the exact comparison.
  EXPECT_EQ(x1, std::round(x * 1e6) / 1e6);
  EXPECT_EQ(x2, x1);
  double r = std::sqrt(x) / 0.7;
  EXPECT_NEAR(eru / eru_exact(r, 0.7, 3.0), 1, 1e-3);
  EXPECT_NEAR(erd / erd_exact(r, 0.7, 3.0), 1, 1e-3);
}

// The rows use shift 0, because a shift would add a constant difference from the exact functions
// that the reported errors do not include.
TEST(ErfcTable, MatchesLibraryErfcWithinReportedAccuracy) {
  struct row {
    const char* name;
    build b;
  } rows[] = {
      {"driver defaults", {10, 0, 0.5, 9, 9, 0.7, 1.0}},
      {"dense table, low top", {100, 0, 0.5, 10, 10, 0.35, 1.0}},
      {"beta scales", {25, 0, 1.0, 12, 12, 0.3, 2.5}},
      {"alpha 1", {50, 0, 0.5, 5, 5, 1.0, 1.0}},
      {"coarse", {4, 0, 1.0, 8, 8, 0.8, 1.0}},
  };
  // every case starts its accuracy range above x = 0, where U and D diverge
  for (const row& c : rows) {
    reported_errors rep = parse_abs_err(run_output(c.b));
    // the reference of the build is an integral that is itself a little off near the top
    double tol_u = 1.1 * rep.eru(), tol_d = 1.1 * rep.erd();
    // A missing or all-zero report would leave a tolerance of 0, which this line shows directly.
    EXPECT_GT(tol_u, 0) << c.name;
    double worst_u = 0, worst_d = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
      // Covers minr up to but not including range, in equal steps of r. The points therefore do
      // not coincide with the build's own check points, which are evenly spaced in x = (alpha·r)².
      double r = c.b.minr + (c.b.range - c.b.minr) * i / n;
      double rr = r * r;
      worst_u = std::fmax(worst_u, std::fabs(eru_table(rr) - eru_exact(r, c.b.alpha, c.b.beta)));
      worst_d = std::fmax(worst_d, std::fabs(erd_table(rr) - erd_exact(r, c.b.alpha, c.b.beta)));
    }
    EXPECT_LE(worst_u, tol_u) << c.name;
    EXPECT_LE(worst_d, tol_d) << c.name;
    // and the report is not vacuous: the table is about as good as it says
    EXPECT_GE(worst_u, 0.5 * rep.eru()) << c.name;
    EXPECT_GE(worst_d, 0.5 * rep.erd()) << c.name;
  }
}

// The cutoff of 8.3 lies inside the range of 9, so the function there is read from an ordinary
// entry and not from the table's end.
TEST(ErfcTable, ShiftsMakeTheFunctionsVanishAtTheCutoff) {
  const double cutoff = 8.3, rc2 = cutoff * cutoff;
  run({10, 0, 0.5, 9, cutoff, 0.3, 1.0});
  std::vector<ertab> plain = table();
  double eru_rc = eru_table(rc2), erd_rc = erd_table(rc2);
  // The values to be removed must stand far above the 1e-15 tolerance used below, or a build that
  // ignored the shift could pass.
  ASSERT_GT(eru_rc, 1e-6);
  ASSERT_GT(erd_rc, 1e-6);
  for (int shift : {1, 2, 3}) {
    std::string out = run_output({10, shift, 0.5, 9, cutoff, 0.3, 1.0});
    // Bit 1 is the energy and bit 2 the force, so 3 sets both. Successive values of shift differ,
    // which makes each pass a new build.
    bool u = shift & 1, d = shift & 2;
    EXPECT_EQ(out.find("eru(r) shifted by") != std::string::npos, u) << shift;
    EXPECT_EQ(out.find("erd(r) shifted by") != std::string::npos, d) << shift;
    EXPECT_NEAR(eru_table(rc2), u ? 0 : eru_rc, 1e-15) << shift;
    EXPECT_NEAR(erd_table(rc2), d ? 0 : erd_rc, 1e-15) << shift;
    std::vector<ertab> shifted = table();
    ASSERT_EQ(shifted.size(), plain.size());
    for (size_t k = 0; k < plain.size(); ++k) {
      // The shift is the table's own value at the cutoff, not that of the library erfc, and it is
      // subtracted from A alone. That makes exact equality the right test; B and C keep their
      // values.
      EXPECT_EQ(shifted[k].Au, u ? plain[k].Au - eru_rc : plain[k].Au) << shift << " " << k;
      EXPECT_EQ(shifted[k].Ad, d ? plain[k].Ad - erd_rc : plain[k].Ad) << shift << " " << k;
      EXPECT_EQ(shifted[k].Bu, plain[k].Bu);
      EXPECT_EQ(shifted[k].Cd, plain[k].Cd);
    }
  }
}

TEST(ErfcTable, NegativeGridGivesTheSameTable) {
  run({10, 3, 0.5, 9, 9, 0.7, 1.0});
  std::vector<ertab> loud = table();
  // Without this build the request for -10 would match the table of grid 10 and be answered by
  // reuse, comparing the table with itself.
  run({11, 3, 0.5, 9, 9, 0.7, 1.0});
  std::string out = run_output({-10, 3, 0.5, 9, 9, 0.7, 1.0});
  EXPECT_EQ(out.find("already"), std::string::npos) << out;
  EXPECT_TRUE(same_bits(table(), loud));
}

// Reuse needs equal shift, minr, beta and magnitudes of grid and alpha, and a range no longer than
// the present one. A changed cutoff alone does not cause a build, so the shifts then remain those
// of the old cutoff.
TEST(ErfcTable, ReuseOrRebuild) {
  const build base = driver_like;
  run({12, 3, 0.5, 9, 9, 0.7, 1.0});
  run(base);
  std::vector<ertab> base_table = table();
  struct row {
    const char* name;
    build b;
    bool reused;
    // Expected number of entries, (range·alpha)²·grid truncated plus 1. Range 8 gives 313.6 and so
    // 314, range 9.5 gives 442.2 and so 443.
    long t;
  } rows[] = {
      {"same parameters", base, true, 397},
      {"shorter range", {10, 3, 0.5, 8, 8, 0.7, 1.0}, true, 314},
      {"cutoff alone changed", {10, 3, 0.5, 9, 7, 0.7, 1.0}, true, 397},
      {"negative grid", {-10, 3, 0.5, 9, 9, 0.7, 1.0}, true, 397},
      {"negative alpha", {10, 3, 0.5, 9, 9, -0.7, 1.0}, true, 397},
      {"longer range", {10, 3, 0.5, 9.5, 9.5, 0.7, 1.0}, false, 443},
      {"other grid", {11, 3, 0.5, 9, 9, 0.7, 1.0}, false, 437},
      {"other shift", {10, 1, 0.5, 9, 9, 0.7, 1.0}, false, 397},
      {"other minr", {10, 3, 0.6, 9, 9, 0.7, 1.0}, false, 397},
      {"other alpha", {10, 3, 0.5, 9, 9, 0.71, 1.0}, false, 409},
      {"other beta", {10, 3, 0.5, 9, 9, 0.7, 2.0}, false, 397},
  };
  for (const row& c : rows) {
    run({12, 3, 0.5, 9, 9, 0.7, 1.0});  // so that base is built anew
    run(base);
    ASSERT_TRUE(same_bits(table(), base_table)) << c.name;
    std::string out = run_output(c.b);
    // A reuse with a shorter range moves the end of the table down: range 8 leaves 314 of the 397
    // entries. The next row therefore starts again from a full build.
    EXPECT_EQ(entries(), c.t) << c.name;
    if (c.reused) {
      // The whole output of a reuse, without the empty line that opens a build's report.
      EXPECT_EQ(out, ":::::: erfc already initialized ::::::\n") << c.name;
      std::vector<ertab> prefix(base_table.begin(), base_table.begin() + c.t);
      EXPECT_TRUE(same_bits(table(), prefix)) << c.name;  // old scaling and shifts kept
    } else {
      EXPECT_EQ(out.rfind("\n:::::: erfc :::::: tab 0..", 0), 0u) << c.name << ": " << out;
    }
  }
}

// The integration of the reference runs downward and is carried from call to call;
// a rebuild must not continue an integral of an earlier build.
TEST(ErfcTable, RebuildDoesNotDependOnEarlierBuilds) {
  // Steps of 1/80 in x up to about 12, against 1/40 up to about 39.7 in the build between. An
  // integral carried over from there would change the bits of the second table.
  const build wanted{20, 3, 0.5, 5, 5, 0.7, 1.0};
  run(wanted);
  std::vector<ertab> fresh = table();
  // leaves the integration at a high index with another step
  run({10, 3, 9.0, 9, 9, 0.7, 1.0});
  run(wanted);
  EXPECT_TRUE(same_bits(table(), fresh));
}

// The accuracy range runs from entry w = (minr·alpha)²·grid, truncated, to the table's end t =
// 397. With w at or above t nothing is checked: the check-point line is left out and the error
// lines show zeros, but the table is still built and shifted.
TEST(ErfcTable, EmptyAccuracyRange) {
  const char* zeros_abs = "abs err:  eru in (0.000e+00,0.000e+00)  erd in (0.000e+00,0.000e+00)";
  const char* zeros_rel = "rel err:  eru in (0.000e+00,0.000e+00)  erd in (0.000e+00,0.000e+00)";
  struct row {
    const char* name;
    double minr;
    std::string header;
    // Row 9.005 gives 397.3, so w = 397 = t and the range is empty; row 9.0 gives 396.9, so one
    // entry remains. For 1e200 the count is held at the largest long.
    bool empty;
  } rows[] = {
      {"w = t", 9.005, ":::::: erfc :::::: tab 0..397..397 = 19056 B  grid=10", true},
      {"w > t", 10, ":::::: erfc :::::: tab 0..490..397 = 19056 B  grid=10", true},
      {"w = t - 1", 9.0, ":::::: erfc :::::: tab 0..396..397 = 19056 B  grid=10", false},
      {"w beyond any count", 1e200,
       ":::::: erfc :::::: tab 0..9223372036854775807..397 = 19056 B  grid=10", true},
  };
  for (const row& c : rows) {
    std::vector<std::string> got = lines(run_output({10, 3, c.minr, 9, 9, 0.7, 1.0}));
    ASSERT_GE(got.size(), 6u) << c.name;
    EXPECT_EQ(got[1], c.header) << c.name;
    // Skips the empty line, the header and the subgrid line.
    size_t next = 3;
    if (!c.empty) {
      EXPECT_EQ(got[next].rfind("eru(39.675000)=", 0), 0u) << c.name << ": " << got[next];
      ++next;
    }
    // Four lines remain: two of errors and two of shifts. The total is 7 for an empty range and 8
    // otherwise.
    ASSERT_EQ(got.size(), next + 4) << c.name;
    EXPECT_EQ(got[next] == zeros_abs, c.empty) << c.name << ": " << got[next];
    EXPECT_EQ(got[next + 1] == zeros_rel, c.empty) << c.name << ": " << got[next + 1];
  }
}

TEST(ErfcTableDeathTest, BuildStops) {
  // The split between out and err also fixes the order of the build: a refused allocation leaves
  // standard output empty, so the header is printed only after the memory is there, while the
  // range failures come after it. The quiet row shows that a negative grid does not silence the
  // failure message.
  struct row {
    const char* name;
    build b;
    int status;
    std::string out, err;
  } rows[] = {
      {"range too short",
       {10, 3, 0.5, 5, 5, 0.1, 1.0},
       1,
       "\n:::::: erfc :::::: tab 0..0..3 = 144 B  grid=10\n"
       "subgrid=4  alpha=0.1  beta=1  range=[0.5,5)  cutoff=5\n"
       "erfcs: range too short\n",
       ""},
      {"range too short, quiet",
       {-10, 3, 0.5, 1.4, 1.4, 0.7, 1.0},
       1,
       "\n:::::: erfc :::::: tab 0..1..10 = 480 B  grid=10\n"
       "erfcs: range too short\n",
       ""},
      {"range too large",
       {10, 3, 0.5, 30, 30, 1.0, 1.0},
       1,
       "\n:::::: erfc :::::: tab 0..2..9001 = 432048 B  grid=10\n"
       "subgrid=4  alpha=1  beta=1  range=[0.5,30)  cutoff=30\n"
       "erfcs: range too large - cannot calculate splines\n",
       ""},
      {"no memory for the table",
       {1000, 3, 0.5, 1e6, 1e6, 1.0, 1.0},
       1,
       "",
       "no heap for Erfc.tab\n"},
      // sizes beyond any integer or object size fail as an allocation, they do not abort
      {"byte count beyond any object",
       {1000, 3, 0.5, 1e8, 1e8, 1.0, 1.0},
       1,
       "",
       "no heap for Erfc.tab\n"},
      {"size beyond any integer",
       {10, 3, 0.5, 1e200, 1e200, 1.0, 1.0},
       1,
       "",
       "no heap for Erfc.tab\n"},
      {"infinite cutoff",
       {10, 3, 0.5, INFINITY, INFINITY, 0.7, 1.0},
       1,
       "",
       "no heap for Erfc.tab\n"},
      {"undefined cutoff", {10, 3, 0.5, NAN, NAN, 0.7, 1.0}, 1, "", "no heap for Erfc.tab\n"},
      {"undefined alpha", {10, 3, 0.5, 9, 9, NAN, 1.0}, 1, "", "no heap for Erfc.tab\n"},
      {"largest density", {INT_MAX, 3, 0.5, 1e4, 1e4, 1.0, 1.0}, 1, "", "no heap for Erfc.tab\n"},
      {"most negative density",
       {INT_MIN, 3, 0.5, 1e4, 1e4, 1.0, 1.0},
       1,
       "",
       "no heap for Erfc.tab\n"},
  };
  for (const row& c : rows) {
    erfc_test::ended e = expect_exit([&] { run(c.b); }, c.status);
    // Drops the sanitizer's line, which begins with "==", up to and including its newline. Without
    // a newline find returns npos, npos + 1 wraps to 0 and nothing is erased.
    if (sanitized && e.err.rfind("==", 0) == 0) e.err.erase(0, e.err.find('\n') + 1);
    EXPECT_EQ(e.out, c.out) << c.name;
    EXPECT_EQ(e.err, c.err) << c.name;
  }
}

// A table beyond this machine's memory is refused before it is allocated: with
// overcommit the allocation would succeed and filling it end in an out-of-memory kill.
TEST(ErfcTableDeathTest, SizeBeyondMemoryIsRefusedBeforeAllocating) {
  const build b{999, 3, 0.5, 10, 10, 1.0, 1.0};  // 99901 entries of 48 bytes: 4795248 B
  // One byte below the need. The ceiling is set inside the child, so the limit of this process
  // stays as it was.
  erfc_test::ended e = expect_exit(
      [&] {
        ewald::testing::setmemoryceiling(4795247);
        run(b);
      },
      1);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "no heap for Erfc.tab\n");
  // A ceiling equal to the need is enough, since fitsinmemory compares with <=. The two runs
  // together fix the byte count exactly.
  std::string out = in_child([&] {
    ewald::testing::setmemoryceiling(4795248);
    run(b);
  });
  EXPECT_EQ(out.rfind("\n:::::: erfc :::::: tab 0..249..99901 = 4795248 B  grid=999\n", 0), 0u)
      << out;
}

// Both sweeps of a build with its top above x = 67 pass the warning's threshold, and so
// does every later build; the warning comes once per process.
TEST(ErfcTable, LargeRangeWarnedOnce) {
  const std::string warning =
      "erfcs: range unnecessarily large (er<1e-30)\n*** (more warnings suppresed)\n";
  // The child starts with the warning not yet given, whatever earlier tests built. Its second
  // build has a longer range, so it is a real build and not a reuse; the tops are at x = 81 and
  // 90.25.
  std::string out = in_child([] {
    run({10, 3, 0.5, 9, 9, 1.0, 1.0});
    run({10, 3, 0.5, 9.5, 9.5, 1.0, 1.0});
  });
  size_t first = out.find(warning);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << out;
  std::string before = "subgrid=4  alpha=1  beta=1  range=[0.5,9)  cutoff=9\n";
  // The warning must start right where the subgrid line ends, and the next check wants the
  // check-point line right after it: it appears during the first sweep, before the results are
  // printed.
  EXPECT_EQ(out.substr(0, first).size(), out.find(before) + before.size()) << out;
  EXPECT_EQ(out.substr(first + warning.size(), 4), "eru(") << out;
}

// The table size (range·alpha)²·grid and the index factor alpha²·grid applied to a
// squared distance round apart; find a cutoff where the index of cutoff² comes out one
// past the last entry.
build cutoff_on_entry_boundary() {
  // Suppose the exact product is 400. If the size product rounds just below, there are 399 + 1 =
  // 400 entries, the last numbered 399, while the other order of multiplication may give index
  // 400. The loops look for such a disagreement.
  for (int G = 1; G <= 100; ++G)
    for (int ia = 20; ia <= 100; ++ia)
      for (int ic = 20; ic <= 150; ++ic) {
        double alpha = ia / 100.0, cutoff = ic / 10.0;
        double x = (cutoff * alpha) * (cutoff * alpha);
        // a top where the reference of the build is accurate
        if (x < 20 || x > 60) continue;
        // Must keep the same order of operations as the build, and the next line that of idxfac
        // times the squared distance, because only their different rounding is sought.
        long t = (long)(x * G) + 1;
        if ((long)((alpha * alpha * G) * (cutoff * cutoff)) >= t)
          return {G, 3, 0.5, cutoff, cutoff, alpha, 1.0};
      }
  // Records the failure and still returns a valid build, so that the caller goes on to its own
  // assertion.
  ADD_FAILURE() << "no cutoff on an entry boundary found";
  return driver_like;
}

TEST(ErfcTable, CutoffIndexPastTheLastEntryUsesTheLastEntry) {
  build b = cutoff_on_entry_boundary();
  std::string out = run_output(b);
  double rc2 = b.cutoff * b.cutoff;
  long t = entries();
  // Confirms that the build really shows the case: the raw index is t, one past the last entry, so
  // reading it unadjusted would leave the table.
  ASSERT_EQ((long)(Erfc.idxfac * rc2), t)
      << "G=" << b.grid << " alpha=" << b.alpha << " cutoff=" << b.cutoff;
  EXPECT_EQ(&erfc_entry(rc2), Erfc.tabend - 1);
  double s_u, s_d;
  size_t at = out.find("eru(r) shifted by ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "eru(r) shifted by %lf", &s_u), 1);
  at = out.find("erd(r) shifted by ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "erd(r) shifted by %lf", &s_d), 1);
  // The shifts are computed at the cutoff itself, so a wrong entry there would show in them. The
  // 1e-3 covers the table's error and the rounded print.
  EXPECT_NEAR(s_u / eru_exact(b.cutoff, b.alpha, 1.0), 1, 1e-3) << out;
  EXPECT_NEAR(s_d / erd_exact(b.cutoff, b.alpha, 1.0), 1, 1e-3) << out;
  // The tolerance is relative to the shift, because at x of 20 or more the functions are so small
  // that a fixed one could hide a missing shift.
  EXPECT_NEAR(eru_table(rc2), 0, 1e-12 * s_u);
  EXPECT_NEAR(erd_table(rc2), 0, 1e-12 * s_d);
}

TEST(ErfcTable, ErfSeries) {
  struct row {
    double alpha, beta, r;
  } rows[] = {{0.7, 1.0, 0},    {0.7, 1.0, 0.1}, {0.7, 1.0, 0.5}, {0.7, 1.0, 1.0},
              {0.35, 2.0, 3.0}, {1.0, 1.0, 2.0}, {1.0, 0.5, 3.5}};
  for (const row& c : rows) {
    // Sets alpha, beta, seru and serd in Erfc, which the series functions read; the report is
    // captured only to keep it out of the test output.
    capture_stdout([&] { run({-10, 0, 0.5, 9, 9, c.alpha, c.beta}); });
    double erd, erd_1;
    double rr = c.r * c.r;
    double v = exacterud_sqrt(&erd, rr);
    double v_1 = exacterud_sqrt_1(&erd_1, rr);
    EXPECT_EQ(erd_1, erd) << c.r;
    // The limit at r = 0, where the closed forms below would divide by zero. There
    // -beta·erf(alpha·r)/r tends to -2·alpha·beta/√π, which is seru, and the force factor to
    // 2·seru·alpha²/3.
    if (c.r == 0) {
      EXPECT_EQ(v, Erfc.seru);
      EXPECT_DOUBLE_EQ(erd, 2 * Erfc.seru * c.alpha * c.alpha / 3);
      EXPECT_EQ(v_1, 0);
      EXPECT_DOUBLE_EQ(Erfc.seru, -2 / std::sqrt(M_PI) * c.beta * c.alpha);
      continue;
    }
    double ar = c.alpha * c.r;
    double exact = -c.beta * std::erf(ar) / c.r;
    double exact_d = c.beta * (2 * c.alpha / std::sqrt(M_PI) * std::exp(-ar * ar) / rr -
                               std::erf(ar) / (rr * c.r));
    EXPECT_NEAR(v, exact, 1e-9 * std::fabs(exact)) << c.r;
    // The second function returns the same energy minus its value at r = 0, hence the 0 expected
    // above, with the same force factor. The tolerance is scaled by the full energy, since the
    // difference is small at short distances.
    EXPECT_NEAR(v_1, exact - Erfc.seru, 1e-9 * std::fabs(exact)) << c.r;
    EXPECT_NEAR(erd, exact_d, 1e-8 * std::fabs(Erfc.serd)) << c.r;
  }
}

// Far out the terms of the series overflow before the factorial catches up; the sum
// must still end (the child is killed by the alarm otherwise).
TEST(ErfcTableDeathTest, ErfSeriesEndsForLargeArguments) {
  struct row {
    const char* name;
    double rr;
  } rows[] = {
      {"terms just overflow", 720},
      {"far out", 1e4},
      {"first product overflows", 1e300},
      {"infinite", INFINITY},
  };
  for (const row& c : rows) {
    // With alpha 1 the series argument is rr itself. Its largest term is near e^rr, and for 720
    // that already passes the largest double, about e^709.8.
    std::string out = in_child([&] {
      // Captured inside the child so that the child's output holds just the final line. The alarm
      // starts after it and times the two sums alone.
      capture_stdout([] { run({-10, 0, 0.5, 9, 9, 1.0, 1.0}); });
      ::alarm(2);
      double erd, erd_1;
      exacterud_sqrt(&erd, c.rr);
      exacterud_sqrt_1(&erd_1, c.rr);
      std::printf("returned\n");
    });
    // The results are not checked, only that both calls return. An alarm ends the child by a
    // signal, which expect_exit reports as a failure because it wants exit status 0.
    EXPECT_EQ(out, "returned\n") << c.name;
  }
}

}  // namespace
