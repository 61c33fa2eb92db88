/*
 * Checks the overlap engine from the bottom up: determinants, orbital overlaps, state overlaps
 * with their phase alignment and screening, the sign repair, the fast engine against the plain
 * one, and the size limits of matrix. An expected value is either spelled out in the engine's own
 * order of operations and compared bit for bit, or found by an independent method and compared
 * within a tolerance. Small builders fill the engine's one-based containers with a few states. The
 * tests do not build on each other, and the one that changes the testhooks::sharedrows setting
 * puts it back to 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "overlap/zorvane_engine.h"
#include "overlap/zorvane_repair.h"

namespace zorvane {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Stricter than == on zeros, since -0.0 and 0.0 differ here, and usable on NaN, which == never
// finds equal to itself.
bool samebits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Rows given row by row; finddet takes columns ld apart.
std::vector<double> columnsof(const std::vector<std::vector<double>>& rows, std::size_t ld) {
  // Element (r, c) lands at c * ld + r, so with ld = 3 row 1, column 2 is m[7]. The matrix must be
  // square with at most ld rows, because rows.size() columns are reserved. An empty one still gets
  // one column, so that data() points at real storage.
  std::vector<double> m(ld * std::max<std::size_t>(rows.size(), 1), -99.0);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c) m[c * ld + r] = rows[r][c];
  return m;
}

struct detcase {
  const char* name;
  std::vector<std::vector<double>> rows;
  std::int64_t n, ld;
  double expected;  // compared bit for bit
};

// The expected products start at 1.0 and take the pivots from left to right, as the elimination
// does, because another order could round differently. In the swap at the second pivot, the first
// elimination leaves the rows (0, 1) and (1, 2); exchanging them gives pivots 1, 1, 1 and one sign
// change, hence -1. A single -0.0 has to come back as -0.0.
TEST(finddet, eliminationwithzeropivotswaponly) {
  const double tiny = 1.0e-20;
  const detcase cases[] = {
      {"empty matrix", {}, 0, 1, 1.0},
      {"one element", {{-2.5}}, 1, 1, -2.5},
      {"negative zero element", {{-0.0}}, 1, 1, -0.0},
      {"swap negates", {{0.0, 1.0}, {1.0, 0.0}}, 2, 2, -1.0},
      {"negative zero pivot is swapped", {{-0.0, 1.0}, {2.0, 3.0}}, 2, 2, -2.0},
      {"zero first column", {{0.0, 1.0, 2.0}, {0.0, 3.0, 4.0}, {0.0, 5.0, 7.0}}, 3, 3, 0.0},
      {"swap at the second pivot", {{1.0, 2.0, 3.0}, {2.0, 4.0, 7.0}, {1.0, 3.0, 5.0}}, 3, 3, -1.0},
      {"zero column below a later pivot",
       {{1.0, 2.0, 3.0}, {2.0, 4.0, 7.0}, {3.0, 6.0, 5.0}},
       3,
       3,
       0.0},
      // No search for a larger pivot: the tiny one is divided by.
      {"tiny pivot", {{tiny, 1.0}, {1.0, 2.0}}, 2, 2, (1.0 * tiny) * (2.0 - ((1.0 / tiny) * 1.0))},
      {"leading block of a larger array",
       {{2.0, 1.0, 7.0}, {1.0, 3.0, 8.0}, {9.0, 9.0, 9.0}},
       2,
       3,
       (1.0 * 2.0) * (3.0 - ((1.0 / 2.0) * 1.0))},
      {"left-to-right product",
       {{3.0, 0.0, 0.0}, {0.0, 0.1, 0.0}, {0.0, 0.0, 0.7}},
       3,
       3,
       ((1.0 * 3.0) * 0.1) * 0.7},
  };
  for (const auto& c : cases) {
    const auto m = columnsof(c.rows, static_cast<std::size_t>(c.ld));
    const auto before = m;
    const double d = finddet(m.data(), c.n, c.ld);
    EXPECT_TRUE(samebits(d, c.expected)) << c.name << ": got " << d << ", expected " << c.expected;
    // Compares the whole array, including what lies outside the leading block. This works with ==
    // because none of these cases contains a NaN.
    EXPECT_TRUE(std::equal(m.begin(), m.end(), before.begin())) << c.name << ": matrix changed";
  }
}

TEST(finddet, nanpivotisnotswapped) {
  // A NaN pivot is eliminated with, a NaN below a zero pivot counts as nonzero.
  const auto a = columnsof({{nan, 1.0}, {1.0, 1.0}}, 2);
  EXPECT_TRUE(std::isnan(finddet(a.data(), 2, 2)));
  const auto b = columnsof({{0.0, 1.0}, {nan, 2.0}}, 2);
  // Had the NaN been taken for a zero, the column would count as empty and the result would be
  // 0.0.
  EXPECT_TRUE(std::isnan(finddet(b.data(), 2, 2)));
}

// An orthogonal matrix of order n: a product of plane rotations with fixed angles.
matrix rotation(int n) {
  matrix r(n, n);
  for (int k = 1; k <= n; ++k) r(k, k) = 1.0;
  // The angles run 0.96, 2.082, 0.9894 and so on, the last being 3.9894 brought below 3 by fmod.
  // Every plane rotation has determinant one, and so has their product, which the check with all
  // orbitals occupied relies on.
  double angle = 0.3;
  for (int p = 1; p <= n; ++p)
    for (int q = p + 1; q <= n; ++q) {
      angle = std::fmod(angle * 1.7 + 0.45, 3.0);
      const double c = std::cos(angle), s = std::sin(angle);
      for (int k = 1; k <= n; ++k) {
        const double a = r(k, p), b = r(k, q);
        r(k, p) = c * a - s * b;
        r(k, q) = s * a + c * b;
      }
    }
  return r;
}

// Determinant by the permutation expansion, independent of any elimination.
double leibniz(const std::vector<std::vector<double>>& a) {
  // Adds n! signed products, at most 720 for the six orbitals used here. The permutation has to
  // start sorted, or next_permutation would stop before visiting all of them. For n = 0 the loop
  // body runs once and gives 1, the right value for a spin without electrons.
  const std::size_t n = a.size();
  std::vector<std::size_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  double sum = 0.0;
  do {
    int inversions = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) inversions += perm[i] > perm[j];
    double prod = inversions % 2 ? -1.0 : 1.0;
    for (std::size_t i = 0; i < n; ++i) prod *= a[i][perm[i]];
    sum += prod;
  } while (std::next_permutation(perm.begin(), perm.end()));
  return sum;
}

// A one-state, one-determinant step pair over norb orbitals.
struct onedet {
  // Both CI coefficients are 1.0, so the state overlap is the determinant overlap itself. The
  // constructor adds the one empty determinant per table that occupy then fills; occupy sets
  // orbitals and never clears them, so each table is to be filled once.
  statevec<std::int32_t> ndet1, ndet2;
  occtable alpha1, beta1, alpha2, beta2;
  citable ci1, ci2;
  explicit onedet(int norb) : alpha1(norb), beta1(norb), alpha2(norb), beta2(norb) {
    for (auto* n : {&ndet1, &ndet2}) {
      n->setstates(1);
      (*n)(1) = 1;
    }
    for (auto* t : {&alpha1, &beta1, &alpha2, &beta2}) {
      t->setstates(1);
      t->adddet(1);
    }
    for (auto* c : {&ci1, &ci2}) {
      c->setstates(1);
      c->add(1) = 1.0;
    }
  }
  void occupy(occtable& t, const std::vector<int>& orbs) {
    for (int k : orbs) t.det(1, 1)[k - 1] = 1;
  }
};

struct ovlcase {
  const char* name;
  std::vector<int> occa1, occb1, occa2, occb2;
};

// The overlap of two determinants is the alpha minor of spq times the beta minor. Rows of a minor
// are the orbitals occupied at step 2, columns those at step 1; leibniz supplies the reference.
TEST(calccoups, determinantoverlapisdeterminantofrotationblock) {
  const int n = 6;
  const matrix spq = rotation(n);
  const ovlcase cases[] = {
      {"all orbitals in both spins",
       {1, 2, 3, 4, 5, 6},
       {1, 2, 3, 4, 5, 6},
       {1, 2, 3, 4, 5, 6},
       {1, 2, 3, 4, 5, 6}},
      {"same occupations", {1, 2, 3}, {1, 2}, {1, 2, 3}, {1, 2}},
      {"single excitation in alpha", {1, 2, 3}, {1, 2, 3}, {1, 2, 5}, {1, 2, 3}},
      {"different strings in both spins", {1, 3, 4, 6}, {2, 5}, {2, 3, 5, 6}, {1, 4}},
      {"no beta electrons", {2, 4}, {}, {1, 6}, {}},
      {"no electrons", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    onedet d(n);
    d.occupy(d.alpha1, c.occa1);
    d.occupy(d.beta1, c.occb1);
    d.occupy(d.alpha2, c.occa2);
    d.occupy(d.beta2, c.occb2);
    auto block = [&](const std::vector<int>& rows, const std::vector<int>& cols) {
      std::vector<std::vector<double>> b;
      for (int p : rows) {
        b.emplace_back();
        for (int q : cols) b.back().push_back(spq(p, q));
      }
      return leibniz(b);
    };
    const double expected = block(c.occa2, c.occa1) * block(c.occb2, c.occb1);
    matrix t;
    calccoups(1, 1, d.ndet1, d.ndet2, d.alpha1, d.alpha2, d.beta1, d.beta2, n, spq, d.ci1, d.ci2,
              t);
    // calccoups moves a negative sign out of t and into ci2. Magnitude, sign of t and sign of ci2
    // are therefore checked one by one: expected = -0.4 would have to give t = 0.4 and ci2 = -1.
    EXPECT_NEAR(std::fabs(t(1, 1)), std::fabs(expected), 1e-13) << c.name;
    EXPECT_GE(t(1, 1), 0.0) << c.name << ": phase alignment leaves the diagonal non-negative";
    EXPECT_EQ(d.ci2(1, 1), expected < 0.0 ? -1.0 : 1.0) << c.name;
  }
  // All orbitals occupied: the overlap is the determinant of the rotation, one.
  onedet d(n);
  d.occupy(d.alpha1, {1, 2, 3, 4, 5, 6});
  d.occupy(d.alpha2, {1, 2, 3, 4, 5, 6});
  matrix t;
  calccoups(1, 1, d.ndet1, d.ndet2, d.alpha1, d.alpha2, d.beta1, d.beta2, n, spq, d.ci1, d.ci2, t);
  EXPECT_NEAR(t(1, 1), 1.0, 1e-14);
}

// Two states of two determinants over four orbitals, one alpha and one beta electron.
struct twostates {
  // Both steps get the same determinants and spq is the identity, so t(i, i) is the plain dot
  // product of the two CI rows of state i. States 1 and 2 share no alpha orbital, which makes the
  // off-diagonal elements vanish. The coefficients are left to the tests.
  statevec<std::int32_t> ndet1, ndet2;
  occtable alpha1{4}, beta1{4}, alpha2{4}, beta2{4};
  citable ci1, ci2;
  matrix spq{4, 4};
  twostates() {
    for (auto* n : {&ndet1, &ndet2}) {
      n->setstates(2);
      (*n)(1) = 2;
      (*n)(2) = 2;
    }
    for (auto* t : {&alpha1, &beta1, &alpha2, &beta2}) t->setstates(2);
    for (auto* c : {&ci1, &ci2}) c->setstates(2);
    // state 1: orbitals 1 and 2 in alpha; state 2: orbitals 3 and 4; beta always orbital 1
    for (int i = 1; i <= 2; ++i)
      for (int J = 1; J <= 2; ++J) {
        // The index is zero-based: state 2, determinant 1 gives 2 * 1 + 1 - 1 = 2, which is
        // orbital 3.
        alpha1.adddet(i)[2 * (i - 1) + J - 1] = 1;
        alpha2.adddet(i)[2 * (i - 1) + J - 1] = 1;
        beta1.adddet(i)[0] = 1;
        beta2.adddet(i)[0] = 1;
        ci1.add(i);
        ci2.add(i);
      }
    for (int k = 1; k <= 4; ++k) spq(k, k) = 1.0;
  }
  void run(matrix& t) {
    calccoups(2, 2, ndet1, ndet2, alpha1, alpha2, beta1, beta2, 4, spq, ci1, ci2, t);
  }
};

// A state is negated as a whole when its diagonal element is negative. For the second state
// flipped, 0.6 * -0.6 + 0.8 * -0.8 = -1, so both its coefficients change sign in ci2 and t(2, 2)
// becomes 1, while state 1 stays as it is.
TEST(calccoups, phasealignmentnegateswholestates) {
  struct phasecase {
    const char* name;
    double c1[2][2], c2[2][2];
    double t11, t22;  // diagonal after the alignment
    double c2after[2][2];
  };
  const phasecase cases[] = {
      {"aligned",
       {{0.8, 0.6}, {0.6, 0.8}},
       {{0.8, 0.6}, {0.6, 0.8}},
       1.0,
       1.0,
       {{0.8, 0.6}, {0.6, 0.8}}},
      {"second state flipped",
       {{0.8, 0.6}, {0.6, 0.8}},
       {{0.8, 0.6}, {-0.6, -0.8}},
       1.0,
       1.0,
       {{0.8, 0.6}, {0.6, 0.8}}},
      {"both flipped",
       {{0.8, 0.6}, {0.6, 0.8}},
       {{-0.8, -0.6}, {-0.6, -0.8}},
       1.0,
       1.0,
       {{0.8, 0.6}, {0.6, 0.8}}},
      // 0.6*0.8 - 0.8*0.6 is exactly 0.0: not negative, not negated.
      {"zero diagonal kept",
       {{0.8, 0.6}, {0.6, 0.8}},
       {{0.6, -0.8}, {0.6, 0.8}},
       0.0,
       1.0,
       {{0.6, -0.8}, {0.6, 0.8}}},
  };
  for (const auto& c : cases) {
    twostates s;
    for (int i = 1; i <= 2; ++i)
      for (int J = 1; J <= 2; ++J) {
        s.ci1(i, J) = c.c1[i - 1][J - 1];
        s.ci2(i, J) = c.c2[i - 1][J - 1];
      }
    matrix t;
    s.run(t);
    EXPECT_NEAR(t(1, 1), c.t11, 1e-15) << c.name;
    EXPECT_NEAR(t(2, 2), c.t22, 1e-15) << c.name;
    // Compared with == on purpose of accepting -0.0 too, which a zero in a negated column may
    // become.
    EXPECT_EQ(t(1, 2), 0.0) << c.name;
    EXPECT_EQ(t(2, 1), 0.0) << c.name;
    for (int i = 1; i <= 2; ++i)
      for (int J = 1; J <= 2; ++J)
        EXPECT_EQ(s.ci2(i, J), c.c2after[i - 1][J - 1]) << c.name << " c2(" << i << "," << J << ")";
  }
}

// The cases enclose the threshold: 1.0e-2 * 1.1e-3 = 1.1e-5 is counted and 1.0e-2 * 0.9e-3 =
// 0.9e-5 is dropped. The negative product shows that the magnitude is tested. The overlap 0.25 is
// a power of two, so multiplying by it adds no rounding and the results can be compared exactly.
TEST(calccoups, screeningdropsonlyproductsbelowthreshold) {
  struct screencase {
    const char* name;
    double a, b;  // ci1(1, 1) and ci2(1, 1); all other coefficients zero
    bool counted;
  };
  const screencase cases[] = {
      {"well above", 0.5, 0.5, true},
      {"just above", 1.0e-2, 1.1e-3, true},
      {"just below", 1.0e-2, 0.9e-3, false},
      {"negative product below", -1.0e-2, 0.9e-3, false},
  };
  for (const auto& c : cases) {
    twostates s;
    s.spq(1, 1) = 0.5;  // both spins occupy orbital 1: the two first determinants overlap by 0.25
    s.ci1(1, 1) = c.a;
    s.ci2(1, 1) = c.b;
    matrix t;
    s.run(t);
    const double expected = c.counted ? std::fabs((c.a * c.b) * 0.25) : 0.0;
    EXPECT_EQ(t(1, 1), expected) << c.name;
  }
}

TEST(calccoups, stateoverlapsumsstep2determinantsoutermost) {
  // One alpha electron, no beta: each determinant overlap is one element of spq, so t is
  // the sum over J (step 2, outer) and I (step 1, inner) of (ci1 c2) ovl added to the
  // running sum. The values make other orders or groupings give other bits.
  struct ordercase {
    const char* name;
    int n1, n2;    // determinants of the step-1 and the step-2 state
    double scale;  // spread of the magnitudes of the terms
  };
  const ordercase cases[] = {
      {"three by five", 3, 5, 1.0e3},
      {"five by two", 5, 2, 1.0e6},
      {"six by six", 6, 6, 1.0e2},
  };
  // The test also checks itself: at least one case must give other bits when the loops are
  // exchanged, and at least one when the factors are regrouped. Otherwise a matching result would
  // prove nothing about the order.
  bool ordertold = false, groupingtold = false;
  for (const auto& c : cases) {
    const int norb = c.n1 + c.n2;
    statevec<std::int32_t> ndet1, ndet2;
    occtable alpha1(norb), beta1(norb), alpha2(norb), beta2(norb);
    citable ci1, c2;
    matrix spq(norb, norb);
    ndet1.setstates(1);
    ndet2.setstates(1);
    ndet1(1) = c.n1;
    ndet2(1) = c.n2;
    for (auto* t : {&alpha1, &beta1, &alpha2, &beta2}) t->setstates(1);
    ci1.setstates(1);
    c2.setstates(1);
    // Step-1 determinant I holds orbital I, step-2 determinant J orbital n1 + J.
    for (int I = 1; I <= c.n1; ++I) {
      alpha1.adddet(1)[I - 1] = 1;
      beta1.adddet(1);
      ci1.add(1) = std::pow(c.scale, (I % 3) - 1) * (0.1 + 0.37 * I) * std::sin(1.3 * I);
    }
    for (int J = 1; J <= c.n2; ++J) {
      alpha2.adddet(1)[c.n1 + J - 1] = 1;
      beta2.adddet(1);
      c2.add(1) = std::pow(c.scale, J % 2) * (0.3 - 0.07 * J) * std::cos(0.9 * J);
    }
    for (int J = 1; J <= c.n2; ++J)
      for (int I = 1; I <= c.n1; ++I)
        spq(c.n1 + J, I) = (I + J) % 2 ? 1.0 / (3.0 + I * J) : -0.7 / (1.0 + I + J);
    // A screened pair still adds its product times an overlap of 0.0.
    auto ovl = [&](int J, int I) {
      // Repeats the engine's screening threshold; if that changes, this number has to change with
      // it.
      return std::fabs(ci1(1, I) * c2(1, J)) < 1.0e-5 ? 0.0 : spq(c.n1 + J, I);
    };
    auto term = [&](int J, int I) { return (ci1(1, I) * c2(1, J)) * ovl(J, I); };
    double expected = 0.0, steponeoutside = 0.0, regrouped = 0.0;
    for (int J = 1; J <= c.n2; ++J)
      for (int I = 1; I <= c.n1; ++I) {
        // Adding the term in front of or behind the running sum gives the same bits; what counts
        // is the sequence of the terms and the grouping (ci1 c2) ovl. regrouped visits the same
        // sequence, so it differs by the grouping alone.
        expected = term(J, I) + expected;
        regrouped = regrouped + ci1(1, I) * (c2(1, J) * ovl(J, I));
      }
    for (int I = 1; I <= c.n1; ++I)
      for (int J = 1; J <= c.n2; ++J) steponeoutside = term(J, I) + steponeoutside;
    ordertold = ordertold || !samebits(expected, steponeoutside);
    groupingtold = groupingtold || !samebits(expected, regrouped);
    matrix t;
    calccoups(1, 1, ndet1, ndet2, alpha1, alpha2, beta1, beta2, norb, spq, ci1, c2, t);
    // A negative sum is negated whole by the phase alignment, exactly.
    EXPECT_TRUE(samebits(t(1, 1), expected < 0.0 ? -expected : expected))
        << c.name << ": got " << t(1, 1) << ", expected " << expected;
  }
  EXPECT_TRUE(ordertold && groupingtold) << "the cases do not tell the other orders apart";
}

TEST(calccoups, statecountsanddeterminantlessstates) {
  twostates s;
  s.ci1(1, 1) = 0.8;
  s.ci1(1, 2) = 0.6;
  s.ci1(2, 1) = 0.6;
  s.ci1(2, 2) = 0.8;
  s.ci2 = s.ci1;
  // The coefficients of the state stay in ci2, so the count in ndet2 must decide how many are
  // used. Going by the list instead would give t(2, 2) = 0.36 + 0.64 = 1 below, not 0.
  s.ndet2(2) = 0;  // step-2 state 2 has no determinants
  matrix t;
  calccoups(2, 1, s.ndet1, s.ndet2, s.alpha1, s.alpha2, s.beta1, s.beta2, 4, s.spq, s.ci1, s.ci2,
            t);
  // Rows of t are step-1 states and columns step-2 states. The same t is then passed to a run with
  // two by two states, which has to give it the new shape.
  ASSERT_EQ(t.rows(), 2);
  ASSERT_EQ(t.cols(), 1);
  EXPECT_NEAR(t(1, 1), 1.0, 1e-15);
  EXPECT_EQ(t(2, 1), 0.0);
  s.run(t);
  EXPECT_EQ(t(1, 2), 0.0);
  EXPECT_EQ(t(2, 2), 0.0);
}

TEST(fillspq, matchesmatrixproductorder) {
  // spq(p, q) = sum over a, b of cmo1(q, b) cmo2(p, a) aoovl(nbf + a, b), a outer.
  const int nmo = 2, nbf = 3;
  matrix c1(nmo, nbf), c2(nmo, nbf), ao(2 * nbf, 2 * nbf), spq(nmo, nmo);
  for (int p = 1; p <= nmo; ++p)
    for (int a = 1; a <= nbf; ++a) {
      c1(p, a) = 0.1 * p + 0.37 * a;
      c2(p, a) = 0.3 * p - 0.11 * a;
    }
  // Filling the lower triangle is enough: fillspq needs rows nbf + a, here 4 to 6, against columns
  // b from 1 to 3, and these lie below the diagonal.
  for (int r = 1; r <= 2 * nbf; ++r)
    for (int c = 1; c <= r; ++c) ao(r, c) = 1.0 / (r + c);
  fillspq(nmo, nbf, c1, c2, ao, spq);
  for (int p = 1; p <= nmo; ++p)
    for (int q = 1; q <= nmo; ++q) {
      double s = 0.0;
      // spq(p, q) has the step-2 orbital as row and the step-1 orbital as column. Loop order and
      // the grouping (c1 c2) ao are part of the contract, as the bits are compared.
      for (int a = 1; a <= nbf; ++a)
        for (int b = 1; b <= nbf; ++b) s += (c1(q, b) * c2(p, a)) * ao(nbf + a, b);
      EXPECT_TRUE(samebits(spq(p, q), s)) << "spq(" << p << "," << q << ")";
    }
}

// ---- orbdotprod ----

TEST(orbdotprod, rowsumsofelementproductsinorder) {
  struct orbcase {
    const char* name;
    std::int64_t n1, n2;
    std::vector<std::vector<double>> a, b;  // row by row
    std::vector<double> expected;           // bit for bit
  };
  const orbcase cases[] = {
      {"no rows", 0, 3, {{1, 2, 3}}, {{1, 1, 1}}, {}},
      {"no columns gives zeros", 2, 0, {{1, 2}, {3, 4}}, {{1, 1}, {1, 1}}, {0.0, 0.0}},
      {"only the counted part", 1, 2, {{1, 2, 100}, {5, 5, 5}}, {{3, 4, 100}, {5, 5, 5}}, {11.0}},
      // Left to right: (1e16 + 1) + 1 loses both ones; another order would keep 2.
      {"summed left to right", 1, 3, {{1e16, 1, 1}}, {{1, 1, 1}}, {1e16}},
      {"summed left to right, small first", 1, 3, {{1, 1, 1e16}}, {{1, 1, 1}}, {1e16 + 2}},
      {"products first", 1, 1, {{0.1}}, {{0.3}}, {0.1 * 0.3}},
  };
  for (const auto& c : cases) {
    const std::int64_t rows = static_cast<std::int64_t>(c.a.size()),
                       cols = static_cast<std::int64_t>(c.a[0].size());
    matrix a(rows, cols), b(rows, cols);
    for (std::int64_t i = 1; i <= rows; ++i)
      for (std::int64_t j = 1; j <= cols; ++j) {
        a(i, j) = c.a[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
        b(i, j) = c.b[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
      }
    std::vector<double> v(c.expected.size() + 1, -7.0);  // one past the count stays as it was
    orbdotprod(c.n1, c.n2, a, b, v);
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_TRUE(samebits(v[i], c.expected[i]))
          << c.name << ": element " << i + 1 << " is " << v[i];
    EXPECT_EQ(v.back(), -7.0) << c.name;
  }
}

// ---- sign repair ----

model repairmodel(int nst) {
  // Starts with a unit overlap matrix, so no state falls below the 0.95 limit until a test lowers
  // an element.
  model m;
  m.nst1 = m.nst2 = m.ncsfst = nst;
  m.setstates(static_cast<std::size_t>(nst));
  m.sovl = matrix(nst, nst);
  for (int i = 1; i <= nst; ++i) m.sovl(i, i) = 1.0;
  return m;
}

void setcsfs(model& m, int i, const std::vector<std::pair<int, double>>& step1,
             const std::vector<std::pair<int, double>>& step2) {
  m.csfn1.clear(i);
  m.csfc1.clear(i);
  m.csfn2.clear(i);
  m.csfc2.clear(i);
  for (auto [n, c] : step1) {
    m.csfn1.add(i) = n;
    m.csfc1.add(i) = c;
  }
  for (auto [n, c] : step2) {
    m.csfn2.add(i) = n;
    m.csfc2.add(i) = c;
  }
  m.ncsf1(i) = static_cast<std::int32_t>(step1.size());
  m.ncsf2(i) = static_cast<std::int32_t>(step2.size());
}

// The limit itself passes and the next double below it fails. A NaN compares false and so raises
// no flag; a negative element counts as below, since no magnitude is taken. State 1 keeps its 1.0,
// which shows that the flag is set per state while below speaks for the whole model.
TEST(repair, diagonaltestisstrict) {
  struct diagcase {
    const char* name;
    double diag;
    bool below;
  };
  const diagcase cases[] = {
      {"exactly 0.95", 0.95, false},  {"just below 0.95", std::nextafter(0.95, 0.0), true},
      {"0.9499999", 0.9499999, true}, {"NaN", nan, false},
      {"negative", -0.5, true},
  };
  for (const auto& c : cases) {
    model m = repairmodel(2);
    m.sovl(2, 2) = c.diag;
    testdiagonal(m);
    EXPECT_EQ(m.below, c.below) << c.name;
    EXPECT_EQ(m.repflag(1), 0) << c.name;
    EXPECT_EQ(m.repflag(2), c.below ? 1 : 0) << c.name;
  }
}

TEST(repair, csfweightsandflags) {
  const double b0 = 0.22360679774997896;  // 0.5 * 0.5 - b0 * b0 is exactly 0.2
  struct csfcase {
    const char* name;
    bool flagbefore;
    std::vector<std::pair<int, double>> step1, step2;
    double wlost, wnew, wflip, wchange;
    bool flagafter;
  };
  const csfcase cases[] = {
      {"identical expansions keep a set flag",
       true,
       {{1, 0.8}, {2, 0.6}},
       {{1, 0.8}, {2, 0.6}},
       0.0,
       0.0,
       0.0,
       0.0,
       true},
      {"identical expansions keep a clear flag",
       false,
       {{1, 0.8}, {2, 0.6}},
       {{1, 0.8}, {2, 0.6}},
       0.0,
       0.0,
       0.0,
       0.0,
       false},
      {"lost weight above 0.15 clears",
       true,
       {{1, 0.9}, {2, 0.4}},
       {{1, 0.9}},
       0.4 * 0.4,
       0.0,
       0.0,
       0.0,
       false},
      {"new weight above 0.15 clears",
       true,
       {{1, 0.9}},
       {{1, 0.9}, {3, 0.4}},
       0.0,
       0.4 * 0.4,
       0.0,
       0.0,
       false},
      {"sign flip sets a clear flag",
       false,
       {{1, 0.8}, {2, 0.6}},
       {{1, 0.8}, {2, -0.6}},
       0.0,
       0.0,
       0.6 * 0.6,
       0.0,
       true},
      {"sign flip sets again what a lost weight cleared",
       true,
       {{1, 0.7}, {2, 0.5}, {4, 0.5}},
       {{1, 0.7}, {2, -0.5}},
       0.25,
       0.0,
       0.25,
       0.0,
       true},
      {"sign flip weight exactly 0.15 sets nothing",
       false,
       {{1, 0.9}, {2, -0.3}},
       {{1, 0.9}, {2, 0.5}},
       0.0,
       0.0,
       0.15,
       std::fabs(0.25 - 0.09),
       false},
      {"weight change exactly 0.2 keeps the flag",
       true,
       {{1, b0}},
       {{1, 0.5}},
       0.0,
       0.0,
       0.0,
       0.2,
       true},
      {"weight change above 0.2 clears even a flip",
       true,
       {{1, 0.9}, {2, 0.2}},
       {{1, -0.6}, {2, 0.2}},
       0.0,
       0.0,
       0.54,
       std::fabs(0.36 - 0.81),
       false},
      {"a repeated number forms two pairs",
       false,
       {{5, 0.4}, {5, 0.4}},
       {{5, -0.4}},
       0.0,
       0.0,
       0.32,
       0.0,
       true},
  };
  for (const auto& c : cases) {
    model m = repairmodel(1);
    m.repflag(1) = c.flagbefore ? 1 : 0;
    setcsfs(m, 1, c.step1, c.step2);
    comparecsfs(m);
    EXPECT_DOUBLE_EQ(m.wlost(1), c.wlost) << c.name;
    EXPECT_DOUBLE_EQ(m.wnew(1), c.wnew) << c.name;
    EXPECT_DOUBLE_EQ(m.wflip(1), c.wflip) << c.name;
    EXPECT_DOUBLE_EQ(m.wchange(1), c.wchange) << c.name;
    EXPECT_EQ(m.repflag(1), c.flagafter ? 1 : 0) << c.name;
  }
}

// A step-2 coefficient is negated whenever its product with a step-1 partner of the same key is
// negative, and the next partner sees the new value. For the repeated key -0.6 meets 0.6 and
// becomes 0.6, then meets -0.1 and becomes -0.6 again. A product of zero leaves the sign alone.
TEST(repair, determinantsignsfollowstep1partners) {
  struct detrepaircase {
    const char* name;
    bool flag;
    std::vector<std::string> keys1, keys2;
    std::vector<double> ci1, ci2, expected;
  };
  const detrepaircase cases[] = {
      {"opposite sign negated", true, {"A", "B"}, {"A", "B"}, {0.8, 0.6}, {0.8, -0.6}, {0.8, 0.6}},
      {"flag clear changes nothing",
       false,
       {"A", "B"},
       {"A", "B"},
       {0.8, 0.6},
       {0.8, -0.6},
       {0.8, -0.6}},
      {"no partner keeps its sign",
       true,
       {"A", "B"},
       {"A", "C"},
       {0.8, 0.6},
       {0.8, -0.6},
       {0.8, -0.6}},
      {"repeated key sees the negated value",
       true,
       {"A", "B", "B"},
       {"B"},
       {0.8, 0.6, -0.1},
       {-0.6},
       {-0.6}},
      {"zero product is not opposite", true, {"A"}, {"A"}, {0.0}, {-0.5}, {-0.5}},
  };
  for (const auto& c : cases) {
    model m = repairmodel(1);
    m.repflag(1) = c.flag ? 1 : 0;
    m.ndet1(1) = static_cast<std::int32_t>(c.keys1.size());
    m.ndet2(1) = static_cast<std::int32_t>(c.keys2.size());
    for (std::size_t K = 0; K < c.keys1.size(); ++K) {
      m.detkey1.add(1) = c.keys1[K];
      m.ci1.add(1) = c.ci1[K];
    }
    for (std::size_t J = 0; J < c.keys2.size(); ++J) {
      m.detkey2.add(1) = c.keys2[J];
      m.ci2.add(1) = c.ci2[J];
    }
    citable seen;
    // Stands in for the recalculation of the overlaps. It is handed the repaired coefficients,
    // which are recorded here, whereas the model's own ci2 has to keep the signs it had.
    repairdeterminants(m, [&](citable& c2, matrix& t) {
      seen = c2;
      t = matrix(1, 1);
    });
    for (std::size_t J = 0; J < c.keys2.size(); ++J) {
      EXPECT_EQ(seen(1, static_cast<std::int64_t>(J + 1)), c.expected[J])
          << c.name << " determinant " << J + 1;
      EXPECT_EQ(m.ci2(1, static_cast<std::int64_t>(J + 1)), c.ci2[J])
          << c.name << ": ci2 must not change";
    }
  }
}

// The searches of the sign repair against the plain scans of whole lists, on lists with
// many repeated numbers and keys: the same partners in the same order give the same bits.
TEST(repair, indexedsearchesmatchfullscans) {
  std::uint64_t x = 12345;
  auto next = [&] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 33;
  };
  auto coef = [&] { return (static_cast<double>(next() % 2000) - 1000.0) / 997.0; };
  for (int trial = 0; trial < 20; ++trial) {
    const int n1 = 1 + static_cast<int>(next() % 60), n2 = 1 + static_cast<int>(next() % 60);
    const int range = 1 + static_cast<int>(next() % 40);  // small: repeats within and across
    model m = repairmodel(1);
    std::vector<std::pair<int, double>> step1, step2;
    for (int j = 0; j < n1; ++j) step1.emplace_back(static_cast<int>(next() % range), coef());
    for (int j = 0; j < n2; ++j) step2.emplace_back(static_cast<int>(next() % range), coef());
    m.repflag(1) = 1;
    setcsfs(m, 1, step1, step2);
    comparecsfs(m);
    // The plain scans add in a fixed order: lost weight along step 1, new weight along step 2, and
    // pairs with step 2 outside and step 1 inside. An indexed search that visited partners in
    // another order would give sums with other last bits.
    double wlost = 0.0, wnew = 0.0, wflip = 0.0, wchange = 0.0;
    for (auto [n, c] : step1)
      if (std::none_of(step2.begin(), step2.end(), [&](auto p) { return p.first == n; }))
        wlost = wlost + c * c;
    for (auto [n, c] : step2)
      if (std::none_of(step1.begin(), step1.end(), [&](auto p) { return p.first == n; }))
        wnew = wnew + c * c;
    for (auto [n2c, a] : step2)
      for (auto [n1c, b] : step1)
        if (n2c == n1c) {
          wchange = wchange + std::fabs(a * a - b * b);
          if (a * b < 0.0) wflip = wflip + std::fabs(a * b);
        }
    EXPECT_TRUE(samebits(m.wlost(1), wlost)) << "trial " << trial;
    EXPECT_TRUE(samebits(m.wnew(1), wnew)) << "trial " << trial;
    EXPECT_TRUE(samebits(m.wflip(1), wflip)) << "trial " << trial;
    EXPECT_TRUE(samebits(m.wchange(1), wchange)) << "trial " << trial;

    model d = repairmodel(1);
    d.repflag(1) = 1;
    d.ndet1(1) = n1;
    d.ndet2(1) = n2;
    for (int K = 0; K < n1; ++K) {
      d.detkey1.add(1) = std::to_string(next() % range);
      d.ci1.add(1) = coef();
    }
    for (int J = 0; J < n2; ++J) {
      d.detkey2.add(1) = std::to_string(next() % range);
      d.ci2.add(1) = coef();
    }
    citable seen;
    repairdeterminants(d, [&](citable& c2, matrix& t) {
      seen = c2;
      t = matrix(1, 1);
    });
    for (int J = 1; J <= n2; ++J) {
      // c carries its sign from partner to partner, so the order of K matters when a key is
      // repeated with coefficients of both signs.
      double c = d.ci2(1, J);
      for (int K = 1; K <= n1; ++K)
        if (d.detkey2(1, J) == d.detkey1(1, K) && d.ci1(1, K) * c < 0.0) c = -c;
      EXPECT_TRUE(samebits(seen(1, J), c)) << "trial " << trial << ", determinant " << J;
    }
  }
}

// The sums of the diagonals decide, 1.5 for the first matrix against 1.9, 1.5 and 1.4 for the
// second. A NaN sum is not larger, so the first stays. The off-diagonal element does not enter the
// choice and serves as a mark: 0.25 or 0.125 tells which matrix was kept.
TEST(repair, repairedmatrixkeptonlywhendiagonalsumislarger) {
  struct choicecase {
    const char* name;
    double first[2], second[2];
    bool second_kept;
  };
  const choicecase cases[] = {
      {"larger sum", {0.5, 1.0}, {0.9, 1.0}, true},
      {"tie keeps the first", {0.5, 1.0}, {0.5, 1.0}, false},
      {"smaller sum", {0.5, 1.0}, {0.4, 1.0}, false},
      {"NaN keeps the first", {0.5, 1.0}, {nan, 1.0}, false},
  };
  for (const auto& c : cases) {
    model m = repairmodel(2);
    m.sovl(1, 1) = c.first[0];
    m.sovl(2, 2) = c.first[1];
    m.sovl(1, 2) = 0.25;
    repairdeterminants(m, [&](citable&, matrix& t) {
      t = matrix(2, 2);
      t(1, 1) = c.second[0];
      t(2, 2) = c.second[1];
      t(1, 2) = 0.125;
    });
    EXPECT_EQ(m.sovl(1, 2), c.second_kept ? 0.125 : 0.25) << c.name;
  }
}

}  // namespace
}  // namespace zorvane

// ---- fast engine against the plain one on special values ----

#include "overlap/zorvane_fastengine.h"

namespace zorvane {
namespace {

// Three states of three determinants over four orbitals, one alpha and one beta electron.
model specialmodel(const double (&c1)[3][3], const double (&c2)[3][3]) {
  model m;
  m.nst1 = m.nst2 = 3;
  m.nhi = 4;
  m.setstates(3);
  for (auto* t : {&m.alpha1, &m.beta1, &m.alpha2, &m.beta2}) {
    *t = occtable(4);
    t->setstates(3);
  }
  for (int i = 1; i <= 3; ++i) {
    m.ndet1(i) = m.ndet2(i) = 3;
    for (int J = 1; J <= 3; ++J) {
      // The zero-based orbitals wrap around at four. For state 1 step 1 occupies 2, 3, 0 in alpha
      // and step 2 occupies 3, 1, 3, so strings are shared between determinants and between
      // states.
      m.alpha1.adddet(i)[(i + J) % 4] = 1;
      m.alpha2.adddet(i)[(i + 2 * J) % 4] = 1;
      m.beta1.adddet(i)[J % 2] = 1;
      m.beta2.adddet(i)[(J + 1) % 2] = 1;
      m.ci1.add(i) = c1[i - 1][J - 1];
      m.ci2.add(i) = c2[i - 1][J - 1];
    }
  }
  m.spq = matrix(4, 4);
  for (int p = 1; p <= 4; ++p)
    for (int q = 1; q <= 4; ++q) m.spq(p, q) = p == q ? 0.9 : 0.1 * (p - q);
  return m;
}

TEST(fastengine, sameasplainonspecialvalues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct specialcase {
    const char* name;
    double c1[3][3], c2[3][3];
  };
  const specialcase cases[] = {
      {"ordinary with flips",
       {{0.9, 0.3, 0.1}, {0.2, 0.8, 0.5}, {0.1, 0.1, 0.9}},
       {{-0.9, -0.3, -0.1}, {0.2, 0.8, 0.5}, {-0.1, -0.1, -0.9}}},
      {"NaN in a column that flips",
       {{0.9, 0.3, 0.1}, {nan, 0.8, 0.5}, {0.1, 0.1, 0.9}},
       {{0.9, 0.3, 0.1}, {0.2, 0.8, 0.5}, {-0.1, -0.1, -0.9}}},
      {"infinite coefficient",
       {{0.9, 0.3, 0.1}, {0.2, inf, 0.5}, {0.1, 0.1, 0.9}},
       {{-0.9, 0.3, 0.1}, {0.2, 0.8, 0.5}, {0.1, 0.1, 0.9}}},
      {"zero state",
       {{0.0, 0.0, 0.0}, {0.2, 0.8, 0.5}, {0.1, 0.1, 0.9}},
       {{-0.9, -0.3, -0.1}, {0.2, 0.8, 0.5}, {0.1, -0.1, -0.9}}},
      {"screened everywhere",
       {{1e-4, 1e-4, 1e-4}, {0.2, 0.8, 0.5}, {1e-3, 1e-3, 1e-3}},
       {{-1e-3, 0.0, 1e-3}, {0.2, 0.8, 0.5}, {1e-3, -1e-3, 1e-3}}},
  };
  // Also with the state overlaps through shared rows of determinant overlaps, and never.
  for (int rows : {0, 1, -1})
    for (const auto& c : cases) {
      testhooks::sharedrows(rows);
      // Each engine needs a model of its own, because the phase alignment negates ci2 in place.
      // One fastengine serves both calls, so whatever it keeps from the first must not hide the
      // coefficient changed before the second.
      model plain = specialmodel(c.c1, c.c2), fast = specialmodel(c.c1, c.c2);
      fastengine engine(fast, 2);
      for (int call = 1; call <= 2; ++call) {
        matrix tp, tf;
        plaincoups(plain)(plain.ci2, tp);
        engine.calccoups(fast.ci2, tf);
        for (int k = 1; k <= 3; ++k)
          for (int j = 1; j <= 3; ++j)
            EXPECT_TRUE(samebits(tp(k, j), tf(k, j)))
                << c.name << ", rows " << rows << ", call " << call << ": t(" << k << "," << j
                << ") " << tp(k, j) << " against " << tf(k, j);
        for (int i = 1; i <= 3; ++i)
          for (int J = 1; J <= 3; ++J)
            EXPECT_TRUE(samebits(plain.ci2(i, J), fast.ci2(i, J))) << c.name << ", call " << call;
        // The second call sees one changed coefficient, as after a sign repair.
        plain.ci2(3, 2) = -plain.ci2(3, 2);
        fast.ci2(3, 2) = -fast.ci2(3, 2);
      }
      // Puts the setting back, so that tests run afterwards do not depend on this one.
      testhooks::sharedrows(0);
    }
}

}  // namespace
}  // namespace zorvane

// A basis whose combined size squared cannot be counted (2 nbf near 2^32) is storage
// that cannot be had, not an overflowing size.
TEST(matrix, sizebeyondcountingisrefused) {
  // The element count is about 1.6e19, beyond the 9.2e18 a signed 64-bit integer holds, so it must
  // be refused before a wrapped product is used as a size. A negative extent, in contrast, gives
  // an empty matrix and no exception.
  EXPECT_THROW(zorvane::matrix(4000020000LL, 4000020000LL), std::bad_alloc);
  EXPECT_EQ(zorvane::matrix(-3, 5).rows(), 0);
}

TEST(matrix, sizebeyondthelargestarrayisrefused) {
  // Here the count 9e18 still fits a signed 64-bit integer, but at 8 bytes per element the storage
  // would take 7.2e19 bytes, more than 64 bits can address. The exception has to be the same as
  // above.
  EXPECT_THROW(zorvane::matrix(3000000000LL, 3000000000LL), std::bad_alloc);
}
