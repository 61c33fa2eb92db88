#include "overlap/zorvane_factors.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "overlap/storage.h"

namespace zorvane {

namespace {
std::atomic<bool> scalaronly{false};
}  // namespace

namespace testhooks {
void scalarfactors(bool on) { scalaronly.store(on); }
}  // namespace testhooks

double eliminate(double* A, std::int64_t n, const double* leading, std::int64_t nleading) {
  double sign = 1.0;
  for (std::int64_t k = 0; k < n - 1; ++k) {
    double* rowk = A + k * n;
    // Only an exact zero pivot is swapped away; a NaN pivot is eliminated with.
    if (rowk[k] == 0.0) {
      std::int64_t r = k + 1;
      while (r < n && !(A[r * n + k] != 0.0)) ++r;
      if (r >= n) return 0.0;
      std::swap_ranges(rowk, rowk + n, A + r * n);
      sign = -sign;
    }
    for (std::int64_t r = k + 1; r < n; ++r) {
      double* rowr = A + r * n;
      const double f = rowr[k] / rowk[k];
      // Independent elements of one row: these run in vector lanes.
      for (std::int64_t c = k + 1; c < n; ++c) rowr[c] = rowr[c] - (f * rowk[c]);
    }
  }
  double det = sign;
  for (std::int64_t k = 0; k < nleading; ++k) det = det * leading[k];
  for (std::int64_t k = 0; k < n; ++k) det = det * A[k * n + k];
  return det;
}

double blockfactor(const factorrow& w, const factorcolumn& c, double* block) {
  const std::int64_t h = w.nshared, rest = w.nrest;
  for (std::int64_t p = 0; p < rest; ++p) {
    const double* src = w.orbitalrows + p * w.norbs;
    double* ap = block + p * rest;
    for (std::int64_t q = 0; q < rest; ++q) ap[q] = src[c.occ[q]];
    for (std::int64_t k = 0; k < h; ++k) {
      const double fk = w.multipliers[p * h + k];
      const double* uk = c.pivotrows + k * rest;
      for (std::int64_t q = 0; q < rest; ++q) ap[q] = ap[q] - (fk * uk[q]);
    }
  }
  return eliminate(block, rest, w.pivots, h);
}

void updatedrows(const factorrow& w, const double* pivotrows, std::int64_t ncols, double* out) {
  const std::int64_t h = w.nshared, rest = w.nrest;
  for (std::int64_t p = 0; p < rest; ++p) {
    const double* src = w.orbitalrows + p * w.norbs;
    double* g = out + p * ncols;
    for (std::int64_t o = 0; o < ncols; ++o) g[o] = src[o];
    for (std::int64_t k = 0; k < h; ++k) {
      const double fk = w.multipliers[p * h + k];
      const double* vk = pivotrows + k * ncols;
      for (std::int64_t o = 0; o < ncols; ++o) g[o] = g[o] - (fk * vk[o]);
    }
  }
}

namespace {

// One value of every lane; GCC keeps each lane its own element, so every lane sees the
// operations of the plain form, in its order. Wider vector units, where the machine has
// them, take more lanes of one operation at once.
typedef double lanevec __attribute__((vector_size(factorlanes * sizeof(double))));
// The same, read and written in place in an array of doubles.
typedef double lanevalues
    __attribute__((vector_size(factorlanes * sizeof(double)), may_alias, aligned(alignof(double))));

// out[i] = the factor of w with c[i], for every lane i, in the operations of blockfactor
// as long as no pivot is exactly zero, its block gathered from the updated rows. Returns
// the lanes (bit i for lane i) whose elimination met an exact zero pivot: blockfactor
// would have swapped rows there, and their out is not its result. work holds
// nrest x nrest x factorlanes values.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
unsigned
lanefactors(const factorrow& w, const double* updated, std::int64_t ncols, const factorcolumn* c,
            double* work, double* out) {
  constexpr std::int64_t L = factorlanes;
  const std::int64_t h = w.nshared, rest = w.nrest;
  // Element (p, q) of every lane at A[p * rest + q], each vector built whole in a register:
  // lane-by-lane stores would stall its loads.
  lanevalues* A = reinterpret_cast<lanevalues*>(work);
  static_assert(L == 8, "the lane initialisers below name eight lanes");
  for (std::int64_t q = 0; q < rest; ++q) {
    const std::int64_t i0 = c[0].occ[q], i1 = c[1].occ[q], i2 = c[2].occ[q], i3 = c[3].occ[q],
                       i4 = c[4].occ[q], i5 = c[5].occ[q], i6 = c[6].occ[q], i7 = c[7].occ[q];
    for (std::int64_t p = 0; p < rest; ++p) {
      const double* g = updated + p * ncols;
      A[p * rest + q] = lanevec{g[i0], g[i1], g[i2], g[i3], g[i4], g[i5], g[i6], g[i7]};
    }
  }
  const lanevec zero = {};
  decltype(zero == zero) zeropivot = {};
  for (std::int64_t k = 0; k < rest - 1; ++k) {
    const lanevec pivot = A[k * rest + k];
    zeropivot |= pivot == zero;
    for (std::int64_t r = k + 1; r < rest; ++r) {
      const lanevec f = A[r * rest + k] / pivot;
      for (std::int64_t q = k + 1; q < rest; ++q) {
        const lanevec akq = A[k * rest + q];
        A[r * rest + q] = A[r * rest + q] - (f * akq);
      }
    }
  }
  // No lane that counts has swapped: its sign is 1.0.
  lanevec det = zero + 1.0;
  for (std::int64_t k = 0; k < h; ++k) det = det * w.pivots[k];
  for (std::int64_t k = 0; k < rest; ++k) det = det * A[k * rest + k];
  std::memcpy(out, &det, sizeof det);
  unsigned swapped = 0;
  for (std::int64_t i = 0; i < L; ++i)
    if (zeropivot[i]) swapped |= 1u << i;
  return swapped;
}

// Work arrays grow to what a row needs and keep their size for the rows after it.
void sizework(std::vector<double>& v, std::int64_t n) {
  if (static_cast<std::int64_t>(v.size()) < n) sizeto(v, n, "determinant overlap factor work");
}

}  // namespace

void blockfactors(const factorrow& w, const double* updated, std::int64_t ncols,
                  const factorcolumn* c, std::int64_t n, factorwork& work, double* out) {
  const std::int64_t rest = w.nrest;
  sizework(work.block, rest * rest);
  if (scalaronly.load(std::memory_order_relaxed)) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = blockfactor(w, c[i], work.block.data());
    return;
  }
  sizework(work.lanes, rest * rest * factorlanes);
  for (std::int64_t s = 0; s < n; s += factorlanes) {
    const std::int64_t m = std::min<std::int64_t>(factorlanes, n - s);
    // A short group fills its spare lanes with its first string; their results are dropped.
    factorcolumn group[factorlanes];
    for (std::int64_t i = 0; i < factorlanes; ++i) group[i] = c[s + (i < m ? i : 0)];
    double got[factorlanes];
    const unsigned swapped = lanefactors(w, updated, ncols, group, work.lanes.data(), got);
    for (std::int64_t i = 0; i < m; ++i)
      out[s + i] = (swapped >> i & 1u) ? blockfactor(w, group[i], work.block.data()) : got[i];
  }
}

}  // namespace zorvane
