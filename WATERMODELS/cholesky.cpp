/*
 * Factors a symmetric positive definite matrix in place, solves with the factor, and turns the
 * factor into its inverse so that single elements of A^-1 can be summed. The factor step comes
 * first; its matrix and diag then feed a solve, or the inversion followed by the element sums. The
 * contiguous solve needs the L^T that the contiguous factor step writes. Solves have to precede
 * the inversion, which overwrites entries they read.
 */
#include "WATERMODELS/cholesky.h"

#include <algorithm>
#include <cmath>

#include "WATERMODELS/stop.h"

namespace ttm::cholesky {

// Every sum starts from its first term (the matrix element or the right-hand side)
// and subtracts the products in ascending k; the two forms differ only in where they
// read them.

void factor_plain(std::size_t N, double* a, double* diag, const char* caller)
{
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i; j < N; ++j) {
            double sum = a[i * N + j];
            for (std::size_t k = 0; k < i; ++k)
                sum -= a[i * N + k] * a[j * N + k];
            if (j == i) {
                // The test precedes the square root and also rejects a NaN, for which the
                // comparison is false. With A = [4 2; 2 5] the pivots are 4 and 5 - 1*1 = 4, so
                // diag becomes 2, 2.
                KIT_REQUIRE(sum > 0.0, caller);
                diag[i] = std::sqrt(sum);
            } else {
                a[j * N + i] = sum / diag[i];
            }
        }
    }
}

void factor(std::size_t N, double* a, double* diag, const char* caller)
{
    for (std::size_t i = 0; i < N; ++i) {
        const double* Li = a + i * N;
        // Li and Ui are the same row: entries before i already hold L, entries after i hold A
        // until the loop below replaces them.
        double* Ui = a + i * N;
        {
            double sum = Ui[i];
            for (std::size_t k = 0; k < i; ++k)
                sum -= Li[k] * Li[k];
            KIT_REQUIRE(sum > 0.0, caller);
            diag[i] = std::sqrt(sum);
        }
        for (std::size_t j = i + 1; j < N; ++j) {
            const double* Lj = a + j * N;
            double sum = Ui[j];
            for (std::size_t k = 0; k < i; ++k)
                sum -= Li[k] * Lj[k];
            const double l = sum / diag[i];
            a[j * N + i] = l;
            Ui[j] = l;  // A(i, j) has been read: its place keeps L^T
        }
    }
}

void solve_plain(std::size_t N, const double* a, const double* diag, double* x)
{
    for (std::size_t i = 0; i < N; ++i) {
        double sum = x[i];
        for (std::size_t k = 0; k < i; ++k)
            sum -= a[i * N + k] * x[k];
        x[i] = sum / diag[i];
    }
    // The index is compared before it is decremented, so it runs from N-1 down to 0 without
    // wrapping.
    for (std::size_t i = N; i-- > 0;) {
        double sum = x[i];
        for (std::size_t k = i + 1; k < N; ++k)
            sum -= a[k * N + i] * x[k];
        x[i] = sum / diag[i];
    }
}

void solve(std::size_t N, const double* a, const double* diag, double* x)
{
    for (std::size_t i = 0; i < N; ++i) {
        const double* Li = a + i * N;
        double sum = x[i];
        for (std::size_t k = 0; k < i; ++k)
            sum -= Li[k] * x[k];
        x[i] = sum / diag[i];
    }
    for (std::size_t i = N; i-- > 0;) {
        const double* Ui = a + i * N;  // row i of L^T: column i of L
        double sum = x[i];
        for (std::size_t k = i + 1; k < N; ++k)
            sum -= Ui[k] * x[k];
        x[i] = sum / diag[i];
    }
}

void invert_factor_plain(std::size_t N, double* a, const double* diag)
{
    for (std::size_t i = 0; i < N; ++i) {
        a[i * N + i] = 1.0 / diag[i];
        for (std::size_t j = i + 1; j < N; ++j) {
            double sum = 0.0;
            // At k = i the product takes L(j, i), not yet overwritten, and the new 1/diag[i];
            // later k pair untouched columns of L with fresh inverse entries. Columns must
            // therefore go in ascending order.
            for (std::size_t k = i; k < j; ++k)
                sum -= a[j * N + k] * a[k * N + i];
            a[j * N + i] = sum / diag[j];
        }
    }
}

void invert_factor(std::size_t N, double* a, const double* diag)
{
    for (std::size_t i = 0; i < N; ++i) {
        double* Vi = a + i * N;  // row i of L^-T: column i of L^-1, filled left to right
        Vi[i] = 1.0 / diag[i];
        for (std::size_t j = i + 1; j < N; ++j) {
            const double* Lj = a + j * N;
            double sum = 0.0;
            for (std::size_t k = i; k < j; ++k)
                sum -= Lj[k] * Vi[k];
            Vi[j] = sum / diag[j];
        }
    }
}

double inverse_element_plain(std::size_t N, const double* a, std::size_t r, std::size_t c)
{
    double sum = 0.0;
    // L^-1 is lower triangular, so terms before max(r, c) are zero and are skipped: r = 1, c = 3,
    // N = 6 sums k = 3, 4, 5.
    for (std::size_t k = std::max(r, c); k < N; ++k)
        sum += a[k * N + r] * a[k * N + c];
    return sum;
}

double inverse_element(std::size_t N, const double* a, std::size_t r, std::size_t c)
{
    const double* Vr = a + r * N;
    const double* Vc = a + c * N;
    double sum = 0.0;
    for (std::size_t k = std::max(r, c); k < N; ++k)
        sum += Vr[k] * Vc[k];
    return sum;
}

} // namespace ttm::cholesky
