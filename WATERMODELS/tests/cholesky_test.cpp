#include "WATERMODELS/cholesky.h"
#include "WATERMODELS/tests/team.h"
#include "WATERMODELS/workers.h"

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

// Cheaper for many sizes: the identity plus symmetric entries small enough for A to
// stay positive definite; NaN below the diagonal as above.
std::vector<double> near_identity_spd(std::size_t N, unsigned seed)
{
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::vector<double> a(N * N, std::nan(""));
    for (std::size_t i = 0; i < N; ++i) {
        a[i * N + i] = 1.0 + 0.25 * (u(gen) + 0.5);
        for (std::size_t j = i + 1; j < N; ++j)
            a[i * N + j] = u(gen) / std::sqrt(double(N));
    }
    return a;
}

std::vector<double> right_hand_side(std::size_t N)
{
    std::mt19937_64 gen(N);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    std::vector<double> b(N);
    for (double& v : b)
        v = u(gen);
    return b;
}

bool same_bits(const double* x, const double* y, std::size_t n)
{
    // Stricter than ==: zeros of opposite sign differ, while NaNs with identical bits match.
    return std::memcmp(x, y, n * sizeof(double)) == 0;
}

// The plain factor and solution of A and b, against which the fast ones are checked.
struct plain_result {
    std::vector<double> a, diag, x;
};

plain_result plain(std::size_t N, const std::vector<double>& A, const std::vector<double>& b)
{
    plain_result p{A, std::vector<double>(N), b};
    ttm::cholesky::factor_plain(N, p.a.data(), p.diag.data(), "plain");
    ttm::cholesky::solve_plain(N, p.a.data(), p.diag.data(), p.x.data());
    return p;
}

// Number of elements of factor (L, L^T, diagonal) and solution that differ in a bit.
std::size_t fast_differences(std::size_t N, const std::vector<double>& A,
                             const std::vector<double>& b, const plain_result& p)
{
    std::vector<double> a = A, d(N), x = b;
    ttm::cholesky::factor(N, a.data(), d.data(), "fast");
    ttm::cholesky::solve(N, a.data(), d.data(), x.data());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < N; ++i) {
        differing += !same_bits(&d[i], &p.diag[i], 1) + !same_bits(&x[i], &p.x[i], 1);
        for (std::size_t j = i + 1; j < N; ++j)
            differing += !same_bits(&a[j * N + i], &p.a[j * N + i], 1) +
                         !same_bits(&a[i * N + j], &p.a[j * N + i], 1);
    }
    return differing;
}

using all_threads = fixtures::default_team;

TEST(Cholesky, FastFormsAreBitIdenticalToPlainFormsWithTheInverse)
{
    for (std::size_t N : {1, 2, 3, 5, 12, 48, 150}) {
        const std::vector<double> A = random_spd(N, 1000 + N);
        std::mt19937_64 gen(N);
        std::uniform_real_distribution<double> u(-5.0, 5.0);
        std::vector<double> b(N);
        for (double& v : b)
            v = u(gen);

        std::vector<double> ap = A, ac = A, dp(N), dc(N);
        ttm::cholesky::factor_plain(N, ap.data(), dp.data(), "plain");
        ttm::cholesky::factor(N, ac.data(), dc.data(), "fast");
        EXPECT_TRUE(same_bits(dp.data(), dc.data(), N)) << "diagonal, N=" << N;
        for (std::size_t i = 0; i < N; ++i) {
            EXPECT_TRUE(same_bits(&ap[i * N], &ac[i * N], i)) << "L row " << i << ", N=" << N;
            // plain keeps A above the diagonal, fast keeps L^T there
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
            for (std::size_t j = 0; j < N; ++j)
                Ax += A[std::min(i, j) * N + std::max(i, j)] * xp[j];
            EXPECT_NEAR(Ax, b[i], 1e-11 * N) << "residual row " << i << ", N=" << N;
        }

        ttm::cholesky::invert_factor_plain(N, ap.data(), dp.data());
        ttm::cholesky::invert_factor(N, ac.data(), dc.data());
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

// Every size from one element to a few panels of tiles, so that every way a size can
// end (partial tiles, partial column groups, partial panels) is met.
TEST(Cholesky, FastFormIsBitIdenticalForEverySize)
{
    for (std::size_t N = 1; N <= 320; ++N) {
        const std::vector<double> A = near_identity_spd(N, unsigned(N)), b = right_hand_side(N);
        EXPECT_EQ(fast_differences(N, A, b, plain(N, A, b)), 0u) << "N=" << N;
    }
}

// Sizes large enough for a team: its size, and threads that the system refuses, change
// no bit.
TEST(Cholesky, TeamSizeChangesNoBit)
{
    all_threads restore;
    for (std::size_t N : {1024, 1029}) {
        const std::vector<double> A = near_identity_spd(N, unsigned(N)), b = right_hand_side(N);
        const plain_result p = plain(N, A, b);
        for (unsigned threads : {1u, 2u, 4u, 0u}) {
            kit::workers::set_limit(threads);
            EXPECT_EQ(fast_differences(N, A, b, p), 0u) << "N=" << N << ", threads " << threads;
        }
        kit::workers::set_limit(0);
        for (int granted : {0, 1, 3}) {
            kit::workers::refuse_threads_after(granted);
            EXPECT_EQ(fast_differences(N, A, b, p), 0u) << "N=" << N << ", granted " << granted;
        }
        kit::workers::refuse_threads_after(-1);
    }
}

// The hook finds no difference in the fast results, which are the plain ones.
TEST(Cholesky, PlainOracleHookFindsNoDifference)
{
    const std::size_t N = 57;
    const std::vector<double> A = near_identity_spd(N, 5), b = right_hand_side(N);
    const plain_result p = plain(N, A, b);
    std::vector<double> a = A, d(N), x = b;
    ttm::cholesky::plain_oracle_for_testing(true);
    ttm::cholesky::factor(N, a.data(), d.data(), "checked");
    ttm::cholesky::solve(N, a.data(), d.data(), x.data());
    EXPECT_EQ(ttm::cholesky::plain_oracle_mismatches(), 0u);
    ttm::cholesky::plain_oracle_for_testing(false);
    EXPECT_TRUE(same_bits(d.data(), p.diag.data(), N));
    for (std::size_t i = 0; i < N; ++i)
        EXPECT_TRUE(same_bits(&a[i * N], &p.a[i * N], i)) << "L row " << i;
    EXPECT_TRUE(same_bits(x.data(), p.x.data(), N));
}

TEST(CholeskyDeathTest, NonPositivePivotStops)
{
    // [[1, 2], [2, 1]] is indefinite
    std::vector<double> a = {1.0, 2.0, 0.0, 1.0}, d(2);
    EXPECT_DEATH(ttm::cholesky::factor(2, a.data(), d.data(), "some::caller"),
                 "some::caller.*sum > 0.0");
    EXPECT_DEATH(ttm::cholesky::factor_plain(2, a.data(), d.data(), "some::caller"),
                 "some::caller.*sum > 0.0");
    // a pivot inside a vector tile, and one of a team's panel past the first
    for (std::size_t N : {20, 1030}) {
        std::vector<double> big = near_identity_spd(N, 9);
        big[(N - 3) * N + N - 3] = -1.0;
        std::vector<double> bigd(N);
        EXPECT_DEATH(ttm::cholesky::factor(N, big.data(), bigd.data(), "some::caller"),
                     "some::caller.*sum > 0.0");
    }
}

} // namespace
