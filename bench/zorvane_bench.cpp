// zorvane on generated step files, plain engine against fast engine: reading the step
// files, the MO overlap matrix with its dump, the phase-aligned state overlap matrix and
// the sign repair (the listing and the energy file are left out: a few records).
//   build/bin/zorvane_bench --benchmark_filter=a/
// Cases: a (10 states, 2000 determinants, 20 + 20 electrons, 120 MOs), b (5 states, 1200
// determinants, same orbitals), a1 (case a restricted to its first state by the state
// count file), capacity (30 states, 5500 determinants, 650 MOs; fast engine only),
// capacity4 (the same with 22000 determinants; fast engine only), distinct300,
// distinct1000 and distinct5500 (30 states, every determinant its own alpha string, all
// but 50 determinants per state with coefficients near 1e-4; plain engine for the first
// two only).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "overlap/zorvane_compute.h"
#include "overlap/zorvane_io.h"
#include "stepgen.h"
#include "textio/textio.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvane;

const char* const orbitals =
    "nbf=120 nmo=120 nlo=11 nhi=30 nela=10 nelb=10 flipstate=4 repairstate=7";
const char* const distinct =
    "nbf=120 nmo=120 nlo=11 nhi=35 nela=10 nelb=10 nstate=30 displacement=0.02 noise=0.01 "
    "flipstate=7 repairstate=12 "
    "distinct=1";
const std::map<std::string, std::string> cases = {
    {"a", std::string(orbitals) + " nstate=10 ndet=2000 tiny=200"},
    {"b", std::string(orbitals) + " nstate=5 ndet=1200 tiny=120"},
    {"a1", std::string(orbitals) + " nstate=10 ndet=2000 tiny=200"},
    {"capacity",
     "nbf=650 nmo=650 nlo=11 nhi=30 nela=10 nelb=10 flipstate=4 repairstate=7 nstate=30 ndet=5500 "
     "tiny=500"},
    {"capacity4",
     "nbf=650 nmo=650 nlo=11 nhi=35 nela=10 nelb=10 flipstate=7 repairstate=12 nstate=30 "
     "ndet=22000 displacement=0.02 noise=0.01 tiny=500"},
    {"distinct300", std::string(distinct) + " ndet=300 tiny=250"},
    {"distinct1000", std::string(distinct) + " ndet=1000 tiny=950"},
    {"distinct5500", std::string(distinct) + " ndet=5500 tiny=5450"},
};

// The step files of a case, generated once into the temporary directory.
fs::path stepfiles(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("zorvane_bench_" + name);
  if (!fs::exists(dir / "over_kzp.temp")) {
    fs::create_directories(dir);
    stepgen::settings s;
    std::istringstream in(cases.at(name));
    for (std::string w; in >> w;) stepgen::setfield(s, w);
    stepgen::write_step_files(dir.string(), s);
    if (name == "a1") std::ofstream(dir / "str.state.tmp") << "1\n";
  }
  return dir;
}

void run(benchmark::State& state, const std::string& name, engine e) {
  const fs::path dir = stepfiles(name);
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  for (auto _ : state) {
    textio::testing::reset();
    textio::testing::throwonfailure(true);
    model m;
    read_step_files(m);
    read_state_count(m);
    compute_overlaps(m, e, threads);
    benchmark::DoNotOptimize(m.sovl(1, 1));
  }
  fs::current_path(old);
}

void registercases() {
  for (const auto& [name, settings] : cases) {
    auto* fast = benchmark::RegisterBenchmark(
        (name + "/fast").c_str(), [name](benchmark::State& s) { run(s, name, engine::fast); });
    fast->Arg(0)
        ->Arg(1)
        ->ArgName("threads")
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->UseRealTime();
    // The plain engine would take hours, or many minutes.
    if (name == "capacity" || name == "capacity4" || name == "distinct5500") continue;
    auto* plain = benchmark::RegisterBenchmark(
        (name + "/plain").c_str(), [name](benchmark::State& s) { run(s, name, engine::plain); });
    plain->Arg(1)->ArgName("threads")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  registercases();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
