// Determinant overlap factors in vector lanes against the plain form, one factor at a
// time: the same bits for every string, whatever the blocks hold.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "overlap/zorvane_factors.h"
#include "stepgen.h"

namespace zorvane {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using stepgen::rng;

// What the block of one step-1 string holds, before the shared-step updates.
enum class kind {
  random,
  zeropivot,        // an exact zero pivot at step k with a nonzero below: rows swapped
  negzeropivot,     // the same with -0.0 as the pivot and -0.0 as the first entry below it
  zerocolumn,       // zeros from the pivot of step k down: singular, factor 0
  zerolastpivot,    // the last diagonal element zero: no swap, factor zero
  computedzero,     // the pivot of step k + 1 comes out exactly zero from the elimination
  nanpivot,         // a NaN first pivot: eliminated with
  nanentry,         // a NaN somewhere
  infentries,       // +inf and -inf somewhere
  negzeros,         // -0.0 entries off the pivots
  subnormal,        // entries and pivots far below the normal range
  duplicatecolumn,  // two equal columns
};
const kind kinds[] = {kind::random,     kind::zeropivot,     kind::negzeropivot,
                      kind::zerocolumn, kind::zerolastpivot, kind::computedzero,
                      kind::nanpivot,   kind::nanentry,      kind::infentries,
                      kind::negzeros,   kind::subnormal,     kind::duplicatecolumn};

// A rest x rest block (row by row) of the kind; the structured kinds keep their zeros
// exact through the shared-step updates because the pivot rows of their orbitals are zero.
std::vector<double> makeblock(kind kd, std::int64_t rest, rng& r) {
  std::vector<double> b(static_cast<std::size_t>(rest * rest));
  auto at = [&](std::int64_t p, std::int64_t q) -> double& {
    return b[static_cast<std::size_t>(p * rest + q)];
  };
  for (double& v : b) v = r.symmetric();
  const std::int64_t k = r.below(rest);
  // Upper triangle random, a nonzero diagonal, zeros below: exact through the elimination.
  auto triangular = [&] {
    for (std::int64_t p = 0; p < rest; ++p)
      for (std::int64_t q = 0; q < p; ++q) at(p, q) = 0.0;
    for (std::int64_t p = 0; p < rest; ++p) at(p, p) = 0.5 + 0.25 * static_cast<double>(p % 3);
  };
  switch (kd) {
    case kind::random: break;
    case kind::zeropivot:
    case kind::negzeropivot: {
      triangular();
      if (k == rest - 1) break;
      const bool neg = kd == kind::negzeropivot;
      at(k, k) = neg ? -0.0 : 0.0;
      const std::int64_t below = k + 1 + r.below(rest - k - 1);
      for (std::int64_t p = k + 1; p < below; ++p) at(p, k) = neg ? -0.0 : 0.0;
      at(below, k) = 0.75;
      break;
    }
    case kind::zerocolumn:
      for (std::int64_t p = 0; p < rest; ++p)
        for (std::int64_t q = 0; q < p; ++q) at(p, q) = 0.0;
      for (std::int64_t p = k; p < rest; ++p) at(p, k) = 0.0;
      break;
    case kind::zerolastpivot:
      triangular();
      at(rest - 1, rest - 1) = 0.0;
      break;
    case kind::computedzero:
      // Row p + 1 minus twice row p leaves an exact zero at (p + 1, p + 1); the last row
      // then holds the nonzero that the swap takes.
      if (rest >= 2) {
        const std::int64_t p = std::min(k, rest - 2);
        for (std::int64_t i = 0; i < rest; ++i)
          for (std::int64_t q = 0; q < rest; ++q)
            at(i, q) = i == q ? 1.0 : q > i ? static_cast<double>(r.below(7)) - 3.0 : 0.0;
        at(p, p) = 2.0;
        at(p + 1, p) = 4.0;
        at(p + 1, p + 1) = 2.0 * at(p, p + 1);
        if (p + 2 < rest) at(rest - 1, p + 1) = 1.0;
      }
      break;
    case kind::nanpivot: at(0, 0) = nan; break;
    case kind::nanentry: at(r.below(rest), r.below(rest)) = nan; break;
    case kind::infentries:
      at(r.below(rest), r.below(rest)) = inf;
      at(r.below(rest), r.below(rest)) = -inf;
      break;
    case kind::negzeros:
      for (std::int64_t p = 0; p < rest; ++p)
        for (std::int64_t q = 0; q < rest; ++q)
          if (p != q && r.below(3) == 0) at(p, q) = -0.0;
      break;
    case kind::subnormal:
      for (double& v : b) v *= 1.0e-310;
      break;
    case kind::duplicatecolumn:
      if (rest >= 2) {
        const std::int64_t q = r.below(rest - 1);
        for (std::int64_t p = 0; p < rest; ++p) at(p, rest - 1) = at(p, q);
      }
      break;
  }
  return b;
}

bool structured(kind kd) { return kd != kind::random && kd != kind::duplicatecolumn; }

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(blockfactors, samebitsasblockfactor) {
  struct sizecase {
    std::int64_t rest, h;
  };
  const sizecase sizes[] = {{1, 0}, {1, 2}, {2, 0}, {2, 1}, {3, 0},  {4, 3},  {5, 1},
                            {7, 0}, {8, 2}, {9, 1}, {9, 4}, {11, 0}, {12, 3}, {13, 1}};
  // Fewer strings than lanes, a whole number of lane groups, and tails after them.
  const std::int64_t counts[] = {1, 3, factorlanes, factorlanes + 1, 3 * factorlanes - 2, 40};
  std::uint64_t seed = 1;
  for (const sizecase& sc : sizes)
    for (std::int64_t n : counts)
      for (int mix = 0; mix < 3; ++mix) {
        // mix 0: all random; 1: every kind in turn; 2: every string of one kind.
        rng r{seed++};
        const std::int64_t rest = sc.rest, h = sc.h;
        // Each string's block is a set of rest columns of the row's orbitals, in a
        // shuffled order; the row holds one set per string and a few orbitals no string
        // holds. The shared pivot rows of an orbital are those of every string holding it.
        const std::int64_t ncols = rest * n, norbs = ncols + 3;
        std::vector<double> orbitalrows(static_cast<std::size_t>(rest * norbs));
        for (double& v : orbitalrows) v = r.symmetric();
        std::vector<double> multipliers(static_cast<std::size_t>(rest * h)), pivots;
        for (double& v : multipliers) v = r.symmetric();
        for (std::int64_t k = 0; k < h; ++k) pivots.push_back(0.5 + r.symmetric() * 0.25);
        std::vector<double> orbitalpivotrows(static_cast<std::size_t>(h * ncols));
        std::vector<std::vector<std::int32_t>> occ(static_cast<std::size_t>(n));
        std::vector<std::vector<double>> pivotrows(static_cast<std::size_t>(n));
        std::vector<kind> kindof(static_cast<std::size_t>(n));
        const kind one = kinds[static_cast<std::size_t>(seed % std::size(kinds))];
        for (std::int64_t s = 0; s < n; ++s) {
          const kind kd = mix == 0   ? kind::random
                          : mix == 1 ? kinds[static_cast<std::size_t>(s) % std::size(kinds)]
                                     : one;
          kindof[static_cast<std::size_t>(s)] = kd;
          const std::vector<double> block = makeblock(kd, rest, r);
          auto& o = occ[static_cast<std::size_t>(s)];
          for (std::int64_t q = 0; q < rest; ++q) o.push_back(static_cast<std::int32_t>(q));
          for (std::int64_t q = rest - 1; q > 0; --q) std::swap(o[q], o[r.below(q + 1)]);
          for (std::int64_t q = 0; q < rest; ++q) {
            const std::int64_t column = s * rest + q;
            for (std::int64_t p = 0; p < rest; ++p)
              orbitalrows[static_cast<std::size_t>(p * norbs + column)] =
                  block[static_cast<std::size_t>(p * rest + o[q])];
            for (std::int64_t k = 0; k < h; ++k)
              orbitalpivotrows[static_cast<std::size_t>(k * ncols + column)] =
                  structured(kd) ? 0.0 : r.symmetric();
            o[q] = static_cast<std::int32_t>(column);
          }
          auto& u = pivotrows[static_cast<std::size_t>(s)];
          for (std::int64_t k = 0; k < h; ++k)
            for (std::int64_t q = 0; q < rest; ++q)
              u.push_back(orbitalpivotrows[static_cast<std::size_t>(k * ncols + o[q])]);
        }
        const factorrow w{h, rest, norbs, orbitalrows.data(), multipliers.data(), pivots.data()};
        std::vector<factorcolumn> cols;
        for (std::int64_t s = 0; s < n; ++s)
          cols.push_back({occ[static_cast<std::size_t>(s)].data(),
                          h > 0 ? pivotrows[static_cast<std::size_t>(s)].data() : nullptr});
        // With no shared steps the blocks come from the orbital rows themselves.
        std::vector<double> updated(static_cast<std::size_t>(rest * ncols));
        if (h > 0) updatedrows(w, orbitalpivotrows.data(), ncols, updated.data());
        std::vector<double> lanes(static_cast<std::size_t>(n), 7.0);
        factorwork work;
        if (h > 0)
          blockfactors(w, updated.data(), ncols, cols.data(), n, work, lanes.data());
        else
          blockfactors(w, orbitalrows.data(), norbs, cols.data(), n, work, lanes.data());
        std::vector<double> block(static_cast<std::size_t>(rest * rest));
        for (std::int64_t s = 0; s < n; ++s) {
          const double plain = blockfactor(w, cols[static_cast<std::size_t>(s)], block.data());
          const double got = lanes[static_cast<std::size_t>(s)];
          EXPECT_EQ(bits(plain), bits(got))
              << "rest " << rest << ", h " << h << ", " << n << " strings, mix " << mix
              << ", string " << s << " of kind "
              << static_cast<int>(kindof[static_cast<std::size_t>(s)]) << ": plain " << plain
              << ", lanes " << got;
        }
      }
}

// The plain form on blocks whose factors are known: the lane form must meet each case
// (a swap, a singular block, a tail group) with those same values.
TEST(blockfactors, knownfactors) {
  struct knowncase {
    const char* name;
    std::int64_t rest;
    std::vector<double> block;  // row by row
    double factor;
  };
  const knowncase cases[] = {
      {"one element", 1, {-0.0}, -0.0},
      {"swap at first pivot", 2, {0.0, 1.0, 1.0, 0.0}, -1.0},
      {"negative zero pivot", 2, {-0.0, 1.0, 2.0, 3.0}, -2.0},
      {"zero first column", 3, {0.0, 1.0, 2.0, 0.0, 3.0, 4.0, 0.0, 5.0, 7.0}, 0.0},
      {"swap at second pivot", 3, {1.0, 2.0, 3.0, 2.0, 4.0, 7.0, 1.0, 3.0, 5.0}, -1.0},
      {"diagonal", 3, {2.0, 0.0, 0.0, 0.0, 3.0, 0.0, 0.0, 0.0, 0.5}, 3.0},
  };
  for (const auto& c : cases) {
    // Every lane of a group and a tail string hold the same block.
    const std::int64_t n = factorlanes + 2;
    std::vector<std::int32_t> occ;
    for (std::int64_t q = 0; q < c.rest; ++q) occ.push_back(static_cast<std::int32_t>(q));
    const factorrow w{0, c.rest, c.rest, c.block.data(), nullptr, nullptr};
    const std::vector<factorcolumn> cols(static_cast<std::size_t>(n), {occ.data(), nullptr});
    std::vector<double> out(static_cast<std::size_t>(n));
    factorwork work;
    blockfactors(w, c.block.data(), c.rest, cols.data(), n, work, out.data());
    std::vector<double> block(c.block.size());
    EXPECT_EQ(bits(blockfactor(w, cols[0], block.data())), bits(c.factor)) << c.name;
    for (std::int64_t s = 0; s < n; ++s)
      EXPECT_EQ(bits(out[static_cast<std::size_t>(s)]), bits(c.factor))
          << c.name << ", string " << s;
  }
}

}  // namespace
}  // namespace zorvane
