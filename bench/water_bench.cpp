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
#include "WATERMODELS/tests/fixtures.h"
#include "WATERMODELS/ttm2f.h"
#include "WATERMODELS/ttm3f.h"
#include "WATERMODELS/ttm4f.h"

namespace {

template <class Model>
void energy(benchmark::State& state)
{
    const std::size_t nw = state.range(0);
    const std::vector<double> crd = fixtures::lattice_cluster(nw);
    Model pot;
    for (auto _ : state)
        benchmark::DoNotOptimize(pot(nw, crd.data()));
}

template <class Model>
void energy_gradient(benchmark::State& state)
{
    const std::size_t nw = state.range(0);
    const std::vector<double> crd = fixtures::lattice_cluster(nw);
    std::vector<double> grad(9 * nw);
    Model pot;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pot(nw, crd.data(), grad.data()));
        benchmark::ClobberMemory();
    }
}

void wendrik_cluster20(benchmark::State& state)
{
    const std::string command = std::string("\"") + WENDRIK_BIN + "\" \"" + CLUSTER20_XYZ +
                                "\" > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("wendrik failed");
}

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
