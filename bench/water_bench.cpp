// Cost of one evaluation of each water model on a fresh object, energy only and with
// gradient, for clusters of 1 to 256 molecules; of the energies of a finite-difference
// check on one object; and of whole wendrik runs on the 20- and 64-molecule examples.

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

// A call on a fresh object: nothing is left from an earlier call. The object is made
// outside the timed part.
template <class Model>
void energy(benchmark::State& state) {
  const std::size_t nw = state.range(0);
  const std::vector<double> crd = fixtures::lattice_cluster(nw);
  for (auto _ : state) {
    state.PauseTiming();
    {
      Model pot;
      state.ResumeTiming();
      benchmark::DoNotOptimize(pot(nw, crd.data()));
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

template <class Model>
void energy_gradient(benchmark::State& state) {
  const std::size_t nw = state.range(0);
  const std::vector<double> crd = fixtures::lattice_cluster(nw);
  std::vector<double> grad(9 * nw);
  for (auto _ : state) {
    state.PauseTiming();
    {
      Model pot;
      state.ResumeTiming();
      benchmark::DoNotOptimize(pot(nw, crd.data(), grad.data()));
      benchmark::ClobberMemory();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

// The energies of a finite-difference check on one object: coordinate after
// coordinate, plus and minus the step.
template <class Model>
void displaced_energy(benchmark::State& state) {
  const std::size_t nw = state.range(0);
  std::vector<double> crd = fixtures::lattice_cluster(nw);
  Model pot;
  std::size_t i = 0;
  double sign = 1.0;
  for (auto _ : state) {
    const double orig = crd[i];
    crd[i] = orig + sign * 1e-5;
    benchmark::DoNotOptimize(pot(nw, crd.data()));
    crd[i] = orig;
    if (sign < 0.0) i = (i + 1) % crd.size();
    sign = -sign;
  }
}

void wendrik_run(benchmark::State& state, const char* xyz) {
  const std::string command = std::string("\"") + WENDRIK_BIN + "\" \"" + xyz + "\" > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("wendrik failed");
}

#define WATER_MODEL_BENCH(model)                                                              \
  BENCHMARK(energy<model>)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond); \
  BENCHMARK(energy_gradient<model>)                                                           \
      ->Arg(1)                                                                                \
      ->Arg(8)                                                                                \
      ->Arg(64)                                                                               \
      ->Arg(256)                                                                              \
      ->Unit(benchmark::kMillisecond);                                                        \
  BENCHMARK(displaced_energy<model>)->Arg(20)->Arg(64)->Unit(benchmark::kMillisecond)

WATER_MODEL_BENCH(h2o::qtip4pf);
WATER_MODEL_BENCH(h2o::ttm2f);
WATER_MODEL_BENCH(h2o::ttm3f);
WATER_MODEL_BENCH(h2o::ttm4f);
BENCHMARK_CAPTURE(wendrik_run, cluster20, CLUSTER20_XYZ)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wendrik_run, cluster64, CLUSTER64_XYZ)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
