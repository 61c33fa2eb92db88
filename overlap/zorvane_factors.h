// Determinant overlap factors of the fast overlap engine: the determinant of the
// sub-matrix of one step-2 and one step-1 occupation string, after the elimination steps
// of the orbitals that every string holds have been done once for all (see sharedsteps
// in zorvane_fastengine.cpp). The plain form does one factor at a time; the lane form
// does the shared-step updates of a step-2 string once per orbital, then several step-1
// strings at once, each in its own vector lane with exactly the plain operations, and
// hands the rare lane that must swap rows back to the plain form.
#pragma once

#include <cstdint>
#include <vector>

namespace zorvane {

namespace testhooks {
// Whether the fast engine computes its kept factors one at a time with the plain form.
void scalarfactors(bool on);
}  // namespace testhooks

// The elimination of finddet on A (n x n, row by row, n at least 1, overwritten). The
// product of the pivots starts with the sign, then takes the nleading pivots of steps
// done before (by the caller) and then A's own.
double eliminate(double* A, std::int64_t n, const double* leading, std::int64_t nleading);

// What a step-2 string brings to its factors.
struct factorrow {
  std::int64_t nshared = 0;             // h: the shared orbitals (leading rows and columns)
  std::int64_t nrest = 0;               // order of the remaining block, at least 1
  std::int64_t norbs = 0;               // row length of orbitalrows
  const double* orbitalrows = nullptr;  // nrest x norbs: spq rows of the string's other orbitals
  const double* multipliers = nullptr;  // nrest x h: shared-step multipliers of those rows
  const double* pivots = nullptr;       // h: the shared pivots
};

// What a step-1 string brings to one factor.
struct factorcolumn {
  const std::int32_t* occ = nullptr;  // nrest orbitals (0-based) beyond the shared ones
  const double* pivotrows = nullptr;  // h x nrest: shared pivot rows in those columns
};

// The factor of row w with column c; block holds nrest x nrest work values.
double blockfactor(const factorrow& w, const factorcolumn& c, double* block);

// The entries of the blocks of row w after the shared-step updates, for every orbital
// o < ncols at once: out[p * ncols + o] is element (p, q) of the block of any step-1
// string whose q-th orbital (beyond the shared ones) is o. The updates of a column
// depend on its orbital alone, so that pivotrows[k * ncols + o] is shared pivot row k in
// the column of orbital o (what factorcolumn::pivotrows holds for each string). Each
// element sees the operations that blockfactor gives it.
void updatedrows(const factorrow& w, const double* pivotrows, std::int64_t ncols, double* out);

// Step-1 strings done side by side.
constexpr int factorlanes = 8;

// Work values of the lane form, reused from call to call.
struct factorwork {
  std::vector<double> block;  // nrest x nrest, for the plain form
  std::vector<double> lanes;  // nrest x nrest x factorlanes
};

// out[i] = blockfactor(w, c[i], ...) for i = 0 to n - 1, bit for bit, in lanes, each
// block gathered from updated (nrest x ncols, from updatedrows; with h = 0 the orbital
// rows themselves, ncols = norbs). Every orbital of the strings is below ncols.
void blockfactors(const factorrow& w, const double* updated, std::int64_t ncols,
                  const factorcolumn* c, std::int64_t n, factorwork& work, double* out);

}  // namespace zorvane
