#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "overlap/zorvane_compute.h"
#include "overlap/zorvane_factors.h"
#include "overlap/zorvane_fastengine.h"
#include "overlap/zorvane_io.h"
#include "stepgen.h"
#include "textio/textio.h"

namespace zorvane {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The numbers behind the outputs, bit for bit: rounding in the listings can hide a
// change of order in a sum.
std::string bits(const model& m) {
  std::string b;
  // Appending the raw bytes tells -0.0 from 0.0 and one NaN pattern from another, which a
  // comparison of doubles would not.
  auto add = [&](double v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); };
  for (const matrix* x : {&m.spq, &m.sovl, &m.sovl2})
    for (std::int64_t c = 1; c <= x->cols(); ++c)
      for (std::int64_t r = 1; r <= x->rows(); ++r) add((*x)(r, c));
  // ci2rep adds bytes only when m.below is set, and the test on states() stops the loop from
  // indexing states that a table does not hold.
  for (const citable* x : {&m.ci2, &m.ci2rep})
    for (std::int64_t i = 1; i <= m.nst2; ++i)
      for (std::int64_t J = 1; J <= m.ndet2(i) && static_cast<std::size_t>(i) <= x->states(); ++J)
        if (x == &m.ci2 || m.below) add((*x)(i, J));
  return b;
}

// Runs zorvane on the step files in dir, in a fresh scratch copy, with the given engine;
// returns every file of the run (standard output as "stdout") with its bytes.
std::map<std::string, std::string> run(const std::filesystem::path& dir, engine e, unsigned threads,
                                       std::int64_t budget = -1) {
  std::string numbers;
  char name[] = "/tmp/zorvane_run_XXXXXX";
  const std::filesystem::path scratch = ::mkdtemp(name);
  for (const auto& f : std::filesystem::directory_iterator(dir))
    std::filesystem::copy(f.path(), scratch / f.path().filename());
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(scratch);
  textio::testing::reset();
  textio::testing::throwonfailure(true);

  std::fflush(stdout);
  const int saved = ::dup(1);
  const int out = ::open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, 1);
  ::close(out);
  {
    model m;
    read_step_files(m);
    read_state_count(m);
    compute_overlaps(m, e, threads, budget);
    write_listing(m);
    write_energies(m);
    numbers = bits(m);
  }
  textio::closeunit(textio::stdoutunit);  // flushes standard output
  ::dup2(saved, 1);
  ::close(saved);

  std::map<std::string, std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(scratch))
    files[f.path().filename().string()] = slurp(f.path());
  std::filesystem::current_path(old);
  std::filesystem::remove_all(scratch);
  files["(numbers)"] = numbers;
  return files;
}

// How the fast engine runs: threads asked for, the budget of kept factors (negative:
// fitted to the input, 0: every factor computed where a term needs it), and the thread
// creation from which the system refuses threads (0: none refused).
// portable: the scans for unscreened partners and the sums in lanes keep to the code for
// any machine. rows: the state overlaps through shared rows of determinant overlaps where
// they pay (0), wherever every factor is kept (1), or never (-1); rowbytes: what the rows
// of one block of step-2 positions may take (0: the engine's choice; 1: one position a
// block). scalar: the kept factors computed one at a time instead of in vector lanes.
// lanes: the state overlaps with the step-1 states in vector lanes where they pay (0),
// wherever every factor is kept (1), or never (-1); tried before the rows.
struct fastrun {
  unsigned threads;
  std::int64_t budget;
  std::int64_t refusefrom;
  bool portable = false;
  int rows = 0;
  std::int64_t rowbytes = 0;
  bool scalar = false;
  int lanes = 0;
};
const fastrun fastruns[] = {
    {1, -1, 0},
    {2, -1, 0},
    {4, -1, 0},
    {0, -1, 0},  // 0 threads: one per hardware thread
    {1, 0, 0},
    {4, 0, 0},
    {0, 0, 0},
    {0, -1, 1},  // every thread refused: the calling thread alone
    {4, -1, 3},  // two of three refused
    {0, 0, 2},
    {4, -1, 0, true},
    {2, 0, 0, true},
    {1, -1, 0, false, 1, 0, false, -1},
    {2, -1, 0, false, 1, 0, false, -1},
    {4, -1, 0, false, 1, 0, false, -1},
    {0, -1, 0, false, 1, 0, false, -1},
    {0, -1, 1, false, 1, 0, false, -1},
    {4, -1, 3, false, 1, 0, false, -1},
    {4, -1, 0, true, 1, 0, false, -1},
    {1, -1, 0, false, -1, 0, false, -1},
    {0, -1, 0, false, -1, 0, false, -1},
    {4, -1, 0, false, 1, 1, false, -1},
    {0, -1, 2, false, 1, 1, false, -1},
    {2, -1, 0, false, 1, 4000, false, -1},
    {0, -1, 0, true, 1, 20000, false, -1},
    {1, -1, 0, false, 0, 0, true},
    {4, -1, 0, false, 0, 0, true},
    {0, -1, 2, false, 1, 0, true, -1},
    {1, -1, 0, false, 0, 0, false, 1},
    {2, -1, 0, false, 0, 0, false, 1},
    {4, -1, 0, false, 0, 0, false, 1},
    {0, -1, 0, false, 0, 0, false, 1},
    {0, -1, 1, false, 0, 0, false, 1},
    {4, -1, 3, false, 0, 0, false, 1},
    {4, -1, 0, true, 0, 0, false, 1},
    {0, -1, 0, false, 0, 0, true, 1},
    {0, 0, 0, false, 0, 0, false, 1},  // no factor kept: no lanes
};

TEST(fastengine, outputsidenticaltoplainengineforeverythreadcount) {
  struct enginecase {
    const char* name;
    const char* settings;
  };
  const enginecase cases[] = {
      {"example with sign flip and repair",
       "nbf=14 nmo=14 nlo=3 nhi=10 nela=3 nelb=3 nstate=3 ndet=24 flipstate=2 repairstate=3"},
      {"screening and repair of the first state",
       "nbf=20 nmo=18 nlo=4 nhi=16 nela=5 nelb=4 nstate=4 ndet=60 tiny=12 flipstate=2 "
       "repairstate=1 seed=3"},
      {"orbitals above nmo",
       "nbf=9 nmo=7 nlo=2 nhi=9 nela=3 nelb=3 nstate=3 ndet=20 repairstate=2 seed=5"},
      {"no beta electrons, no repair",
       "nbf=12 nmo=12 nlo=1 nhi=10 nela=4 nelb=0 nstate=3 ndet=30 flipstate=3 seed=9"},
      {"larger",
       "nbf=30 nmo=30 nlo=6 nhi=25 nela=6 nelb=6 nstate=5 ndet=150 tiny=20 flipstate=3 "
       "repairstate=5 seed=11"},
      // Every determinant its own alpha string: no factor serves two determinant pairs.
      {"distinct strings",
       "nbf=30 nmo=30 nlo=5 nhi=22 nela=5 nelb=4 nstate=6 ndet=90 tiny=60 flipstate=4 "
       "repairstate=2 seed=13 distinct=1"},
      {"distinct strings, little screening",
       "nbf=24 nmo=22 nlo=3 nhi=18 nela=4 nelb=4 nstate=5 ndet=70 tiny=4 flipstate=1 repairstate=5 "
       "seed=17 distinct=1"},
      // Step-1 states in two groups of lanes, each over one list of determinants but for
      // the principal one of each state.
      {"ten states",
       "nbf=16 nmo=16 nlo=3 nhi=12 nela=3 nelb=3 nstate=10 ndet=40 tiny=6 flipstate=4 "
       "repairstate=7 seed=21"},
      {"distinct strings, no core",
       "nbf=20 nmo=20 nlo=1 nhi=16 nela=5 nelb=3 nstate=4 ndet=60 tiny=30 repairstate=3 seed=19 "
       "distinct=1"},
  };
  for (const auto& c : cases) {
    stepgen::settings s;
    std::istringstream in(c.settings);
    for (std::string w; in >> w;) ASSERT_TRUE(stepgen::setfield(s, w)) << c.name << ": " << w;
    char name[] = "/tmp/zorvane_steps_XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(name);
    stepgen::write_step_files(dir.string(), s);
    const auto plain = run(dir, engine::plain, 1);
    ASSERT_TRUE(plain.count("stdout") && plain.count("fomo_sten.dat") &&
                plain.count("d_spqmat.dbg"))
        << c.name;
    for (const fastrun& r : fastruns) {
      testhooks::refusethreadsfrom(r.refusefrom);
      testhooks::portablescans(r.portable);
      testhooks::sharedrows(r.rows, r.rowbytes);
      testhooks::scalarfactors(r.scalar);
      testhooks::lanesums(r.lanes);
      const auto fast = run(dir, engine::fast, r.threads, r.budget);
      const std::int64_t refused = testhooks::refusedthreads();
      testhooks::refusethreadsfrom(0);
      testhooks::portablescans(false);
      testhooks::sharedrows(0);
      testhooks::scalarfactors(false);
      testhooks::lanesums(0);
      const std::string how =
          std::string(c.name) + ", " + std::to_string(r.threads) + " threads, budget " +
          std::to_string(r.budget) + ", refused from " + std::to_string(r.refusefrom) +
          (r.portable ? ", portable scans" : "") + ", rows " + std::to_string(r.rows) + " of " +
          std::to_string(r.rowbytes) + " bytes a block" + (r.scalar ? ", scalar factors" : "") +
          ", lanes " + std::to_string(r.lanes);
      if (r.refusefrom > 0) {
        EXPECT_GT(refused, 0) << how << ": no thread refused";
      }
      EXPECT_EQ(fast.size(), plain.size()) << how;
      for (const auto& [file, bytes] : plain) {
        auto it = fast.find(file);
        ASSERT_NE(it, fast.end()) << how << ": " << file << " missing";
        EXPECT_TRUE(it->second == bytes) << how << ": " << file << " differs";
      }
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace zorvane
