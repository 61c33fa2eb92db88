// Reciprocal-space sum: k-vector set-up, its messages and estimates, the weights per
// box, energy/forces/virial against independent references, structure-factor tables.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ewald/tests/ewald_testing.h"
#include "ewald/threads.h"

using namespace ewaldtest;
using ewald::el;
using ewald::Ewald_k_space;

namespace {

constexpr double PI = 3.14159265358979323846;

// Turns one double into text with a given printf conversion, so that expected messages carry the
// digits that %g or %.12g gives. std::to_string would not do: it prints six decimals whatever the
// size of the value.
std::string fmt(const char* f, double v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// The search resumes one character after the last hit, not after its end, so overlapping
// occurrences would be counted separately.
int countof(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// Vectors m = (kx/Lx, ky/Ly, kz/Lz), m != 0, |m| <= kappa, one of each pair k, -k.
struct lattice {
  // N counts one vector of each pair k, -k; octant counts the vectors whose three components are
  // all >= 0. The octant vectors are among the N, since their first nonzero component is positive.
  int N = 0, octant = 0;
  std::vector<std::array<int, 3>> half;
};
// Plain triple loop over a box of integers that encloses the ellipsoid |m| <= kappa. For a cube of
// side 10 and kappa 0.25 the squared integer length is at most 6: 6+12+8+6+24+24 = 80 nonzero
// vectors, so N = 40, and 3+3+1+3+6+3 = 19 of them in the octant.
lattice brute_lattice(const double* L, double kappa) {
  lattice t;
  int K[3];
  // The bound goes one step past the truncated product, so a product rounded down cannot lose a
  // vector; the test on m2 decides what belongs. With kappa 0.25 and side 10 the product 2.5 gives
  // K = 3.
  for (int d = 0; d < 3; d++) K[d] = int(kappa * L[d]) + 1;
  for (int a = -K[0]; a <= K[0]; a++)
    for (int b = -K[1]; b <= K[1]; b++)
      for (int c = -K[2]; c <= K[2]; c++) {
        double m2 = (a / L[0]) * (a / L[0]) + (b / L[1]) * (b / L[1]) + (c / L[2]) * (c / L[2]);
        // The zero vector is left out because the weights divide by m2. A vector exactly on the
        // cutoff is kept.
        if ((a == 0 && b == 0 && c == 0) || m2 > kappa * kappa) continue;
        if (a >= 0 && b >= 0 && c >= 0) t.octant++;
        // one of k, -k: the first nonzero component positive
        bool first = a > 0 || (a == 0 && (b > 0 || (b == 0 && c > 0)));
        // Of (0,1,-2) and (0,-1,2) only the former passes. Keeping both would double N and every
        // sum built on the half lattice.
        if (first) {
          t.N++;
          t.half.push_back({a, b, c});
        }
      }
  return t;
}

// Reciprocal-space energy plus surface term minus self term, summed directly over the
// half lattice with the phases taken from sin and cos of every vector.
double direct_kspace(const sites& s, double alpha, double kappa, double epsinf, bool slab) {
  double V = s.L[0] * s.L[1] * s.L[2];
  double E = 0, sumq2 = 0;
  ewald::vector M{0, 0, 0};
  // The dipole moment takes the positions as they stand, without folding them into the box, so
  // moving a charge by a whole side would change the surface term although it leaves the lattice
  // sum as it is.
  for (int i = 0; i < s.ns(); i++) {
    sumq2 += s.q[i] * s.q[i];
    M.x += s.q[i] * s.r[i].x;
    M.y += s.q[i] * s.r[i].y;
    M.z += s.q[i] * s.r[i].z;
  }
  for (auto& k : brute_lattice(s.L, kappa).half) {
    double m[3] = {k[0] / s.L[0], k[1] / s.L[1], k[2] / s.L[2]};
    double m2 = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
    std::complex<double> S = 0;
    for (int i = 0; i < s.ns(); i++)
      S += s.q[i] * std::polar(1.0, 2 * PI * (m[0] * s.r[i].x + m[1] * s.r[i].y + m[2] * s.r[i].z));
    // The charges are real, so k and -k have the same |S|^2 and one term stands for both. That is
    // why the prefactor applied after the loop is 1/(PI V) and not 1/(2 PI V).
    E += std::exp(-(PI / alpha) * (PI / alpha) * m2) / m2 * std::norm(S);
  }
  E /= PI * V;
  // A slab uses only the z component of the dipole and ignores epsinf. Otherwise the factor is 2
  // PI/((2 epsinf + 1) V): with epsinf = 3e33 the term all but vanishes, with epsinf = 1 it is 2
  // PI/(3V).
  double J = slab ? 2 * PI / V * M.z * M.z
                  : 2 * PI / ((2 * epsinf + 1) * V) * (M.x * M.x + M.y * M.y + M.z * M.z);
  // The self term depends on alpha and the squared charges alone, so it drops out of differences
  // taken over positions or box sides.
  return E + J - alpha / std::sqrt(PI) * sumq2;
}

// Fixture that runs the three stages in the order the module needs: set-up (mode -1), then mode 1,
// which forms the structure factors, then mode 2, which turns them into energy, forces and virial.
// Every test starts from the state made by EwaldTest::SetUp; tests that loop over unrelated cases
// call SetUp again themselves.
class KSpace : public EwaldTest {
protected:
  // Quiet set-up, then modes 1 and 2; returns the result of mode 2.
  static double evaluate(sites& s, std::vector<ewald::vector>& f) {
    // Forces and virial start from zero on each evaluation, so what a test reads afterwards
    // belongs to this evaluation alone.
    f.assign(s.ns(), {0, 0, 0});
    for (double& v : el.virial) v = 0;
    Ewald_k_space(-1, nullptr, s.L, nullptr, s.q.data());
    Ewald_k_space(1, f.data(), s.L, s.r.data(), s.q.data());
    return Ewald_k_space(2, f.data(), s.L, s.r.data(), s.q.data());
  }
  // Energy at the present positions with the forces thrown away, for finite differences. It
  // overwrites el.virial, so a caller that needs the virial of an earlier evaluation must copy it
  // first.
  static double energy(sites& s) {
    std::vector<ewald::vector> f;
    return evaluate(s, f);
  }
};

// ---- set-up ----------------------------------------------------------------------

TEST_F(KSpace, SetupCountsVectorsAndFixesRounding) {
  // A null kappa_after skips the comparison of kappa. An N or Nkk of -1 means that only the
  // brute-force count is checked; a given number is checked as well as that count, which guards
  // against an error in brute_lattice itself.
  struct tcase {
    const char* name;
    double L[3];
    double kappa;
    int mode;
    const char* kappa_after;  // %.12g
    int N, Nkk, kxmax;        // -1: from the brute-force lattice
    const char* starts;       // expected start of standard output
  } cases[] = {
      {"cube 10 kappa 0.3 hits (0,3,0)",
       {10, 10, 10},
       0.3,
       0,
       "0.3000000006",
       61,
       28,
       3,
       "initializing Ewald: kappa=K/L=0.3\n"
       "Ewald: possible rounding problem (x) => kappa increased to 0.3000000006\n"
       "initializing Ewald: kappa=K/L=0.3\n"
       "\n++++++ Ewald initialized ++++++  alpha = 0.300000/A   kappa = 0.30000/A\n"
       "Q->N = #{k,|k|<=K,k=-k} = 61   Nkk = #{k,|k|<=K,kx>=0,ky>=0,kz>=0} = 28\n"},
      {"cube 10 kappa 0.25",
       {10, 10, 10},
       0.25,
       0,
       "0.25",
       40,
       19,
       2,
       "initializing Ewald: kappa=K/L=0.25\n\n++++++ Ewald initialized ++++++"},
      {"quiet cube 10 kappa 0.25", {10, 10, 10}, 0.25, -1, "0.25", 40, 19, 2, ""},
      {"rounding problem in y",
       {10, 10, 10},
       std::sqrt(0.1 * 0.1 + 0.2 * 0.2),
       0,
       nullptr,
       -1,
       -1,
       2,
       "initializing Ewald: kappa=K/L=0.223607\nEwald: possible rounding problem (y) => kappa "
       "increased to "},
      {"box 12.3 x 9.7 x 15.1", {12.3, 9.7, 15.1}, 0.41, 0, "0.41", -1, -1, 5, "initializing"},
      {"box 5 x 7 x 11", {5, 7, 11}, 1.3, 0, "1.3", -1, -1, 6, "initializing"},
      {"flat box 20 x 30 x 0.5", {20, 30, 0.5}, 0.9, 0, nullptr, -1, -1, 18, "initializing"},
      {"thin box 0.4 x 0.7 x 40", {0.4, 0.7, 40}, 2.9, 0, nullptr, -1, -1, 1, "initializing"},
      {"kappa below the first vector", {10, 10, 10}, 0.05, 0, "0.05", 0, 0, 0, "initializing"},
  };
  // The test framework calls SetUp once per test, not once per row, so the loop calls it by hand.
  // Without it a row would start with the k-vectors and settings of the row before.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Set-up is handed no positions, only the box and charges. The two opposite charges keep the
    // system neutral, so the charge test does not stop the run.
    sites s{{c.L[0], c.L[1], c.L[2]}, {{1, 1, 1}, {6, 6, 6}}, {1, -1}};
    use(s, 4, 0.3, c.kappa);
    double result = 0;
    outcome o = capture([&] { result = Ewald_k_space(c.mode, nullptr, s.L, nullptr, s.q.data()); });
    EXPECT_EQ(o.status, -1) << o.out;
    // Only the first strlen(starts) characters are compared, so a row with an empty start accepts
    // any output here; the quiet row gets its own check below.
    EXPECT_EQ(o.out.compare(0, std::strlen(c.starts), c.starts), 0) << o.out;
    if (c.mode < 0) {
      EXPECT_EQ(o.out, "");
    }
    if (c.kappa_after) {
      EXPECT_EQ(fmt("%.12g", el.kappa), c.kappa_after);
    }
    // The reference count uses el.kappa as set-up left it, not the kappa of the row: in mode 0 a
    // bound too close to rounding raises it, as in the first row from 0.3 to 0.3000000006.
    lattice t = brute_lattice(s.L, el.kappa);
    EXPECT_EQ(ewald::Q->N, c.N >= 0 ? c.N : t.N);
    EXPECT_EQ(ewald::testing::Nkk(), c.Nkk >= 0 ? c.Nkk : t.octant);
    EXPECT_EQ(ewald::Q->N, t.N);
    EXPECT_EQ(ewald::testing::Nkk(), t.octant);
    // kxmax is the whole part of kappa times Lx: 0.41 * 12.3 = 5.043 gives 5, and 2.9 * 0.4 = 1.16
    // gives 1.
    EXPECT_EQ(ewald::testing::kxmax(), c.kxmax);
    EXPECT_EQ(ewald::Q->size, 16 * (ewald::Q->N + 2));
    // Set-up returns the number of vectors per site. With two sites, N = 40 gives 20.
    EXPECT_EQ(result, double(ewald::Q->N) / 2);
  }
}

// The same cube and kappa make mode 0 raise kappa to 0.3000000006. Mode -1 must neither print nor
// touch it, hence the exact comparison with 0.3.
TEST_F(KSpace, QuietSetupKeepsKappaThatFailsTheRoundingTest) {
  sites s{{10, 10, 10}, {{1, 1, 1}, {6, 6, 6}}, {1, -1}};
  use(s, 4, 0.3, 0.3);
  outcome o = capture([&] { Ewald_k_space(-1, nullptr, s.L, nullptr, s.q.data()); });
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(el.kappa, 0.3);
}

// A box side with the wrong sign gives rows that hold no vectors; a side whose bound
// cannot be held in an int is a table that cannot exist. Neither may crash.
TEST_F(KSpace, SetupWithBoxSidesOutOfRange) {
  // With kappa = 0.25 the side 1.00000000037e10 asks for a bound of about 2.5e9, above the largest
  // 32-bit int, 2147483647. A negative side gives a negative bound and so an empty set.
  struct tcase {
    const char* name;
    double L[3];
    int status;  // -1: returns
    const char* err;
  } cases[] = {
      {"negative Lx", {-10, 10, 10}, -1, ""},
      {"negative Ly", {10, -10, 10}, -1, ""},
      {"negative Lz", {10, 10, -10}, -1, ""},
      {"Ly beyond int", {1, 1.00000000037e10, 1}, 1, "no heap for ktab\n"},
      {"Lz beyond int", {1, 1, 1e300}, 1, "no heap for ktab\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sites s{{c.L[0], c.L[1], c.L[2]}, {{0.1, 0.1, 0.1}, {0.3, 0.2, 0.15}}, {1, -1}};
    use(s, 0.4, 0.3, 0.25);
    std::vector<ewald::vector> f(2, {0, 0, 0});
    // All three modes run in one capture because an empty set has to pass through the sums too,
    // not just through set-up. In the rows that stop, the exception leaves the lambda at the first
    // call and the sums do not run.
    outcome o = capture([&] {
      Ewald_k_space(-1, nullptr, s.L, nullptr, s.q.data());
      Ewald_k_space(1, f.data(), s.L, s.r.data(), s.q.data());
      Ewald_k_space(2, f.data(), s.L, s.r.data(), s.q.data());
    });
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    // Q and Nkk are looked at only where set-up came back normally.
    if (c.status == -1) {
      EXPECT_EQ(ewald::Q->N, 0);
      EXPECT_EQ(ewald::testing::Nkk(), 0);
    }
  }
}

// A k-vector set that this machine's memory cannot hold, or whose count an int cannot
// hold, is refused with the message of the structure factors before anything is
// allocated or reported, and without counting it: kappa times the side 10^4 would take
// minutes to count.
TEST_F(KSpace, SetupBeyondMemoryIsRefused) {
  // With side 10 and kappa 105 the sphere has radius 1050 in integer units, so half of it holds
  // about 2.42e9 vectors, past 2^31. Kappa 130 gives about 4.6e9, past 2^32, where a wrapped
  // 32-bit count would look positive and plausible.
  struct tcase {
    const char* name;
    double L[3];
    double kappa;
    double ceiling;  // 0: this machine's memory
  } cases[] = {
      {"count past 2^31 (wrapped to negative in an int)", {10, 10, 10}, 105, 0},
      {"count past 2^32 (wrapped to positive in an int)", {10, 10, 10}, 130, 0},
      {"kappa times side 10^4", {10, 10, 10}, 1000, 0},
      {"needle of a box: the counting stops once the count is beyond memory",
       {5e8, 1, 1},
       2.3,
       1e8},
      {"beyond a small memory", {10, 10, 10}, 4, 1e6},
      {"rows of ktab without vectors count too", {2, 0.7, -1}, 30000.3, 16 << 20},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The ceiling must be set after SetUp, which puts it back to 0, the value for this machine's
    // own memory.
    ewald::testing::setmemoryceiling(c.ceiling);
    sites s{{c.L[0], c.L[1], c.L[2]}, {{1, 1, 1}, {6, 6, 6}}, {1, -1}};
    use(s, 4, 0.3, c.kappa);
    auto t0 = std::chrono::steady_clock::now();
    outcome o = capture([&] { Ewald_k_space(0, nullptr, s.L, nullptr, s.q.data()); });
    // The time limit tells a refusal made from an estimate, or from a count cut short, from one
    // made after counting the whole set. A steady clock keeps the measurement free of changes of
    // the system time.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "no heap for (Q)\n");
    // The first line alone may appear: the refusal has to come before the summary of the set-up is
    // printed.
    EXPECT_EQ(o.out, "initializing Ewald: kappa=K/L=" + fmt("%g", c.kappa) + "\n");
    EXPECT_LT(seconds, 5);
  }
  // the same set within a memory that holds it
  SetUp();
  // Kappa 4.05 with side 10 gives about 139000 vectors, some 2.2 MB at 16 bytes each: well within
  // 1e8 bytes but beyond the 1e6 of the small-memory row above.
  ewald::testing::setmemoryceiling(1e8);
  sites s{{10, 10, 10}, {{1, 1, 1}, {6, 6, 6}}, {1, -1}};
  use(s, 4, 0.3, 4.05);
  outcome o = capture([&] { Ewald_k_space(-1, nullptr, s.L, nullptr, s.q.data()); });
  EXPECT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(ewald::Q->N, brute_lattice(s.L, 4.05).N);
}

// Set-up compares the new kappa with the one it was last built for and returns early if they agree
// within a small tolerance. Three signs show the early return: no output, the same count per site,
// and the same Q record.
TEST_F(KSpace, SetupRepeatedWithSameKappaDoesNothing) {
  sites s{{10, 10, 10}, {{1, 1, 1}, {6, 6, 6}}, {1, -1}};
  use(s, 4, 0.3, 0.25);
  capture([&] { Ewald_k_space(0, nullptr, s.L, nullptr, s.q.data()); });
  const ewald::Q_record* first = ewald::Q;
  // A difference of 0.9e-11 still counts as the same kappa, while the 1e-10 used after the loop
  // does not. The tolerance therefore lies between the two.
  for (double kappa : {0.25, 0.25 + 0.9e-11}) {
    el.kappa = kappa;
    double result = 0;
    outcome o = capture([&] { result = Ewald_k_space(0, nullptr, s.L, nullptr, s.q.data()); });
    EXPECT_EQ(o.out, "") << kappa;
    // 40 vectors over two sites.
    EXPECT_EQ(result, 20.0);
    EXPECT_EQ(ewald::Q, first);
  }
  el.kappa = 0.25 + 1e-10;  // beyond the tolerance: rebuilt
  outcome o = capture([&] { Ewald_k_space(0, nullptr, s.L, nullptr, s.q.data()); });
  EXPECT_NE(o.out, "");
}

TEST_F(KSpace, RoundingFixGivesUpAfterTwentySixFailures) {
  // Every bound fails; a box so small that kappa stays far from any table size.
  ewald::testing::setmachineprec(0.5);
  // With sides of 1e-60 the product of kappa and side is practically zero, so small increases of
  // kappa cannot move it away from the bound and every attempt fails alike.
  sites s{{1e-60, 1e-60, 1e-60}, {{0, 0, 0}, {0, 0, 0}}, {1, -1}};
  use(s, 4, 0.3, 0.25);
  outcome o = capture([&] { Ewald_k_space(0, nullptr, s.L, nullptr, s.q.data()); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(countof(o.out, "possible rounding problem (x)"), 26);
  EXPECT_EQ(countof(o.out, "initializing Ewald"), 26);
  // The expected ending is built from el.kappa after the stop. This also checks that the last
  // increase was stored in el before the run gave up.
  const std::string last =
      "kappa increased to " + fmt("%.12g", el.kappa) + "\nEwald: cannot solve rounding problems\n";
  EXPECT_EQ(o.out.substr(o.out.size() - last.size()), last);
}

// A kappa of zero or below switches the reciprocal sum off in every mode: the result is 0, nothing
// is printed and the forces stay untouched. Nkk then reads -1, which differs from the 0 of a
// set-up that ran but found no vectors.
TEST_F(KSpace, NonPositiveKappaTurnsEverythingOff) {
  for (double kappa : {0.0, -1.0}) {
    SCOPED_TRACE(kappa);
    SetUp();
    sites s = ionbox(10, 10, 10, 3, 1);
    use(s, 4, 0.3, kappa);
    std::vector<ewald::vector> f(s.ns(), {0, 0, 0});
    outcome o = capture([&] {
      for (int mode : {0, -1, 1, 2, 3})
        EXPECT_EQ(Ewald_k_space(mode, f.data(), s.L, s.r.data(), s.q.data()), 0);
    });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(ewald::testing::Nkk(), -1);
    for (auto& v : f) EXPECT_EQ(v.x, 0);
  }
}

// The forces start from nonzero values so that a write shows: with no charges, modes 1 and 2 must
// leave them alone. Set-up prints its opening line but no summary, since there is nothing to sum.
TEST_F(KSpace, AllChargesZero) {
  sites s = ionbox(10, 10, 10, 2, 3);
  for (double& q : s.q) q = 0;
  use(s, 4, 0.3, 0.45);
  std::vector<ewald::vector> f(s.ns(), {1, 2, 3});
  outcome o = capture([&] {
    Ewald_k_space(0, nullptr, s.L, nullptr, s.q.data());
    EXPECT_EQ(Ewald_k_space(1, f.data(), s.L, s.r.data(), s.q.data()), 0);
    EXPECT_EQ(Ewald_k_space(2, f.data(), s.L, s.r.data(), s.q.data()), 0);
  });
  EXPECT_EQ(o.out, "initializing Ewald: kappa=K/L=0.45\n");
  for (auto& v : f) EXPECT_EQ(v.y, 2);
  for (double v : el.virial) EXPECT_EQ(v, 0);
}

// ---- diagnostics of the set-up ---------------------------------------------------

TEST_F(KSpace, SetupDiagnostics) {
  // Each row varies the settings around a neutral pair in a cube of side 10 and lists the texts
  // that must and must not appear. Where the limits epsr and epsk are 0, the ratio of estimate to
  // limit is infinite, which is why "infx" is expected as normal output.
  struct tcase {
    const char* name;
    // Charges are in internal units while the message prints e. For 1 and -0.5 the sum 0.5 is
    // divided by 408.779582 and the sum of squares 1.25 by the square of that number.
    std::vector<double> q;
    double L[3];
    // The surface term divides by 2 epsinf + 1. At epsinf = -0.5 this is 0 and the run must stop;
    // at -0.4 it is 0.2, so a warning suffices. For the cutoff, 5.00000009 against a side of 10
    // passes as half, while 5.0000002 warns although its ratio prints as 0.5000000.
    double cutoff, alpha, epsinf, epsr, epsk;
    int sfmode, estimprint;
    int status;                        // -1: returns
    std::vector<std::string> present;  // in this order
    std::vector<std::string> absent;
  } cases[] = {
      {"charged",
       {1, -0.5},
       {10, 10, 10},
       4,
       0.3,
       3e33,
       0,
       0,
       0,
       1,
       1,
       {"system is charged: SUM q=" + fmt("%g", 0.5 / 408.779582) +
        " e, sum q^2=" + fmt("%g", 1.25 / 167100.74666009474) + " e\n"},
       {"++++++"}},
      {"charged, alpha < 0 is not tested",
       {1, -0.5},
       {10, 10, 10},
       4,
       -0.3,
       3e33,
       0,
       0,
       0,
       1,
       -1,
       {"++++++"},
       {"charged", "Q->N ="}},
      {"charged, sfmode 1 is not tested",
       {1, -0.5},
       {10, 10, 10},
       4,
       0.3,
       3e33,
       0,
       0,
       1,
       1,
       -1,
       {"++++++"},
       {"charged"}},
      {"charge sum below the limit",
       {1, -1 + 1e-5},
       {10, 10, 10},
       4,
       0.3,
       3e33,
       0,
       0,
       0,
       1,
       -1,
       {"++++++"},
       {"charged"}},
      // sum 2, sum of squares exactly 2e8: the ratio is exactly the limit, which passes
      {"charge ratio exactly at the limit",
       {9999.999921875, -9999.999921875, 0.25, 1.75},
       {10, 10, 10},
       4,
       0.3,
       3e33,
       0,
       0,
       0,
       1,
       -1,
       {"++++++"},
       {"charged"}},
      {"charge ratio one step above the limit",
       {9999.999921874998, -9999.999921874998, 0.25, 1.75},
       {10, 10, 10},
       4,
       0.3,
       3e33,
       0,
       0,
       0,
       1,
       1,
       {"system is charged: SUM q=0.00489261 e, sum q^2=1196.88 e\n"},
       {"++++++"}},
      {"epsinf -0.5",
       {1, -1},
       {10, 10, 10},
       4,
       0.3,
       -0.5,
       0,
       0,
       0,
       1,
       1,
       {"The dielectric constant of the surrounding continuum is negative:\n***   el.epsinf=-0.5\n",
        "el.epsinf=-0.5 out of range (too large dipolar response)\n"},
       {"++++++"}},
      {"epsinf -0.4",
       {1, -1},
       {10, 10, 10},
       4,
       0.3,
       -0.4,
       0,
       0,
       0,
       1,
       -1,
       {"The dielectric constant of the surrounding continuum is negative:\n***   el.epsinf=-0.4\n",
        "++++++"},
       {"out of range"}},
      {"epsr, epsk 0: infinite ratios",
       {1, -1},
       {10, 10, 10},
       4,
       0.3,
       3e33,
       0,
       0,
       0,
       1,
       -1,
       {"WARNING: estimated r-space error is infx larger than limit epsr=0 K/A\n",
        "WARNING: estimated k-space error is infx larger than limit epsk=0 K/A\n",
        "NB: summarized"},
       {}},
      {"generous limits",
       {1, -1},
       {10, 10, 10},
       4,
       0.3,
       3e33,
       1e9,
       1e9,
       0,
       1,
       -1,
       {"NB: summarized"},
       {"WARNING"}},
      {"no estimates asked",
       {1, -1},
       {10, 10, 10},
       4,
       0.3,
       3e33,
       0,
       0,
       0,
       0,
       -1,
       {"++++++"},
       {"Q->N =", "WARNING: est"}},
      {"alpha 0: no estimates",
       {1, -1},
       {10, 10, 10},
       4,
       0,
       3e33,
       0,
       0,
       0,
       1,
       -1,
       {"alpha = 0.000000/A"},
       {"Q->N ="}},
      {"cutoff exactly half",
       {1, -1},
       {10, 10, 10},
       5,
       0.3,
       3e33,
       0,
       0,
       0,
       1,
       -1,
       {"NB: summarized"},
       {"cutoff/boxL"}},
      {"cutoff within the tolerance",
       {1, -1},
       {10, 10, 10},
       5.00000009,
       0.3,
       3e33,
       0,
       0,
       0,
       1,
       -1,
       {},
       {"cutoff/boxL"}},
      {"cutoff above half a side",
       {1, -1},
       {10, 10, 10},
       5.0000002,
       0.3,
       3e33,
       0,
       0,
       0,
       1,
       -1,
       {"WARNING cutoff/boxL[0] = 0.5000000 > 1/2\nWARNING cutoff/boxL[1] = 0.5000000 > 1/2\n"
        "WARNING cutoff/boxL[2] = 0.5000000 > 1/2\n"},
       {}},
      {"cutoff above half the short side",
       {1, -1},
       {10, 8, 12},
       4.5,
       0.3,
       3e33,
       0,
       0,
       0,
       1,
       -1,
       {"WARNING cutoff/boxL[1] = 0.5625000 > 1/2\n"},
       {"boxL[0]", "boxL[2]"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sites s{{c.L[0], c.L[1], c.L[2]}, {}, c.q};
    // The positions are placeholders that keep r as long as q; set-up receives a null pointer in
    // their place.
    s.r.assign(c.q.size(), {1, 1, 1});
    use(s, c.cutoff, c.alpha, 0.25);
    el.epsinf = c.epsinf;
    el.epsr = c.epsr;
    el.epsk = c.epsk;
    el.sfmode = c.sfmode;
    el.estimprint = c.estimprint;
    outcome o = capture([&] { Ewald_k_space(0, nullptr, s.L, nullptr, s.q.data()); });
    EXPECT_EQ(o.status, c.status) << o.out;
    // The search for each text starts where the previous one ended, which enforces the order of
    // the list. A text that is missing leaves the position alone, so the later ones are still
    // looked for and reported on their own.
    std::size_t at = 0;
    for (auto& p : c.present) {
      std::size_t found = o.out.find(p, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << p << "\nin:\n" << o.out;
      if (found != std::string::npos) at = found + p.size();
    }
    // Unwanted texts are searched for in the whole output, wherever the ordered search stopped.
    for (auto& a : c.absent)
      EXPECT_EQ(o.out.find(a), std::string::npos) << "present: " << a << "\nin:\n" << o.out;
  }
}

// ---- box-change test -------------------------------------------------------------

TEST_F(KSpace, BoxChangeMessages) {
  sites s = ionbox(10, 10, 10, 3, 5);
  use(s, 4, 0.3, 0.5);
  el.boxtol = 0.01;
  capture([&] { Ewald_k_space(-1, nullptr, s.L, nullptr, s.q.data()); });
  // The steps form one sequence and must not be reordered, because each relies on the warning
  // state and boxtol left by the ones before. Changes are measured against the set-up box as
  // |ln(L/L0)|: 10.05 gives 0.005, within 0.01. For 10.2 it is 0.0198, which prints the message
  // and doubles boxtol to 0.02; 10.15 (0.0149) is then silent, and 9.7 (0.0305) doubles it again.
  struct step {
    double L[3];
    const char* out;
    double boxtol_after;
  } steps[] = {
      {{10, 10, 10}, "", 0.01},
      {{10, 10, 10}, "", 0.01},
      {{10.05, 10, 10},
       "WARNING: variable box L with Ewald:\n(only small changes in L are allowed without "
       "restarting the simulation)\n",
       0.01},
      {{10.09, 10, 10}, "", 0.01},
      {{10, 10, 10.2},
       "variable L with Ewald:\n*** box has changed by >1% (log-scale) and k-vectors remain "
       "unchanged\n*** L=10 10 10.2\n",
       0.02},
      {{10, 10, 10.15}, "", 0.02},
      {{10, 9.7, 10},
       "variable L with Ewald:\n*** box has changed by >2% (log-scale) and k-vectors remain "
       "unchanged\n*** L=10 9.7 10\n",
       0.04},
  };
  int i = 0;
  for (auto& st : steps) {
    SCOPED_TRACE(i++);
    double result = 0;
    // Mode 3 only tests the box. The general warning about a variable box appears at the first
    // changed box and not again, so 10.09 is silent though it differs more than 10.05 did.
    outcome o = capture([&] { result = Ewald_k_space(3, nullptr, st.L, s.r.data(), s.q.data()); });
    EXPECT_EQ(o.out, st.out);
    EXPECT_EQ(el.boxtol, st.boxtol_after);
    // Here too the result is vectors per site. N stays that of the set-up, since a changed box
    // does not rebuild the k-vectors.
    EXPECT_EQ(result, double(ewald::Q->N) / s.ns());
  }
}

TEST_F(KSpace, ChargesChangedAfterSetup) {
  for (int mode : {1, 3}) {
    SCOPED_TRACE(mode);
    SetUp();
    sites s = ionbox(10, 10, 10, 3, 5);
    use(s, 4, 0.3, 0.5);
    capture([&] { Ewald_k_space(-1, nullptr, s.L, nullptr, s.q.data()); });
    // Set-up saw six nonzero charges and now five are left. Arrays sized for the charged sites
    // would no longer fit, so modes 1 and 3 must both stop.
    s.q[2] = 0;
    outcome o = capture([&] { Ewald_k_space(mode, nullptr, s.L, s.r.data(), s.q.data()); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "ERROR Ewald:Nq\n");
  }
}

// ---- energy, forces, virial ------------------------------------------------------

struct physcase {
  // The cases are shared by the energy, force and virial tests so that each kind of surface term
  // is checked in all three.
  const char* name;
  double L[3];
  int pairs;
  double alpha, kappa, epsinf;
  int slab;
};
// With epsinf = 3e33 the surface term is negligible and the lattice sum is tested almost alone.
// The values 1 and 2 give it the weights 1/3 and 1/5 of 2 PI M^2/V, and the slab case replaces it
// by the z-only form.
const physcase physcases[] = {
    {"cube, tin-foil-like continuum", {10, 10, 10}, 4, 0.35, 0.63, 3e33, 0},
    {"cube, vacuum", {10, 10, 10}, 4, 0.35, 0.63, 1, 0},
    {"rectangular box", {9, 11.5, 13}, 5, 0.3, 0.57, 2, 0},
    {"slab", {10, 12, 30}, 3, 0.4, 0.52, 3e33, 1},
};

// Fresh state and el set for the case; its ion box.
sites prepare(const physcase& c, unsigned seed) {
  // Only the k-space state and the fields that differ between cases are renewed here; measure and
  // the rest of el keep the values from the fixture's SetUp. A field added to physcase must be set
  // here as well, or it would have no effect.
  ewald::testing::resetkspace();
  for (double& v : el.virial) v = 0;
  sites s = ionbox(c.L[0], c.L[1], c.L[2], c.pairs, seed);
  el.ns = s.ns();
  el.cutoff = 4;
  el.alpha = c.alpha;
  el.kappa = c.kappa;
  el.epsinf = c.epsinf;
  el.slab = c.slab;
  return s;
}

TEST_F(KSpace, EnergyMatchesDirectLatticeSum) {
  for (auto& c : physcases) {
    SCOPED_TRACE(c.name);
    sites s = prepare(c, 11);
    // The uncharged site is added after prepare has set el.ns, so el.ns has to be brought up to
    // date before the evaluation.
    s.q.push_back(0);  // a site without charge takes no part
    s.r.push_back({1, 2, 3});
    el.ns = s.ns();
    double E = 0;
    capture([&] { E = energy(s); });
    // The direct sum may use the kappa of the case because evaluate sets up in mode -1, which
    // leaves kappa unchanged.
    double want = direct_kspace(s, c.alpha, c.kappa, c.epsinf, c.slab);
    EXPECT_NEAR(E, want, 1e-11 * std::fabs(want));
  }
}

TEST_F(KSpace, ForcesAreMinusTheEnergyGradient) {
  for (auto& c : physcases) {
    SCOPED_TRACE(c.name);
    sites s = prepare(c, 17);
    std::vector<ewald::vector> f;
    capture([&] {
      evaluate(s, f);
      // The error of a central difference falls with h squared, about 1e-10 times the third
      // derivative here, while rounding in the energies is divided by 2h. This step keeps both
      // under the 1e-7 allowed.
      const double h = 1e-5;
      for (int i = 0; i < s.ns(); i++)
        for (double ewald::vector::*axis :
             {&ewald::vector::x, &ewald::vector::y, &ewald::vector::z}) {
          // The coordinate is put back from the saved value. Adding and subtracting h would leave
          // a rounding error behind that builds up over the sites.
          double keep = s.r[i].*axis;
          s.r[i].*axis = keep + h;
          double Ep = energy(s);
          s.r[i].*axis = keep - h;
          double Em = energy(s);
          s.r[i].*axis = keep;
          EXPECT_NEAR(f[i].*axis, -(Ep - Em) / (2 * h), 1e-7) << "site " << i;
        }
    });
  }
}

// Stretching a side and the coordinates along it by the same factor gives dE/d ln L, and the
// diagonal virial element must be minus that. Since coordinates and side scale together, the
// phases of the structure factors do not change; weights, volume and dipole do.
TEST_F(KSpace, VirialDiagonalIsMinusTheBoxDerivative) {
  for (auto& c : physcases) {
    SCOPED_TRACE(c.name);
    sites s = prepare(c, 23);
    std::vector<ewald::vector> f;
    capture([&] {
      evaluate(s, f);
      double virial[6];
      // Saved before the loop because energy() clears and refills el.virial.
      std::copy(el.virial, el.virial + 6, virial);
      const double h = 1e-6;
      double ewald::vector::*axes[3] = {&ewald::vector::x, &ewald::vector::y, &ewald::vector::z};
      for (int d = 0; d < 3; d++) {
        double E[2];
        for (int side = 0; side < 2; side++) {
          // Works on a copy, so each side of each axis starts from the unscaled box and stretches
          // do not pile up.
          sites t = s;
          double scale = side ? 1 - h : 1 + h;
          t.L[d] *= scale;
          for (auto& p : t.r) p.*axes[d] *= scale;
          E[side] = energy(t);
        }
        EXPECT_NEAR(virial[d], -(E[0] - E[1]) / (2 * h), 1e-6) << "axis " << d;
      }
    });
  }
}

// Mode 2 with another box than mode 1: the weights and vectors m are those of the new
// box, the structure factors and the dipole those that mode 1 formed with its own.
TEST_F(KSpace, ModeTwoInAChangedBoxKeepsModeOneStructureFactors) {
  const double L1[3] = {10, 10, 10};
  struct tcase {
    const char* name;
    double L2[3];
    const char* out;
  } cases[] = {
      {"same box", {10, 10, 10}, ""},
      {"x side longer",
       {10.3, 10, 10},
       "WARNING: variable box L with Ewald:\n(only small changes in L are allowed without "
       "restarting the simulation)\n"},
      {"all sides shorter",
       {9.8, 9.9, 9.7},
       "WARNING: variable box L with Ewald:\n(only small changes in L are allowed without "
       "restarting the simulation)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sites s = ionbox(L1[0], L1[1], L1[2], 4, 47);
    const double alpha = 0.35, kappa = 0.45, epsinf = 2;
    use(s, 4, alpha, kappa);
    el.epsinf = epsinf;
    // A limit of 1 on the log scale allows a side to grow by a factor of e, far beyond the few
    // percent used here.
    el.boxtol = 1;  // no variable-box message, only the warning
    std::vector<ewald::vector> f(s.ns(), {0, 0, 0});
    double E = 0;
    // Modes -1 and 1 run in a capture of their own, so the output compared later comes from mode 2
    // alone.
    outcome setup = capture([&] {
      Ewald_k_space(-1, nullptr, L1, nullptr, s.q.data());
      Ewald_k_space(1, f.data(), L1, s.r.data(), s.q.data());
    });
    ASSERT_EQ(setup.status, -1) << setup.out;
    outcome o = capture([&] { E = Ewald_k_space(2, f.data(), c.L2, s.r.data(), s.q.data()); });
    ASSERT_EQ(o.status, -1) << o.out;
    EXPECT_EQ(o.out, c.out);

    const double* L2 = c.L2;
    // The reference mixes two boxes on purpose: volume and weights from L2, vector set and phases
    // from L1. The dipole uses the positions as given, not scaled to the new box.
    double V2 = L2[0] * L2[1] * L2[2], want = 0, sumq2 = 0;
    ewald::vector M{0, 0, 0};
    for (int i = 0; i < s.ns(); i++) {
      sumq2 += s.q[i] * s.q[i];
      M.x += s.q[i] * s.r[i].x;
      M.y += s.q[i] * s.r[i].y;
      M.z += s.q[i] * s.r[i].z;
    }
    // The integer vectors are those admitted in the first box. Listing them for L2 could add or
    // drop vectors near the cutoff, while the module keeps the set it was set up with.
    for (auto& k : brute_lattice(L1, kappa).half) {
      std::complex<double> S = 0;
      for (int i = 0; i < s.ns(); i++)
        S += s.q[i] * std::polar(1.0, 2 * PI *
                                          (k[0] / L1[0] * s.r[i].x + k[1] / L1[1] * s.r[i].y +
                                           k[2] / L1[2] * s.r[i].z));
      double m[3] = {k[0] / L2[0], k[1] / L2[1], k[2] / L2[2]};
      double m2 = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
      want += std::exp(-(PI / alpha) * (PI / alpha) * m2) / m2 * std::norm(S);
    }
    want = want / (PI * V2) +
           2 * PI / ((2 * epsinf + 1) * V2) * (M.x * M.x + M.y * M.y + M.z * M.z) -
           alpha / std::sqrt(PI) * sumq2;
    EXPECT_NEAR(E, want, 1e-11 * std::fabs(want));
  }
}

// The two charges have identical phases, so each S and the dipole cancel exactly and only the self
// term is left: -0.35 * 2 * 2.25/sqrt(PI), about -0.889. Forces and virial can therefore be
// compared with 0 without a tolerance.
TEST_F(KSpace, PlusMinusPairAtOnePlace) {
  sites s{{10, 10, 10}, {{2, 3, 4}, {2, 3, 4}}, {1.5, -1.5}};
  use(s, 4, 0.35, 0.6);
  el.epsinf = 1;
  std::vector<ewald::vector> f;
  double E = 0;
  capture([&] { E = evaluate(s, f); });
  EXPECT_DOUBLE_EQ(E, -0.35 * 2 * 1.5 * 1.5 / std::sqrt(PI));
  for (auto& v : f) EXPECT_EQ(std::fabs(v.x) + std::fabs(v.y) + std::fabs(v.z), 0);
  for (double v : el.virial) EXPECT_EQ(v, 0);
}

TEST_F(KSpace, MeasureZeroGivesForcesOnly) {
  sites s = ionbox(10, 10, 10, 4, 29);
  use(s, 4, 0.35, 0.6);
  // A vacuum outside makes the surface term large enough to be seen in the virial checked at the
  // end.
  el.epsinf = 1;
  std::vector<ewald::vector> f1, f0;
  capture([&] { evaluate(s, f1); });
  el.measure = 0;
  // Starts at 1 so that the 0 expected below must come from the call.
  double E = 1;
  capture([&] { E = evaluate(s, f0); });
  EXPECT_EQ(E, 0);
  for (int i = 0; i < s.ns(); i++) {
    // Exact equality: leaving out the energy must not change the arithmetic of the forces.
    EXPECT_EQ(f0[i].x, f1[i].x);
    EXPECT_EQ(f0[i].y, f1[i].y);
    EXPECT_EQ(f0[i].z, f1[i].z);
  }
  double M2 = 0;
  for (double ewald::vector::*axis : {&ewald::vector::x, &ewald::vector::y, &ewald::vector::z}) {
    double m = 0;
    for (int i = 0; i < s.ns(); i++) m += s.q[i] * (s.r[i].*axis);
    M2 += m * m;
  }
  // Without measurement the lattice part of the virial is skipped, but the surface term J still
  // goes into each diagonal element. With epsinf = 1 and V = 1000 its factor is 2 PI/(3 * 1000).
  double J = 2 * PI / (3 * 1000.0) * M2;
  for (int d = 0; d < 3; d++) EXPECT_NEAR(el.virial[d], J, 1e-12 * J);
  for (int d = 3; d < 6; d++) EXPECT_EQ(el.virial[d], 0);
}

// A negative alpha asks for structure factors, which need measure = 1. With kappa = 0.05 and side
// 10 the bound is 0.5, so there are no vectors, the check is not reached and the result is 0.
TEST_F(KSpace, MeasureZeroNeedsNonNegativeAlpha) {
  struct tcase {
    double kappa;
    int status;
    const char* err;
  } cases[] = {{0.6, 1, "ERROR structure factor calculation requires measure=1\n"}, {0.05, -1, ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.kappa);
    SetUp();
    sites s = ionbox(10, 10, 10, 2, 31);
    use(s, 4, -0.35, c.kappa);
    el.measure = 0;
    std::vector<ewald::vector> f;
    outcome o = capture([&] { EXPECT_EQ(evaluate(s, f), 0); });
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
  }
}

// ---- structure-factor tables -----------------------------------------------------

// Mode 1 then mode 2 with a table request; returns the result of mode 2.
double tabulate(sites& s, std::vector<ewald::vector>& f) {
  // Unlike evaluate, this makes no set-up call: the k-vectors must already exist, and tables sized
  // from Q->N keep matching them. The tables are not cleared here, so repeated calls add up in
  // them.
  f.assign(s.ns(), {0, 0, 0});
  for (double& v : el.virial) v = 0;
  Ewald_k_space(1, f.data(), s.L, s.r.data(), s.q.data());
  return Ewald_k_space(2, f.data(), s.L, s.r.data(), s.q.data());
}

TEST_F(KSpace, StructureFactorTables) {
  sites s = ionbox(10, 10, 10, 4, 37);
  use(s, 4, 0.35, 0.45);
  el.epsinf = 1;
  capture([&] { Ewald_k_space(-1, nullptr, s.L, nullptr, s.q.data()); });
  const int N = ewald::Q->N;
  ASSERT_GT(N, 10);
  double M2 = 0;
  for (double ewald::vector::*axis : {&ewald::vector::x, &ewald::vector::y, &ewald::vector::z}) {
    double m = 0;
    for (int i = 0; i < s.ns(); i++) m += s.q[i] * (s.r[i].*axis);
    M2 += m * m;
  }
  // Expected energy when a table is requested: surface minus self term, without the lattice sum.
  // All charges are +-1, so the sum of their squares is the number of sites, and 8 sites give a
  // self term of about 1.58.
  const double J = 2 * PI / (3 * 1000.0) * M2, self = 0.35 / std::sqrt(PI) * s.ns();

  // sf3d: every vector of the half lattice once, with |S|^2 of that vector
  std::vector<ewald::sf3d_entry> sf3d(N, ewald::sf3d_entry{0, 0, 0, 0});
  el.sfmode = 3;
  el.sf3d = sf3d.data();
  // sfmax is the highest index allowed, not the number of entries.
  el.sfmax = N - 1;
  std::vector<ewald::vector> f;
  double E = 0;
  outcome o = capture([&] { E = tabulate(s, f); });
  ASSERT_EQ(o.status, -1) << o.out;
  EXPECT_NEAR(E, J - self, 1e-12);
  for (auto& v : f) EXPECT_EQ(std::fabs(v.x) + std::fabs(v.y) + std::fabs(v.z), 0);
  for (int d = 0; d < 3; d++) EXPECT_NEAR(el.virial[d], J, 1e-15);
  for (int d = 3; d < 6; d++) EXPECT_EQ(el.virial[d], 0);
  std::vector<std::array<int, 3>> got;
  for (int j = 0; j < N; j++) {
    const auto& e = sf3d[j];
    got.push_back({e.kx, e.ky, e.kz});
    double m[3] = {e.kx / 10.0, e.ky / 10.0, e.kz / 10.0};
    std::complex<double> S = 0;
    for (int i = 0; i < s.ns(); i++)
      S += s.q[i] * std::polar(1.0, 2 * PI * (m[0] * s.r[i].x + m[1] * s.r[i].y + m[2] * s.r[i].z));
    EXPECT_NEAR(e.ssum, std::norm(S), 1e-10) << j;
    // Equality without tolerance, and index by index: entry j of the table belongs to the same
    // vector as S[j].
    EXPECT_EQ(e.ssum, std::norm(std::complex<double>(ewald::Q->S[j].re, ewald::Q->S[j].im)));
  }
  auto want = brute_lattice(s.L, el.kappa).half;
  // The module lists its vectors in an order of its own, so both lists are sorted first. Equal
  // sorted lists also show that no vector is missing or repeated and that the same one of k, -k
  // was chosen.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // sfr: the same sums gathered by squared integer length
  int top = 0;
  // The index is kx^2 + ky^2 + kz^2. With kappa = 0.45 and side 10 the limit is 20.25, and (4,2,0)
  // reaches 20, so the table has 21 entries. Lengths that no three squares add up to, such as 7,
  // stay at zero.
  for (auto& e : sf3d) top = std::max(top, e.kx * e.kx + e.ky * e.ky + e.kz * e.kz);
  std::vector<ewald::sfr_entry> sfr(top + 1, ewald::sfr_entry{0, 0}),
      want_sfr(top + 1, ewald::sfr_entry{0, 0});
  for (auto& e : sf3d) {
    auto& w = want_sfr[e.kx * e.kx + e.ky * e.ky + e.kz * e.kz];
    w.count++;
    w.ssum += e.ssum;
  }
  el.sfmode = 1;
  el.sfr = sfr.data();
  el.sfmax = top;
  // The run with sfmode 1 leaves sf3d alone, so the first sums stored there still serve as the
  // reference and are doubled only by the last run of this test.
  o = capture([&] { E = tabulate(s, f); });
  ASSERT_EQ(o.status, -1) << o.out;
  EXPECT_NEAR(E, J - self, 1e-12);
  for (auto& v : f) EXPECT_EQ(std::fabs(v.x) + std::fabs(v.y) + std::fabs(v.z), 0);
  for (int k = 0; k <= top; k++) {
    EXPECT_EQ(sfr[k].count, want_sfr[k].count) << k;
    // A tolerance is needed because the terms of one length may be added in another order than in
    // the reference.
    EXPECT_NEAR(sfr[k].ssum, want_sfr[k].ssum, 1e-12) << k;
  }

  // both tables accumulate over calls; sf3d's components are rewritten
  o = capture([&] { tabulate(s, f); });
  ASSERT_EQ(o.status, -1) << o.out;
  for (int k = 0; k <= top; k++) EXPECT_EQ(sfr[k].count, 2 * want_sfr[k].count) << k;
  el.sfmode = 3;
  el.sfmax = N - 1;
  o = capture([&] { tabulate(s, f); });
  ASSERT_EQ(o.status, -1) << o.out;
  for (int j = 0; j < N; j++)
    EXPECT_NEAR(sf3d[j].ssum,
                2 * std::norm(std::complex<double>(ewald::Q->S[j].re, ewald::Q->S[j].im)), 1e-12);
}

TEST_F(KSpace, StructureFactorRequestsOutOfRange) {
  struct tcase {
    const char* name;
    double L[3];
    int sfmode, measure;
    // For sfmode 3 a value of -1 gives sfmax = N - 2, so writing the last entry, N - 1, must stop
    // the run. For sfmode 1 the limit 3 is first exceeded by a squared length of 4.
    int sfmax;  // relative to N - 1 for sfmode 3; absolute for sfmode 1
    int status;
    std::string out;  // the last line of standard output
  } cases[] = {
      {"sf3d one entry short", {10, 10, 10}, 3, 1, -1, 1, "el.sf3d[%N1%] out of range [%N2%]\n"},
      {"sfr too short", {10, 10, 10}, 1, 1, 3, 1, "el.sfr[4] out of range [3]\n"},
      {"sfr needs a cube",
       {10, 10, 10.0001},
       1,
       1,
       100,
       1,
       "sphericalized version of the structure factor is implemented for a cube only\n"},
      {"sfr nearly a cube", {10, 10.000001, 9.999999}, 1, 1, 100, -1, ""},
      {"sfmode 2", {10, 10, 10}, 2, 1, 100, 1, "Ewald: iQ=0 != Q->N=%N%; L=(10 10 10)\n"},
      {"measure 0, sfmode 1: forces stay out of f", {10, 10, 10}, 1, 0, 0, -1, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sites s = ionbox(c.L[0], c.L[1], c.L[2], 3, 41);
    use(s, 4, 0.35, 0.45);
    // Set-up runs before sfmode is chosen, because N is needed to size the table and to set sfmax.
    // Its output is dropped, so the text compared below is that of the sums alone.
    capture([&] { Ewald_k_space(-1, nullptr, s.L, nullptr, s.q.data()); });
    const int N = ewald::Q->N;
    std::vector<ewald::sf3d_entry> sf3d(N, ewald::sf3d_entry{0, 0, 0, 0});
    std::vector<ewald::sfr_entry> sfr(101, ewald::sfr_entry{0, 0});
    el.sfmode = c.sfmode;
    el.measure = c.measure;
    el.sf3d = sf3d.data();
    el.sfr = sfr.data();
    el.sfmax = c.sfmode == 3 ? N - 1 + c.sfmax : c.sfmax;
    std::vector<ewald::vector> f;
    outcome o = capture([&] { tabulate(s, f); });
    EXPECT_EQ(o.status, c.status);
    std::string want = c.out;
    // N is not known when the rows are written, so the messages hold markers that are filled in
    // here. A marker that is absent from the text is skipped.
    auto put = [&](const std::string& key, int v) {
      if (auto p = want.find(key); p != std::string::npos)
        want.replace(p, key.size(), std::to_string(v));
    };
    put("%N1%", N - 1);
    put("%N2%", N - 2);
    put("%N%", N);
    EXPECT_EQ(o.out, want);
    if (c.status == -1) {
      for (auto& v : f) EXPECT_EQ(std::fabs(v.x) + std::fabs(v.y) + std::fabs(v.z), 0);
    }
  }
}

}  // namespace

namespace {

// ---- the two layouts of the per-charge arrays ------------------------------------

std::uint64_t bits(double v) {
  // Compares doubles by representation: 0.0 and -0.0 count as different and two identical NaNs as
  // equal, the reverse of what == gives. Copying the bytes avoids reading a double through a
  // pointer of another type.
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// How the fast sums run: threads asked for (0: all) and workers the system grants
// before refusing (-1: all).
struct threading {
  const char* name;
  // The two settings are independent: one is the number wanted, the other makes the system refuse
  // further workers. The last two rows check that the sums fall back to fewer threads without a
  // change in the result.
  int threads, granted;
};
const threading threadings[] = {
    {"1 thread", 1, -1},
    {"2 threads", 2, -1},
    {"4 threads", 4, -1},
    {"all threads", 0, -1},
    {"4 asked, 1 worker granted", 4, 1},
    {"all asked, none granted", 0, 0},
};

TEST_F(KSpace, BlocksOnAnyThreadsAreBitIdenticalToThePlainLayout) {
  struct tcase {
    const char* name;
    double L[3];
    int pairs;
    double alpha, kappa;
    int measure, sfmode, slab;
    bool zero_charge;
    int extra;  // further charges, so that the count of charges is odd or below a vector
  } cases[] = {
      {"cube, energy and forces", {10, 10, 10}, 6, 0.35, 0.63, 1, 0, 0, false, 0},
      {"rectangular, a zero charge", {9, 11.5, 13}, 5, 0.3, 0.57, 1, 0, 0, true, 0},
      {"forces only", {9, 11.5, 13}, 5, 0.3, 0.57, 0, 0, 0, false, 0},
      {"slab", {10, 12, 30}, 4, 0.4, 0.52, 1, 0, 1, false, 0},
      {"sf3d table", {10, 10, 10}, 4, 0.35, 0.45, 1, 3, 0, false, 0},
      {"flat box: rows without vectors", {30, 30, 2.5}, 4, 0.4, 0.37, 1, 0, 0, true, 0},
      {"odd count of charges", {9, 11.5, 13}, 5, 0.3, 0.57, 1, 0, 0, true, 1},
      {"odd count, forces only", {9, 11.5, 13}, 3, 0.3, 0.57, 0, 0, 0, false, 1},
      {"one charge", {10, 10, 10}, 0, 0.35, 0.63, 1, 0, 0, false, 1},
      {"three charges", {10, 10, 10}, 1, 0.35, 0.63, 1, 0, 0, true, 1},
      // several blocks of charges, the last one partial, and many rows of k vectors
      {"many charges and vectors", {19, 21, 23}, 300, 0.3, 0.61, 1, 0, 0, true, 3},
      {"many charges, forces only", {19, 21, 23}, 281, 0.3, 0.47, 0, 0, 0, false, 0},
      {"many charges, flat box", {40, 37, 3}, 257, 0.3, 0.53, 1, 0, 0, false, 1},
  };
  // All that modes 1 and 2 leave behind, copied out because the next evaluation resets the module.
  struct run {
    double E;
    std::vector<ewald::vector> f;
    std::vector<ewald::complex> S;
    ewald::vector M;
    double virial[6];
    std::vector<ewald::sf3d_entry> sf3d;
  };
  auto evaluate_case = [&](const tcase& c, run& g) {
    // The layout and the threads are chosen before this is called, so the test relies on both
    // choices outlasting SetUp.
    SetUp();
    sites s = ionbox(c.L[0], c.L[1], c.L[2], c.pairs, 43);
    if (c.zero_charge) {
      // The uncharged site goes in at index 2, or at the end if there are fewer sites, so that
      // sites after it have a different index among the charged ones than among all. Forces
      // written back by the wrong index would show up.
      s.q.insert(s.q.begin() + std::min<std::size_t>(2, s.q.size()), 0.0);
      s.r.insert(s.r.begin() + std::min<std::size_t>(2, s.r.size()), {1, 2, 1});
    }
    for (int k = 0; k < c.extra; k++) {
      s.q.push_back(0.7 + 0.1 * k);
      s.r.push_back({2.2 + k, 3.3, 4.4 - k});
    }
    use(s, 4, c.alpha, c.kappa);
    el.measure = c.measure;
    el.sfmode = c.sfmode;
    el.slab = c.slab;
    el.epsinf = 2;
    capture([&] { Ewald_k_space(-1, nullptr, s.L, nullptr, s.q.data()); });
    // Allocated for every case, though only sfmode 3 fills it; in the other cases the comparison
    // below finds zeros on both sides.
    g.sf3d.assign(ewald::Q->N, ewald::sf3d_entry{0, 0, 0, 0});
    el.sf3d = g.sf3d.data();
    el.sfmax = ewald::Q->N - 1;
    outcome o = capture([&] { g.E = tabulate(s, g.f); });
    ASSERT_EQ(o.status, -1) << o.out << o.err;
    g.S = ewald::Q->S;
    g.M = ewald::Q->M;
    std::copy(el.virial, el.virial + 6, g.virial);
  };
  for (auto& c : cases) {
    run want;
    // The plain layout runs first and gives the reference for every thread setting of this case.
    // The braces end its trace message before the next one starts.
    ewald::testing::plainkspace(true);
    {
      SCOPED_TRACE(std::string(c.name) + ", plain layout");
      evaluate_case(c, want);
    }
    ewald::testing::plainkspace(false);
    for (const threading& t : threadings) {
      SCOPED_TRACE(std::string(c.name) + ", " + t.name);
      ewald::testing::setthreads(t.threads);
      ewald::testing::refusethreads(t.granted);
      run got;
      evaluate_case(c, got);
      // Put back before the comparisons, because a failing ASSERT leaves the test at once and
      // would otherwise hand these settings on to the tests that follow.
      ewald::testing::setthreads(0);
      ewald::testing::refusethreads(-1);
      EXPECT_EQ(bits(got.E), bits(want.E));
      ASSERT_EQ(got.S.size(), want.S.size());
      for (std::size_t j = 0; j < got.S.size(); j++) {
        EXPECT_EQ(bits(got.S[j].re), bits(want.S[j].re)) << j;
        EXPECT_EQ(bits(got.S[j].im), bits(want.S[j].im)) << j;
        EXPECT_EQ(bits(got.sf3d[j].ssum), bits(want.sf3d[j].ssum)) << j;
      }
      ASSERT_EQ(got.f.size(), want.f.size());
      for (std::size_t i = 0; i < got.f.size(); i++) {
        EXPECT_EQ(bits(got.f[i].x), bits(want.f[i].x)) << i;
        EXPECT_EQ(bits(got.f[i].y), bits(want.f[i].y)) << i;
        EXPECT_EQ(bits(got.f[i].z), bits(want.f[i].z)) << i;
      }
      EXPECT_EQ(bits(got.M.x), bits(want.M.x));
      EXPECT_EQ(bits(got.M.y), bits(want.M.y));
      EXPECT_EQ(bits(got.M.z), bits(want.M.z));
      for (int d = 0; d < 6; d++) EXPECT_EQ(bits(got.virial[d]), bits(want.virial[d])) << d;
    }
  }
}

// Fixed-seed random boxes and charges, the threaded blocks against the plain layout:
// unequal and flat boxes, odd counts, zero charges, sites far outside the box and at a
// million sides, both measures, slab or not, with or without the table; each set-up is
// used twice, the second time with every site moved, as a run of steps uses it.
TEST_F(KSpace, RandomBoxesOnAnyThreadsAreBitIdenticalToThePlainLayout) {
  // The fixed seed makes each run draw the same sequence, so a trial number in a failure message
  // can be run again.
  std::mt19937 gen(20261231);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  struct run {
    std::vector<double> bits;  // energies, forces, structure factors, moments, virials
  };
  for (int trial = 0; trial < 24; trial++) {
    double L[3] = {6 + 20 * u(gen), 6 + 20 * u(gen), 6 + 20 * u(gen)};
    // Trials 1, 4, 7 and so on get one side between 2.5 and 3.5, short enough that few or no
    // vectors have a component along it.
    if (trial % 3 == 1) L[gen() % 3] = 2.5 + u(gen);
    // From 0 to 89 sites: an empty system is among the possible draws.
    const int ns = int(gen() % 90);
    sites s{{L[0], L[1], L[2]}, {}, {}};
    for (int i = 0; i < ns; i++) {
      ewald::vector p;
      double* c[3] = {&p.x, &p.y, &p.z};
      for (int a = 0; a < 3; a++) {
        // Draws 3 to 5 place the coordinate inside the box, so about half of them are ordinary.
        // The others reach up to five sides either way, lie a million sides away, or sit exactly
        // on a face at 0 or L.
        switch (gen() % 6) {
          case 0: *c[a] = (u(gen) - 0.5) * 10 * L[a]; break;
          case 1: *c[a] = (gen() % 2 ? 1e6 : -1e6) * L[a] + u(gen); break;
          case 2: *c[a] = (gen() % 2) * L[a]; break;
          default: *c[a] = u(gen) * L[a];
        }
      }
      s.r.push_back(p);
      s.q.push_back(gen() % 7 == 0 ? 0.0 : (i % 2 ? -1 : 1) * (0.5 + u(gen)));
    }
    const double alpha = 0.25 + 0.2 * u(gen), kappa = 0.3 + 0.3 * u(gen);
    // The different periods mix the options over the 24 trials. The table falls on trials 0, 6, 12
    // and 18, and energy is left out on trials 3, 7, 11 and so on; the test on measure keeps the
    // two apart should the periods be changed.
    const int measure = trial % 4 != 3, slab = trial % 5 == 2,
              sfmode = measure && trial % 6 == 0 ? 3 : 0;
    auto evaluate_case = [&](run& g) {
      SetUp();
      // Each evaluation moves its own copy, so all thread settings start from the same positions
      // as the reference.
      sites t = s;
      use(t, 2, alpha, kappa);
      el.measure = measure;
      el.sfmode = sfmode;
      el.slab = slab;
      el.epsinf = 2;
      capture([&] { Ewald_k_space(-1, nullptr, t.L, nullptr, t.q.data()); });
      // Holds at least one entry so that el.sf3d points to real storage even when there are no
      // vectors; sfmax is then -1.
      std::vector<ewald::sf3d_entry> sf3d(std::max(ewald::Q->N, 1), ewald::sf3d_entry{0, 0, 0, 0});
      el.sf3d = sf3d.data();
      el.sfmax = ewald::Q->N - 1;
      // The second step runs without a new set-up, which shows that nothing left over from the
      // first step enters its sums. The table is not cleared between them, so its second record
      // holds the sum of both.
      for (int step = 0; step < 2; step++) {
        std::vector<ewald::vector> f;
        double E = 0;
        outcome o = capture([&] { E = tabulate(t, f); });
        ASSERT_EQ(o.status, -1) << o.out << o.err;
        g.bits.push_back(E);
        for (const ewald::vector& v : f) g.bits.insert(g.bits.end(), {v.x, v.y, v.z});
        for (const ewald::complex& c : ewald::Q->S) g.bits.insert(g.bits.end(), {c.re, c.im});
        if (sfmode)
          for (const ewald::sf3d_entry& e : sf3d) g.bits.push_back(e.ssum);
        g.bits.insert(g.bits.end(), {ewald::Q->M.x, ewald::Q->M.y, ewald::Q->M.z});
        g.bits.insert(g.bits.end(), el.virial, el.virial + 6);
        for (ewald::vector& p : t.r) p = {p.x + 0.01, p.y - 0.02, p.z + 0.03};
      }
    };
    run want;
    ewald::testing::plainkspace(true);
    {
      SCOPED_TRACE("trial " + std::to_string(trial) + ", plain layout");
      evaluate_case(want);
    }
    ewald::testing::plainkspace(false);
    for (const threading& t : threadings) {
      SCOPED_TRACE("trial " + std::to_string(trial) + ", " + t.name);
      ewald::testing::setthreads(t.threads);
      ewald::testing::refusethreads(t.granted);
      run got;
      evaluate_case(got);
      ewald::testing::setthreads(0);
      ewald::testing::refusethreads(-1);
      ASSERT_EQ(got.bits.size(), want.bits.size());
      // Comparing the bytes of the whole record covers all values at once and, unlike ==, tells
      // 0.0 from -0.0. The sizes were checked just before, so both buffers are long enough.
      EXPECT_EQ(std::memcmp(got.bits.data(), want.bits.data(), got.bits.size() * sizeof(double)),
                0);
    }
  }
}

TEST_F(KSpace, RefusedThreadsMeanFewerThreads) {
  // The calling thread works too, so the count is the smaller of the threads asked for and the
  // workers granted plus one: 4 asked with 2 granted gives 3. With none granted, one thread is
  // left whatever was asked.
  struct row {
    int threads, granted, expected;
  } rows[] = {{4, -1, 4}, {4, 2, 3}, {4, 0, 1}, {1, 0, 1}, {0, 0, 1}};
  for (const row& r : rows) {
    ewald::testing::setthreads(r.threads);
    ewald::testing::refusethreads(r.granted);
    EXPECT_EQ(ewald::thread_count(), r.expected)
        << r.threads << " asked, " << r.granted << " granted";
    std::vector<int> ran(100, 0);
    // Worker numbers must stay below the thread count, because callers may use them to index
    // storage kept per thread.
    ewald::run_tasks(100, [&](int t, int worker) {
      ASSERT_LT(worker, r.expected);
      // No lock is needed as long as each task number is handed out once, since each task then
      // writes only its own element. The count below wants exactly 1 in all 100 places, so a task
      // skipped or run twice is found.
      ran[t]++;
    });
    EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), 100)
        << r.threads << " asked, " << r.granted << " granted";
  }
  ewald::testing::setthreads(0);
  ewald::testing::refusethreads(-1);
}

}  // namespace
