// Cost of one evaluation of each water model, energy only and with gradient, for
// clusters of 1 to 256 molecules, and of a whole wendrik run on the 20-molecule example.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "WATERMODELS/qtip4pf.h"
#include "WATERMODELS/ttm2f.h"
#include "WATERMODELS/ttm3f.h"
#include "WATERMODELS/ttm4f.h"

namespace {

// nw molecules on the points of a cubic lattice (spacing 2.9 A) nearest its centre,
// each turned by angles from a fixed-seed generator.
std::vector<double> lattice_cluster(std::size_t nw)
{
    const double spacing = 2.9, roh = 0.9572, theta = 104.52 * M_PI / 180.0;
    // The side grows until the cube holds at least nw points: 64 molecules give side 4, while 256
    // need side 7 (343 points) because 6 cubed is only 216.
    int side = 1;
    while (std::size_t(side) * side * side < nw)
        ++side;
    std::vector<std::array<double, 3>> points;
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            for (int k = 0; k < side; ++k) {
                // With an even side the centre falls between points: side 2 gives c = 0.5 and
                // coordinates of -1.45 and +1.45 A.
                const double c = (side - 1) / 2.0;
                points.push_back({(i - c) * spacing, (j - c) * spacing, (k - c) * spacing});
            }
    // Many lattice points lie at equal distance from the centre. A stable sort keeps them in
    // generation order, so the same nw points survive the cut in every run.
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) {
        return a[0] * a[0] + a[1] * a[1] + a[2] * a[2] < b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
    });
    std::uint64_t state = 20261221;
    auto uniform = [&state]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits divided by 2^53 convert exactly to double and give a value from 0 up to,
        // but not including, 1.
        return double(state >> 11) / 9007199254740992.0;
    };
    std::vector<double> crd;
    for (std::size_t n = 0; n < nw; ++n) {
        const auto& o = points[n];
        const double a = 2 * M_PI * uniform(), b = M_PI * uniform();
        // Both hydrogens start in the xz plane, mirrored about z, at distance roh from the oxygen
        // and theta apart.
        const double h[2][3] = {{roh * std::sin(theta / 2), 0.0, roh * std::cos(theta / 2)},
                                {-roh * std::sin(theta / 2), 0.0, roh * std::cos(theta / 2)}};
        // Atoms go out as O, H, H with three coordinates each, so a molecule takes nine
        // consecutive numbers.
        crd.insert(crd.end(), o.begin(), o.end());
        for (const auto& p : h) {
            // The turn by a about z comes first, then the turn by b about x. Both are rigid, so
            // bond lengths and angle are unchanged.
            const double x1 = std::cos(a) * p[0] - std::sin(a) * p[1];
            const double y1 = std::sin(a) * p[0] + std::cos(a) * p[1];
            crd.push_back(o[0] + x1);
            crd.push_back(o[1] + std::cos(b) * y1 - std::sin(b) * p[2]);
            crd.push_back(o[2] + std::sin(b) * y1 + std::cos(b) * p[2]);
        }
    }
    return crd;
}

template <class Model>
void energy(benchmark::State& state)
{
    const std::size_t nw = state.range(0);
    const std::vector<double> crd = lattice_cluster(nw);
    // Cluster and model are built before the timed loop, so their cost stays out of the result.
    Model pot;
    for (auto _ : state)
        benchmark::DoNotOptimize(pot(nw, crd.data()));
}

template <class Model>
void energy_gradient(benchmark::State& state)
{
    const std::size_t nw = state.range(0);
    const std::vector<double> crd = lattice_cluster(nw);
    std::vector<double> grad(9 * nw);
    Model pot;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pot(nw, crd.data(), grad.data()));
        // Nothing reads grad afterwards; the clobber makes the compiler treat its contents as
        // observed, so the gradient writes stay in the measurement.
        benchmark::ClobberMemory();
    }
}

void wendrik_cluster20(benchmark::State& state)
{
    // Quotes around both paths let them contain spaces. The measured time includes starting the
    // shell and the process.
    const std::string command = std::string("\"") + WENDRIK_BIN + "\" \"" + CLUSTER20_XYZ +
                                "\" > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("wendrik failed");
}

// The arguments are molecule counts and reach the functions as state.range(0). The last
// registration has no semicolon because the line using the macro supplies it.
#define WATER_MODEL_BENCH(model)                                                           \
    BENCHMARK(energy<model>)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond); \
    BENCHMARK(energy_gradient<model>)                                                      \
        ->Arg(1)                                                                           \
        ->Arg(8)                                                                           \
        ->Arg(64)                                                                          \
        ->Arg(256)                                                                         \
        ->Unit(benchmark::kMillisecond)

WATER_MODEL_BENCH(h2o::qtip4pf);
WATER_MODEL_BENCH(h2o::ttm2f);
WATER_MODEL_BENCH(h2o::ttm3f);
WATER_MODEL_BENCH(h2o::ttm4f);
BENCHMARK(wendrik_cluster20)->Unit(benchmark::kMillisecond);

} // namespace
