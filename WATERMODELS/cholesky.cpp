#include "WATERMODELS/cholesky.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "WATERMODELS/stop.h"
#include "WATERMODELS/workers.h"

namespace ttm::cholesky {

namespace workers = kit::workers;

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

namespace {

// The tiled factorisation works on panels of columns; each tile is tile_rows
// consecutive rows of L, one vector lane per row, and holds the sums of a group of
// columns in registers. The lanes and columns are independent elements: each element's
// sum still starts from A and subtracts its products in ascending k. Wide panels read
// the matrix fewer times; a team waits for each panel's diagonal block, so it takes
// narrower ones.
constexpr std::size_t panel_width_alone = 128;
constexpr std::size_t panel_width_team = 32;
constexpr std::size_t tile_rows = 8;

// Below this size one thread factorises faster than a team.
constexpr std::size_t team_min_size = 512;

typedef double lanes __attribute__((vector_size(tile_rows * sizeof(double))));
typedef double lanes_unaligned
    __attribute__((vector_size(tile_rows * sizeof(double)), aligned(sizeof(double))));

// The tile_rows doubles from p on, as one vector.
inline const lanes_unaligned& row_lanes(const double* p)
{
    return *reinterpret_cast<const lanes_unaligned*>(p);
}

inline lanes_unaligned& row_lanes(double* p) { return *reinterpret_cast<lanes_unaligned*>(p); }

// Columns [c_begin, c_end) of L for the rows [j0, j0 + tile_rows), all below N. On a
// diagonal tile (one holding the panel's first rows) the lanes above a column's
// diagonal carry no element and are dropped, and the lane on it is the pivot.
template <std::size_t GROUP>
[[gnu::always_inline]] inline void tile_columns(std::size_t N, double* a, double* diag,
                                                std::size_t j0, std::size_t c_begin,
                                                std::size_t c_end, bool diagonal,
                                                const char* caller, double* pack)
{
    // L(j, k) of the tile's rows, k by k, copied together: read straight from the
    // matrix they would stride through it, often a power of two apart, and fall out
    // of the cache before the next column group reads them again.
    for (std::size_t k = 0; k < c_begin; ++k)
        row_lanes(pack + k * tile_rows) = row_lanes(a + k * N + j0);
    for (std::size_t c0 = c_begin; c0 < c_end; c0 += GROUP) {
        const std::size_t nc = std::min(GROUP, c_end - c0);
        const double* Li[GROUP];
        lanes acc[GROUP];
#pragma GCC unroll 8
        for (std::size_t q = 0; q < GROUP; ++q) {
            // columns past the end repeat the first one and are dropped
            const std::size_t i = c0 + (q < nc ? q : 0);
            Li[q] = a + i * N;
            acc[q] = row_lanes(a + i * N + j0); // A(i, j) lies above the diagonal
        }
        for (std::size_t k = 0; k < c0; ++k) {
            const lanes Lj = row_lanes(pack + k * tile_rows);
#pragma GCC unroll 8
            for (std::size_t q = 0; q < GROUP; ++q)
                acc[q] = acc[q] - Li[q][k] * Lj;
        }
        for (std::size_t q = 0; q < nc; ++q) {
            const std::size_t i = c0 + q;
            for (std::size_t k = c0; k < i; ++k)
                acc[q] = acc[q] - Li[q][k] * row_lanes(pack + k * tile_rows);
            std::size_t first = 0; // first lane below the diagonal
            if (diagonal && i >= j0) {
                const double sum = acc[q][i - j0];
                KIT_REQUIRE(sum > 0.0, caller);
                diag[i] = std::sqrt(sum);
                first = i - j0 + 1;
            }
            const lanes l = acc[q] / diag[i];
            row_lanes(pack + i * tile_rows) = l;
            if (first == 0)
                row_lanes(a + i * N + j0) = l;
            for (std::size_t r = first; r < tile_rows; ++r) {
                if (first > 0)
                    a[i * N + j0 + r] = l[r];
                a[(j0 + r) * N + i] = l[r];
            }
        }
    }
}

// The width of a column group fits the registers of the instruction set; the
// operations on every element are the same in all three.
__attribute__((target("avx512f"))) void tile_avx512(std::size_t N, double* a, double* diag,
                                                    std::size_t j0, std::size_t c_begin,
                                                    std::size_t c_end, bool diagonal,
                                                    const char* caller, double* pack)
{
    tile_columns<8>(N, a, diag, j0, c_begin, c_end, diagonal, caller, pack);
}

__attribute__((target("avx2"))) void tile_avx2(std::size_t N, double* a, double* diag,
                                               std::size_t j0, std::size_t c_begin,
                                               std::size_t c_end, bool diagonal, const char* caller,
                                               double* pack)
{
    tile_columns<4>(N, a, diag, j0, c_begin, c_end, diagonal, caller, pack);
}

void tile_sse2(std::size_t N, double* a, double* diag, std::size_t j0, std::size_t c_begin,
               std::size_t c_end, bool diagonal, const char* caller, double* pack)
{
    tile_columns<2>(N, a, diag, j0, c_begin, c_end, diagonal, caller, pack);
}

using tile_function = void (*)(std::size_t, double*, double*, std::size_t, std::size_t, std::size_t,
                               bool, const char*, double*);

tile_function pick_tile()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return tile_avx512;
    if (__builtin_cpu_supports("avx2"))
        return tile_avx2;
    return tile_sse2;
}

const tile_function tile = pick_tile();

// Rows [j0, j1) too few for a tile, one element at a time in the plain order.
void rows_plain(std::size_t N, double* a, double* diag, std::size_t j0, std::size_t j1,
                std::size_t c_begin, std::size_t c_end, const char* caller)
{
    for (std::size_t i = c_begin; i < c_end; ++i) {
        const double* Li = a + i * N;
        for (std::size_t j = std::max(j0, i); j < j1; ++j) {
            const double* Lj = a + j * N;
            double sum = Li[j];
            for (std::size_t k = 0; k < i; ++k)
                sum -= Li[k] * Lj[k];
            if (j == i) {
                KIT_REQUIRE(sum > 0.0, caller);
                diag[i] = std::sqrt(sum);
            } else {
                const double l = sum / diag[i];
                a[j * N + i] = l;
                a[i * N + j] = l;
            }
        }
    }
}

// Columns [p0, p1) of L for the rows [j0, j1); pack: room for tile_rows N doubles.
void rows(std::size_t N, double* a, double* diag, std::size_t j0, std::size_t j1, std::size_t p0,
          std::size_t p1, bool diagonal, const char* caller, double* pack)
{
    if (j1 - j0 == tile_rows)
        tile(N, a, diag, j0, p0, diagonal ? std::min(p1, j1) : p1, diagonal, caller, pack);
    else
        rows_plain(N, a, diag, j0, j1, p0, p1, caller);
}

// Panel by panel: first the rows of the panel's diagonal block, one tile after the
// other, then the tiles below it, which are independent of each other and shared out
// among the team. Rows before `kept` (a multiple of tile_rows) are left as they are.
void factor_tiled(std::size_t N, double* a, double* diag, const char* caller, std::size_t kept)
{
    const unsigned want = N < team_min_size ? 1 : workers::limit();
    const std::size_t panel_width = want > 1 ? panel_width_team : panel_width_alone;
    const std::size_t npanels = (N + panel_width - 1) / panel_width;
    std::size_t panel = 0, p0 = 0, p1 = 0, below = 0, ntiles = 0;
    std::vector<double> packs;
    std::atomic<std::size_t> next{0};
    auto diagonal_block = [&]() noexcept {
        if (p1 > 0)
            ++panel;
        p0 = panel * panel_width;
        p1 = std::min(N, p0 + panel_width);
        if (panel < npanels) {
            for (std::size_t j0 = std::max(p0, kept); j0 < p1; j0 += tile_rows)
                rows(N, a, diag, j0, std::min(N, j0 + tile_rows), p0, p1, true, caller,
                     packs.data());
        }
        below = std::max(p1, kept);
        ntiles = N > below ? (N - below + tile_rows - 1) / tile_rows : 0;
        next = 0;
    };
    std::once_flag once;
    std::optional<std::barrier<decltype(diagonal_block)>> panel_done;

    // One pack per member; the diagonal blocks use the first while the team waits.
    packs.resize(want * tile_rows * N);
    workers::team(want, [&](unsigned member, unsigned size) {
        // A barrier that could not be made leaves every member to fail alike: none may
        // wait at it for the others.
        std::call_once(once, [&]() noexcept {
            try {
                panel_done.emplace(size, diagonal_block);
            } catch (...) {
            }
        });
        if (!panel_done)
            throw std::bad_alloc();
        for (;;) {
            panel_done->arrive_and_wait();
            if (panel >= npanels)
                break;
            for (std::size_t t; (t = next.fetch_add(1)) < ntiles;) {
                const std::size_t j0 = below + t * tile_rows;
                rows(N, a, diag, j0, std::min(N, j0 + tile_rows), p0, p1, false, caller,
                     packs.data() + member * tile_rows * N);
            }
        }
    });
}

} // namespace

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

namespace {

// Forward substitution tile by tile: the sums of a tile's rows over the solution
// before it run side by side, L(i, k) of the tile's rows i coming from row k of L^T.
void solve_rows(std::size_t N, const double* a, const double* diag, double* x)
{
    std::size_t i0 = 0;
    for (; i0 + tile_rows <= N; i0 += tile_rows) {
        lanes acc = row_lanes(x + i0);
        for (std::size_t k = 0; k < i0; ++k)
            acc = acc - row_lanes(a + k * N + i0) * x[k];
        for (std::size_t q = 0; q < tile_rows; ++q) {
            const std::size_t i = i0 + q;
            const double* Li = a + i * N;
            double sum = acc[q];
            for (std::size_t k = i0; k < i; ++k)
                sum -= Li[k] * x[k];
            x[i] = sum / diag[i];
        }
    }
    for (std::size_t i = i0; i < N; ++i) {
        const double* Li = a + i * N;
        double sum = x[i];
        for (std::size_t k = 0; k < i; ++k)
            sum -= Li[k] * x[k];
        x[i] = sum / diag[i];
    }
    // Each sum needs the element just before it first: one chain, nothing side by side.
    for (std::size_t i = N; i-- > 0;) {
        const double* Ui = a + i * N; // row i of L^T: column i of L
        double sum = x[i];
        for (std::size_t k = i + 1; k < N; ++k)
            sum -= Ui[k] * x[k];
        x[i] = sum / diag[i];
    }
}

// Test hook state: whether factor and solve check themselves with the plain forms, and
// the mismatches found.
std::atomic<bool> oracle_on{false};
std::atomic<std::size_t> oracle_mismatches{0};

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Every element of the fast factor in a against the plain form's operations on A
// (upper part and diagonal of A_upper) and the factor's own earlier elements; by
// induction in the plain form's order, all agree exactly when the plain factor is the
// same. The rows are checked by a team; kept rows were checked when they were made.
std::size_t factor_differences(std::size_t N, const double* A_upper, const double* a,
                               const double* diag, std::size_t kept)
{
    std::atomic<std::size_t> differing{0};
    workers::for_each_task(N - kept, workers::limit(), [&](std::size_t task) {
        const std::size_t j = kept + task;
        const double* Lj = a + j * N;
        std::size_t row_differing = 0;
        for (std::size_t i = 0; i <= j; ++i) {
            const double* Li = a + i * N;
            double sum = A_upper[i * N + j];
            for (std::size_t k = 0; k < i; ++k)
                sum -= Li[k] * Lj[k];
            if (j == i)
                row_differing += !same_bits(diag[i], std::sqrt(sum));
            else
                row_differing += !same_bits(Lj[i], sum / diag[i]) + !same_bits(Li[j], Lj[i]);
        }
        differing += row_differing;
    });
    return differing;
}

} // namespace

std::size_t kept_rows(std::size_t unchanged) { return unchanged / tile_rows * tile_rows; }

void factor(std::size_t N, double* a, double* diag, const char* caller, std::size_t unchanged)
{
    const std::size_t kept = kept_rows(std::min(unchanged, N));
    if (!oracle_on.load(std::memory_order_relaxed)) {
        factor_tiled(N, a, diag, caller, kept);
        return;
    }
    const std::vector<double> A(a, a + N * N);
    factor_tiled(N, a, diag, caller, kept);
    oracle_mismatches += factor_differences(N, A.data(), a, diag, kept) != 0;
}

void solve(std::size_t N, const double* a, const double* diag, double* x)
{
    if (!oracle_on.load(std::memory_order_relaxed)) {
        solve_rows(N, a, diag, x);
        return;
    }
    std::vector<double> y(x, x + N);
    solve_rows(N, a, diag, y.data());
    solve_plain(N, a, diag, x);
    bool same = true;
    for (std::size_t i = 0; i < N; ++i)
        same = same && same_bits(x[i], y[i]);
    oracle_mismatches += !same;
}

void plain_oracle_for_testing(bool on)
{
    oracle_on = on;
    oracle_mismatches = 0;
}

std::size_t plain_oracle_mismatches() { return oracle_mismatches; }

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
        double* Vi = a + i * N; // row i of L^-T: column i of L^-1, filled left to right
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
