// The engine part of one zorvane run (MO overlap matrix with its dump, state overlaps
// with the phase alignment, sign repair with its second state overlap call) on generated
// step files, with the plain engine and with the fast one at a given thread count
// (0: one per hardware thread). Step files are generated into a directory of their own
// under the system temporary directory, kept for later runs, and read before timing.
//
//   build/bin/zorvane_bench --benchmark_filter='fast'
//   build/bin/zorvane_bench --benchmark_filter='plain/b'     (a few minutes)
//   build/bin/zorvane_bench --benchmark_filter='plain/a'     (about half an hour)
//
// Cases: a: 10 states, 2000 determinants, 20 alpha and 20 beta electrons (10 of each
// active), 120 MOs and basis functions, screening active; b: the same with 400
// determinants, a sign flip and the sign repair; capacity: 30 states, 5500
// determinants, 650 MOs and basis functions, a flip and the repair.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "overlap/zorvane_engine.h"
#include "overlap/zorvane_fast.h"
#include "overlap/zorvane_io.h"
#include "stepgen.h"

namespace {

namespace fs = std::filesystem;

struct benchcase {
  const char* name;
  std::vector<std::string> settings;
};

const benchcase cases[] = {
    {"a",
     {"nbf=120", "nmo=120", "nlo=11", "nhi=34", "nela=10", "nelb=10", "nstate=10", "ndet=2000",
      "displacement=0.02", "noise=0.01", "tiny=200"}},
    {"b",
     {"nbf=120", "nmo=120", "nlo=11", "nhi=34", "nela=10", "nelb=10", "nstate=10", "ndet=400", "tiny=40",
      "flipstate=2", "repairstate=3"}},
    {"capacity",
     {"nbf=650", "nmo=650", "nlo=11", "nhi=35", "nela=10", "nelb=10", "nstate=30", "ndet=5500",
      "displacement=0.02", "noise=0.01", "tiny=500", "flipstate=7", "repairstate=12"}},
};

// The step files of case c, generated unless a directory of an earlier run holds them
// with the same settings (the capacity case takes minutes to generate).
const fs::path& casedir(int c) {
  static std::map<int, fs::path> made;
  auto it = made.find(c);
  if (it != made.end()) return it->second;
  const fs::path dir = fs::temp_directory_path() / (std::string("zorvane_bench_") + cases[c].name);
  std::string settings;
  for (const auto& a : cases[c].settings) settings += a + "\n";
  const fs::path stamp = dir / "settings";
  std::ifstream old(stamp);
  const std::string before((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (before != settings || settings.empty()) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    zorvane::stepgen::spec s;
    for (const auto& a : cases[c].settings) zorvane::stepgen::setfield(s, a);
    zorvane::stepgen::write_step_files(dir.string(), s);
    std::ofstream(stamp) << settings;
  }
  return made.emplace(c, dir).first->second;
}

void run(benchmark::State& state, bool fast) {
  const int c = static_cast<int>(state.range(0));
  const unsigned threads = static_cast<unsigned>(state.range(1));
  const fs::path old = fs::current_path();
  fs::current_path(casedir(c));
  zorvane::model input;
  zorvane::read_step_files(input);
  zorvane::read_state_count(input);
  for (auto _ : state) {
    state.PauseTiming();
    zorvane::model m = input;
    state.ResumeTiming();
    if (fast) {
      zorvane::calcspqmatrix(m, zorvane::fastspqroutine(threads));
    } else {
      zorvane::calcspqmatrix(m);
    }
    const zorvane::coupsroutine calccoups = fast ? zorvane::fastcoups(m, threads) : zorvane::plaincoups(m);
    calccoups(m.ci2, m.sovl);
    zorvane::repair_signs(m, calccoups);
    benchmark::DoNotOptimize(m.sovl(1, 1));
  }
  fs::current_path(old);
  state.SetLabel(std::string(cases[c].name) + (fast ? "" : " plain"));
}

void plain(benchmark::State& state) { run(state, false); }
void fast(benchmark::State& state) { run(state, true); }

}  // namespace

// Arguments: case (0 a, 1 b, 2 capacity), threads.
BENCHMARK(fast)->Name("fast/a")->Args({0, 0})->Args({0, 1})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(fast)->Name("fast/b")->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(fast)->Name("fast/capacity")->Args({2, 0})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(plain)->Name("plain/b")->Args({1, 1})->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(plain)->Name("plain/a")->Args({0, 1})->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
