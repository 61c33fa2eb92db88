// Cholesky factorisation and solves of the induction equations, on an N x N row-major
// matrix (element (r, c) at r*N + c) whose diagonal and upper part hold the symmetric
// matrix A. Two forms with the same operations in the same order for every element,
// so bit-identical results: the plain form computes one element after the other and
// reads L by columns where the sums need it; the fast form also keeps L^T (later
// L^-T) above the diagonal, so that every inner sum runs along a row, and computes
// independent elements side by side (vector lanes, register tiles, threads of a
// team). The plain form is kept as the oracle of the fast one.
#pragma once

#include <cstddef>

namespace ttm::cholesky {

// A = L L^T: the diagonal of L into diag, L below the diagonal. A pivot that is not
// positive stops the program naming caller. The plain form keeps A above the
// diagonal, the fast form overwrites it with L^T.
void factor_plain(std::size_t N, double* a, double* diag, const char* caller);
void factor(std::size_t N, double* a, double* diag, const char* caller, std::size_t unchanged = 0);

// The fast factor can keep its first rows from an earlier factorisation of a matrix
// whose first `unchanged` rows and columns were the same, since they depend on nothing
// else: the first kept_rows(unchanged) rows of L and diag, and the part of a above the
// diagonal in those rows and columns, must then be as that factorisation left them,
// and the rest of the matrix's upper part must hold the new A. Every element comes out
// as a whole factorisation would give it.
std::size_t kept_rows(std::size_t unchanged);

// x: right-hand side in, solution of L L^T x = b out.
void solve_plain(std::size_t N, const double* a, const double* diag, double* x);
void solve(std::size_t N, const double* a, const double* diag, double* x);

// L^-1 from the factor: the plain form overwrites the diagonal and the part below it,
// the fast form writes L^-T on and above the diagonal (L stays below it).
void invert_factor_plain(std::size_t N, double* a, const double* diag);
void invert_factor(std::size_t N, double* a, const double* diag);

// Test hook: while on, factor checks every element of its result against the plain
// form's operations, and solve gives the plain solution and checks its own against it;
// calls whose results differ in a bit are counted. Turning it on or off clears the
// count.
void plain_oracle_for_testing(bool on);
std::size_t plain_oracle_mismatches();

// Element (r, c) of A^-1 = L^-T L^-1 after the matching invert_factor.
double inverse_element_plain(std::size_t N, const double* a, std::size_t r, std::size_t c);
double inverse_element(std::size_t N, const double* a, std::size_t r, std::size_t c);

} // namespace ttm::cholesky
