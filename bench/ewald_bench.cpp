// One Ewald evaluation as pomrath makes it (reciprocal space, then real space with the
// library erfc or the table) for ionic boxes of 1000, 10000 and 100000 charges at
// molten-salt density, with the same cutoffs, so that the cost grows as the sums do;
// the fast sums on all threads against the plain ones (one thread, every pair tested,
// charge by charge), which take minutes at 100000 charges and are left out there.
//
//   build-bench/bin/ewald_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "ewald/erfc-table.h"
#include "ewald/ewald.h"
#include "ewald/r-space.h"

namespace {

using ewald::el;

constexpr double density = 0.045;  // ions per A^3
constexpr double cutoff = 10, alpha = 0.3, kappa = 0.3;

struct box {
  double L[3];
  std::vector<ewald::vector> r, f;
  std::vector<double> q;
};

// ns ions +-408.78 (charges in K*A units) at random positions; neutral.
box ionbox(int ns) {
  double L = std::cbrt(ns / density);
  box b{{L, L, L}, {}, std::vector<ewald::vector>(ns), {}};
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> u(0.0, L);
  for (int i = 0; i < ns; i++) {
    b.r.push_back({u(gen), u(gen), u(gen)});
    b.q.push_back(i % 2 ? -408.7795860852154 : 408.7795860852154);
  }
  return b;
}

box& prepared(int ns, bool table) {
  static box b;
  static int made = -1;
  if (made != ns) {
    b = ionbox(ns);
    el.ns = ns;
    el.cutoff = cutoff;
    el.alpha = alpha;
    el.kappa = kappa;
    el.epsinf = 3e33;
    el.measure = 1;
    ewald::testing::resetkspace();  // a new box: the k-vector tables of the last are stale
    ewald::Ewald_k_space(-1, nullptr, b.L, nullptr, b.q.data());
    made = ns;
  }
  if (table) ewald::initerfc(-400, 3, 0.5, cutoff, cutoff, alpha, 1.0);
  return b;
}

void clear(box& b) {
  for (auto& f : b.f) f = {0, 0, 0};
  for (double& v : el.virial) v = 0;
}

void kspace(benchmark::State& state) {
  box& b = prepared(int(state.range(0)), false);
  for (auto _ : state) {
    clear(b);
    ewald::Ewald_k_space(1, b.f.data(), b.L, b.r.data(), b.q.data());
    benchmark::DoNotOptimize(ewald::Ewald_k_space(2, b.f.data(), b.L, b.r.data(), b.q.data()));
  }
  state.counters["kvectors"] = ewald::Q->N;
}

// The same with the per-charge arrays in the reference layout, charge by charge.
void kspace_plain(benchmark::State& state) {
  ewald::testing::plainkspace(true);
  kspace(state);
  ewald::testing::plainkspace(false);
}

using rsum = double (*)(ewald::vector*, const double*, const ewald::vector*, const double*);

// The real-space sum with the library erfc or the table, fast or plain.
rsum realspace(bool table, bool plain) {
  if (plain)
    return table ? ewald::testing::Ewald_r_space_spline_plain : ewald::testing::Ewald_r_space_plain;
  return table ? ewald::Ewald_r_space_spline : ewald::Ewald_r_space;
}

void rspace_with(benchmark::State& state, bool plain) {
  bool table = state.range(1) != 0;
  rsum sum = realspace(table, plain);
  box& b = prepared(int(state.range(0)), table);
  for (auto _ : state) {
    clear(b);
    benchmark::DoNotOptimize(sum(b.f.data(), b.L, b.r.data(), b.q.data()));
  }
}

void rspace(benchmark::State& state) { rspace_with(state, false); }

// Every pair tested, one at a time.
void rspace_plain(benchmark::State& state) { rspace_with(state, true); }

void whole(benchmark::State& state) {
  bool table = state.range(1) != 0;
  rsum sum = realspace(table, false);
  box& b = prepared(int(state.range(0)), table);
  for (auto _ : state) {
    clear(b);
    ewald::Ewald_k_space(1, b.f.data(), b.L, b.r.data(), b.q.data());
    double E = ewald::Ewald_k_space(2, b.f.data(), b.L, b.r.data(), b.q.data());
    E += sum(b.f.data(), b.L, b.r.data(), b.q.data());
    benchmark::DoNotOptimize(E);
  }
}

BENCHMARK(kspace)
    ->ArgName("ns")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(kspace_plain)->ArgName("ns")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(rspace)
    ->ArgNames({"ns", "table"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(rspace_plain)
    ->ArgNames({"ns", "table"})
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(whole)
    ->ArgNames({"ns", "table"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
