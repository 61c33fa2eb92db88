// Determinant overlap factors of one step-2 string with many step-1 strings, in vector
// lanes against the plain form one at a time, on blocks shaped as at four times the
// capacity of zorvane (9 orbitals beyond 12 shared ones, strings among 35 orbitals).
//   build-bench/bin/zorvane_factors_bench
// Arguments: the order of the remaining block, the shared orbitals, 1 for the plain form.
// Each iteration includes the shared-step updates of the row (once per step-2 string).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "overlap/zorvane_factors.h"

namespace {

using namespace zorvane;

void factors(benchmark::State& state) {
  const std::int64_t rest = state.range(0), h = state.range(1), ncols = 35, norbs = 650, n = 4000;
  std::mt19937_64 g(1);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<double> orbitalrows(rest * norbs), multipliers(rest * h), pivots(h, 0.9),
      orbitalpivotrows(h * ncols), updated(rest * ncols), out(n);
  for (double& v : orbitalrows) v = d(g);
  for (double& v : multipliers) v = d(g);
  for (double& v : orbitalpivotrows) v = d(g);
  std::vector<std::vector<std::int32_t>> occ(n);
  std::vector<std::vector<double>> pivotrows(n);
  std::vector<factorcolumn> cols(n);
  for (std::int64_t s = 0; s < n; ++s) {
    for (std::int64_t q = 0; q < rest; ++q)
      occ[s].push_back(static_cast<std::int32_t>((q + s) % (ncols - rest) + q));
    for (std::int64_t k = 0; k < h; ++k)
      for (std::int64_t q = 0; q < rest; ++q)
        pivotrows[s].push_back(orbitalpivotrows[k * ncols + occ[s][q]]);
    cols[s] = {occ[s].data(), h > 0 ? pivotrows[s].data() : nullptr};
  }
  const factorrow w{h, rest, norbs, orbitalrows.data(), multipliers.data(), pivots.data()};
  factorwork work;
  testhooks::scalarfactors(state.range(2) != 0);
  for (auto _ : state) {
    if (h > 0) {
      updatedrows(w, orbitalpivotrows.data(), ncols, updated.data());
      blockfactors(w, updated.data(), ncols, cols.data(), n, work, out.data());
    } else {
      blockfactors(w, orbitalrows.data(), norbs, cols.data(), n, work, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  testhooks::scalarfactors(false);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(factors)->Args({9, 12, 0})->Args({9, 12, 1})->Args({9, 0, 0})->Args({9, 0, 1});

}  // namespace

BENCHMARK_MAIN();
