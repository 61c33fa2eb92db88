/*
 * Compares two forms of a Cholesky factorization, solve and inverse bit for bit, and checks the
 * results against the original matrix. Each size runs the steps in a fixed order on one pair of
 * arrays: factor, solve, then invert in place, so the solve must come before the inversion. A
 * separate test feeds both forms a matrix that has to stop them.
 */
#include "WATERMODELS/cholesky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Random symmetric positive definite A = M M^T / N + I on and above the diagonal;
// below it NaN, which neither form may read before writing.
std::vector<double> random_spd(std::size_t N, unsigned seed)
{
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> M(N * N);
    for (double& m : M)
        m = u(gen);
    // NaN spreads through arithmetic, so a premature read of the lower triangle would surface in
    // the residual checks.
    std::vector<double> a(N * N, std::nan(""));
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i; j < N; ++j) {
            // The added identity keeps every eigenvalue at 1 or more, so rounding cannot push a
            // pivot down to zero.
            double s = i == j ? 1.0 : 0.0;
            for (std::size_t k = 0; k < N; ++k)
                s += M[i * N + k] * M[j * N + k] / N;
            a[i * N + j] = s;
        }
    return a;
}

bool same_bits(const double* x, const double* y, std::size_t n)
{
    // Stricter than ==: zeros of opposite sign differ, while NaNs with identical bits match.
    return std::memcmp(x, y, n * sizeof(double)) == 0;
}

TEST(Cholesky, ContiguousFormIsBitIdenticalToPlainForm)
{
    for (std::size_t N : {1, 2, 3, 5, 12, 48, 150}) {
        const std::vector<double> A = random_spd(N, 1000 + N);
        std::mt19937_64 gen(N);
        std::uniform_real_distribution<double> u(-5.0, 5.0);
        std::vector<double> b(N);
        for (double& v : b)
            v = u(gen);

        // Factoring overwrites its input, so each form gets a copy and A survives for the
        // residual.
        std::vector<double> ap = A, ac = A, dp(N), dc(N);
        ttm::cholesky::factor_plain(N, ap.data(), dp.data(), "plain");
        ttm::cholesky::factor(N, ac.data(), dc.data(), "contiguous");
        EXPECT_TRUE(same_bits(dp.data(), dc.data(), N)) << "diagonal, N=" << N;
        for (std::size_t i = 0; i < N; ++i) {
            // Only the i entries left of the diagonal are compared, none for row 0.
            EXPECT_TRUE(same_bits(&ap[i * N], &ac[i * N], i)) << "L row " << i << ", N=" << N;
            // plain keeps A above the diagonal, contiguous keeps L^T there
            EXPECT_TRUE(same_bits(&ap[i * N + i], &A[i * N + i], N - i)) << "A row " << i;
            for (std::size_t j = i + 1; j < N; ++j)
                EXPECT_EQ(ac[i * N + j], ac[j * N + i]) << i << "," << j << ", N=" << N;
        }

        std::vector<double> xp = b, xc = b;
        ttm::cholesky::solve_plain(N, ap.data(), dp.data(), xp.data());
        ttm::cholesky::solve(N, ac.data(), dc.data(), xc.data());
        EXPECT_TRUE(same_bits(xp.data(), xc.data(), N)) << "solution, N=" << N;
        for (std::size_t i = 0; i < N; ++i) {
            double Ax = 0.0;
            // Ordering the indices reads the stored upper triangle, since A is NaN below the
            // diagonal.
            for (std::size_t j = 0; j < N; ++j)
                Ax += A[std::min(i, j) * N + std::max(i, j)] * xp[j];
            EXPECT_NEAR(Ax, b[i], 1e-11 * N) << "residual row " << i << ", N=" << N;
        }

        ttm::cholesky::invert_factor_plain(N, ap.data(), dp.data());
        ttm::cholesky::invert_factor(N, ac.data(), dc.data());
        // Mismatches are counted, as N = 150 has 22500 elements and could otherwise print a
        // message for each.
        std::size_t differing = 0;
        for (std::size_t r = 0; r < N; ++r)
            for (std::size_t c = 0; c < N; ++c) {
                const double p = ttm::cholesky::inverse_element_plain(N, ap.data(), r, c);
                const double q = ttm::cholesky::inverse_element(N, ac.data(), r, c);
                differing += !same_bits(&p, &q, 1);
            }
        EXPECT_EQ(differing, 0u) << "inverse elements, N=" << N;

        // A^-1 b from the inverse agrees with the solution
        for (std::size_t r = 0; r < N; ++r) {
            double s = 0.0;
            for (std::size_t c = 0; c < N; ++c)
                s += ttm::cholesky::inverse_element(N, ac.data(), r, c) * b[c];
            EXPECT_NEAR(s, xp[r], 1e-10 * N) << "inverse row " << r << ", N=" << N;
        }
    }
}

TEST(CholeskyDeathTest, NonPositivePivotStops)
{
    // [[1, 2], [2, 1]] is indefinite
    std::vector<double> a = {1.0, 2.0, 0.0, 1.0}, d(2);
    // The first pivot is 1 and the second 1 - 2*2 = -3, which trips the check. A death test runs
    // its statement in a child process, so the second check still sees the unfactored matrix.
    EXPECT_DEATH(ttm::cholesky::factor(2, a.data(), d.data(), "some::caller"),
                 "some::caller.*sum > 0.0");
    EXPECT_DEATH(ttm::cholesky::factor_plain(2, a.data(), d.data(), "some::caller"),
                 "some::caller.*sum > 0.0");
}

} // namespace
