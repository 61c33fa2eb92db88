// Real-space part of the Ewald sum: the screened Coulomb interaction of every pair of
// sites closer than el.cutoff, with forces and virial.
#pragma once

#include "ewald/ewald.h"

namespace ewald {

// Both add the pair forces to f and the pair virial to el.virial and return the
// real-space energy of the el.ns sites at r with charges q in the box L.

// With the library erfc and el.alpha.
double Ewald_r_space(vector* f, const double* L, const vector* r, const double* q);
// With the erfc table Erfc, built with a range of at least el.cutoff; alpha, beta and
// the shifts at the cutoff are those of the table.
double Ewald_r_space_spline(vector* f, const double* L, const vector* r, const double* q);

namespace testing {
// The same sums visiting every pair, one at a time: the oracle of the two above, which
// test only the pairs in neighbouring cells (or, where cells do not apply, two pairs
// at a time) and must agree bit for bit.
double Ewald_r_space_plain(vector* f, const double* L, const vector* r, const double* q);
double Ewald_r_space_spline_plain(vector* f, const double* L, const vector* r, const double* q);
// Sites in the neighbour cells of the sites of one round of tasks (0: the default).
void setroundbudget(long long candidates);
// Cells of the last of the sums above; 0 when it tested every pair.
long long lastcells();
}  // namespace testing

}  // namespace ewald
