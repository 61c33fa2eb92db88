// The fast engine against the plain one: every number and every output byte the same,
// whatever the thread count.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "overlap/zorvane_engine.h"
#include "overlap/zorvane_fastengine.h"
#include "overlap/zorvane_io.h"
#include "stepgen.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
const unsigned threadcounts[] = {1, 2, 4, 0};  // 0: one per hardware thread

// Bit for bit, except that all NaNs are one: the sign and payload of a NaN that an
// addition or product of two NaNs yields depend on operand order in the machine code,
// which the compiler is free to choose (the sanitizer build does), and no output or
// comparison of the program can tell them apart ("NaN" prints without sign).
bool samebits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Reproducible matrices.
using stepgen::rng;

// ---- determinants ----

struct rowscase {
  const char* name;
  std::int64_t n;
  std::vector<double> rows;  // row by row; empty: random
  std::uint64_t seed;
};

TEST(finddetrows, samebitsasfinddet) {
  const double tiny = 1.0e-300;
  const rowscase cases[] = {
      {"empty", 0, {}, 1},
      {"one element", 1, {-0.0}, 1},
      {"swap at first pivot", 2, {0.0, 1.0, 1.0, 0.0}, 1},
      {"negative zero pivot", 2, {-0.0, 1.0, 2.0, 3.0}, 1},
      {"zero column", 3, {0.0, 1.0, 2.0, 0.0, 3.0, 4.0, 0.0, 5.0, 7.0}, 1},
      {"swap at second pivot", 3, {1.0, 2.0, 3.0, 2.0, 4.0, 7.0, 1.0, 3.0, 5.0}, 1},
      {"zero below a later pivot", 3, {1.0, 2.0, 3.0, 2.0, 4.0, 7.0, 3.0, 6.0, 5.0}, 1},
      {"tiny pivot", 2, {tiny, 1.0, 1.0, 2.0}, 1},
      {"NaN pivot", 2, {nan, 1.0, 1.0, 1.0}, 1},
      {"NaN below a zero pivot", 2, {0.0, 1.0, nan, 2.0}, 1},
      {"infinite element", 3, {1.0, INFINITY, 0.5, 0.25, 1.0, 2.0, 3.0, 1.0, 1.0}, 1},
      {"random 5", 5, {}, 11},
      {"random 20", 20, {}, 12},
      {"random 27", 27, {}, 13},
      {"random 40", 40, {}, 14},
  };
  for (const auto& c : cases) {
    std::vector<double> rows = c.rows;
    if (rows.empty()) {
      rng r{c.seed};
      rows.resize(static_cast<std::size_t>(c.n * c.n));
      for (double& v : rows) v = r.symmetric();
    }
    std::vector<double> columns(rows.size());
    for (std::int64_t i = 0; i < c.n; ++i)
      for (std::int64_t k = 0; k < c.n; ++k)
        columns[static_cast<std::size_t>(k * c.n + i)] =
            rows[static_cast<std::size_t>(i * c.n + k)];
    const double plain = finddet(columns.data(), c.n, std::max<std::int64_t>(c.n, 1));
    const double fast = finddetrows(rows.data(), c.n);
    EXPECT_TRUE(samebits(plain, fast)) << c.name << ": plain " << plain << ", fast " << fast;
  }
}

// ---- MO overlap matrix ----

struct spqcase {
  const char* name;
  int nmo, nbf;
};

TEST(fastfillspq, samebitsasfillspq) {
  // Sizes off the tile edges and with no basis functions.
  const spqcase cases[] = {{"one MO", 1, 1},   {"odd rows", 3, 5},     {"tile plus one", 9, 11},
                           {"no basis", 4, 0}, {"more basis", 17, 23}, {"square", 24, 24}};
  for (const auto& c : cases) {
    rng r{static_cast<std::uint64_t>(c.nmo * 100 + c.nbf)};
    matrix cmo1(c.nmo, c.nbf), cmo2(c.nmo, c.nbf), ao(2 * c.nbf, 2 * c.nbf);
    for (int p = 1; p <= c.nmo; ++p)
      for (int a = 1; a <= c.nbf; ++a) {
        cmo1(p, a) = r.symmetric();
        cmo2(p, a) = r.symmetric();
      }
    for (int i = 1; i <= 2 * c.nbf; ++i)
      for (int k = 1; k <= i; ++k) ao(i, k) = r.symmetric();
    matrix plain(c.nmo, c.nmo);
    fillspq(c.nmo, c.nbf, cmo1, cmo2, ao, plain);
    for (unsigned threads : threadcounts) {
      matrix fast(c.nmo, c.nmo);
      fastfillspq(c.nmo, c.nbf, cmo1, cmo2, ao, fast, threads);
      for (int p = 1; p <= c.nmo; ++p)
        for (int q = 1; q <= c.nmo; ++q)
          ASSERT_TRUE(samebits(plain(p, q), fast(p, q)))
              << c.name << ", " << threads << " threads: spq(" << p << ", " << q << ")";
    }
  }
}

// ---- whole runs on generated step files ----

// Generates the step files of a case into a fresh directory.
fs::path generate(const std::string& name, const std::vector<std::string>& settings,
                  int statecount) {
  // One directory per process: runs of the suite from other build trees share TempDir.
  const fs::path dir =
      fs::path(testing::TempDir()) / ("zorvane_fast_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir / "in");
  stepgen::settings s;
  for (const auto& a : settings)
    if (!stepgen::setfield(s, a)) ADD_FAILURE() << name << ": bad setting " << a;
  try {
    stepgen::write_step_files((dir / "in").string(), s);
  } catch (...) {
    fs::remove_all(dir);
    throw;
  }
  if (statecount > 0) std::ofstream(dir / "in" / "str.state.tmp") << "  " << statecount << "\n";
  return dir;
}

struct cwd {
  fs::path old = fs::current_path();
  explicit cwd(const fs::path& p) { fs::current_path(p); }
  ~cwd() { fs::current_path(old); }
};

// The model of a generated case, read as zorvane reads it, with spq filled.
model readcase(const fs::path& dir) {
  model m;
  cwd in(dir / "in");
  read_step_files(m);
  read_state_count(m);
  m.spq = matrix(std::max(m.nmo, m.nhi), std::max(m.nmo, m.nhi));
  fillspq(m.nmo, m.nbf, m.cmo1, m.cmo2, m.aoovl, m.spq);
  return m;
}

// Every file a run leaves in its directory, and its standard output and exit status.
std::map<std::string, std::string> runengine(const fs::path& dir, const std::string& engine,
                                             unsigned threads) {
  const fs::path run = dir / (engine + std::to_string(threads));
  fs::remove_all(run);
  fs::copy(dir / "in", run);
  const std::string cmd = "cd '" + run.string() + "' && '" ZORVANE_ENGINES "' " + engine + " " +
                          std::to_string(threads) + " > ../" + run.filename().string() +
                          ".stdout 2>&1";
  const int status = std::system(cmd.c_str());
  std::map<std::string, std::string> files;
  files["exit status"] = std::to_string(status);
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  files["standard output"] = slurp(dir / (run.filename().string() + ".stdout"));
  for (const auto& e : fs::directory_iterator(run))
    files[e.path().filename().string()] = slurp(e.path());
  return files;
}

struct runcase {
  const char* name;
  std::vector<std::string> settings;
  int statecount;  // str.state.tmp, 0: none
  bool repairs;    // the sign repair runs and writes its reports
};

const runcase runcases[] = {
    {"flip and repair", {"nstate=3", "ndet=20", "flipstate=2", "repairstate=3"}, 0, true},
    {"screened, flip and repair",
     {"nbf=30", "nmo=28", "nlo=4", "nhi=18", "nela=5", "nelb=4", "nstate=5", "ndet=150", "tiny=40",
      "flipstate=1", "repairstate=4", "seed=7"},
     0,
     true},
    {"two flips, repair",
     {"nbf=20", "nmo=20", "nlo=2", "nhi=14", "nela=4", "nelb=6", "nstate=4", "ndet=60", "tiny=10",
      "flipstate=4", "repairstate=2", "seed=3"},
     0,
     true},
    {"no alpha electrons",
     {"nbf=10", "nmo=9", "nlo=1", "nhi=8", "nela=0", "nelb=3", "nstate=2", "ndet=12",
      "repairstate=2"},
     0,
     true},
    {"extra states without determinants",
     {"nstate=3", "ndet=25", "flipstate=1", "seed=5"},
     5,
     true},
    {"identical steps", {"nbf=16", "nmo=14", "nstate=3", "ndet=30", "identical=1"}, 0, false},
    // Strings differing in their last orbital only: one element left after the core.
    {"one active electron per spin",
     {"nbf=14", "nmo=14", "nlo=5", "nhi=12", "nela=1", "nelb=1", "nstate=3", "ndet=8",
      "repairstate=2"},
     0,
     true},
    {"no core orbitals",
     {"nbf=14", "nmo=12", "nlo=1", "nhi=11", "nela=4", "nelb=5", "nstate=3", "ndet=40",
      "flipstate=3", "tiny=6", "repairstate=2"},
     0,
     true},
};

TEST(fastengine, sameoutputfilesasplain) {
  for (const auto& c : runcases) {
    std::string tag = c.name;
    for (char& ch : tag)
      if (ch == ' ' || ch == ',') ch = '_';
    const fs::path dir = generate(tag, c.settings, c.statecount);
    const auto plain = runengine(dir, "plain", 1);
    EXPECT_EQ(plain.at("exit status"), "0") << c.name;
    EXPECT_EQ(plain.count("d_report.dbg") + plain.count("d_csfdiff.tmp"), c.repairs ? 2u : 0u)
        << c.name;
    for (unsigned threads : threadcounts) {
      const auto fast = runengine(dir, "fast", threads);
      for (const auto& [file, bytes] : plain) {
        const auto it = fast.find(file);
        ASSERT_NE(it, fast.end()) << c.name << ", " << threads << " threads: no " << file;
        EXPECT_TRUE(it->second == bytes)
            << c.name << ", " << threads << " threads: " << file << " differs";
      }
      EXPECT_EQ(fast.size(), plain.size()) << c.name << ", " << threads << " threads: other files";
    }
    fs::remove_all(dir);
  }
}

// ---- the engines on a model ----

struct modelcase {
  const char* name;
  std::vector<std::string> settings;
  void (*change)(model&);  // applied after reading
  int flipped;             // step-2 state the phase alignment negates (0: none)
};

const modelcase modelcases[] = {
    {"more step-2 states than step-1 ones",
     {"nstate=4", "ndet=40", "flipstate=4", "tiny=8"},
     [](model& m) { m.nst1 = 3; },
     0},
    {"more step-1 states than step-2 ones",
     {"nstate=4", "ndet=40", "flipstate=2", "tiny=8"},
     [](model& m) { m.nst2 = 2; },
     2},
    {"NaN coefficient is never screened",
     {"nstate=3", "ndet=30", "tiny=10", "flipstate=2"},
     [](model& m) {
       m.ci2(3, 30) = nan;
       m.ci1(1, 29) = nan;
     },
     2},
    {"infinite coefficient against a zero one",
     {"nstate=3", "ndet=30", "tiny=10"},
     [](model& m) {
       m.ci1(3, 1) = INFINITY;
       m.ci2(1, 2) = 0.0;
     },
     0},
    // Far apart geometries: large overlaps between different MOs, so that any change in
    // the rounding of a factor shows.
    {"large displacement",
     {"nbf=24", "nmo=20", "nlo=4", "nhi=16", "nela=5", "nelb=4", "nstate=4", "ndet=60",
      "displacement=0.8", "tiny=8", "seed=9"},
     [](model&) {},
     0},
    // A zero pivot among the core orbitals swaps rows: no shared elimination steps.
    {"zero overlap of the first core orbitals",
     {"nstate=3", "ndet=30", "nlo=4", "flipstate=2"},
     [](model& m) { m.spq(1, 1) = 0.0; },
     0},
    {"zero pivot at the second core orbital",
     {"nstate=3", "ndet=30", "nlo=4"},
     [](model& m) { m.spq(2, 2) = (m.spq(2, 1) / m.spq(1, 1)) * m.spq(1, 2); },
     0},
    {"step-1 states without determinants",
     {"nstate=3", "ndet=20", "flipstate=2"},
     [](model& m) {
       m.setstates(5);
       m.nst1 = 5;
     },
     2},
    {"NaN overlap of two active orbitals",
     {"nstate=4", "ndet=40", "tiny=8", "flipstate=3"},
     [](model& m) { m.spq(6, 5) = nan; },
     0},
    // The first state holds fewer determinants: its lane holds none at the last positions.
    {"a step-1 state shorter than the others",
     {"nstate=5", "ndet=40", "tiny=8", "flipstate=2"},
     [](model& m) { m.ndet1(1) = 31; },
     2},
    {"nine states in two groups of lanes",
     {"nstate=9", "ndet=60", "tiny=10", "flipstate=5", "nhi=12"},
     [](model&) {},
     5},
    // Zero times infinity is not screened: a position whose lanes all hold zero (or -0.0)
    // is summed, as its group's largest coefficient is zero.
    {"infinite step-2 coefficient against zero step-1 ones",
     {"nstate=5", "ndet=30", "tiny=10"},
     [](model& m) {
       m.ci2(2, 4) = INFINITY;
       for (std::int64_t k = 1; k <= m.nst1; ++k) m.ci1(k, 7) = 0.0;
       m.ci1(3, 7) = -0.0;
     },
     0},
    {"negative zero coefficients",
     {"nstate=2", "ndet=20", "flipstate=1"},
     [](model& m) {
       for (int J = 1; J <= 20; ++J) m.ci2(2, J) = -0.0;
     },
     1},
};

// sovl, sovl2, ci2 and ci2rep of the fast engine, bit for bit those of the plain one.
void expectsameresults(const model& fast, const model& plain, const std::string& where) {
  ASSERT_EQ(fast.sovl.rows(), plain.sovl.rows()) << where;
  ASSERT_EQ(fast.sovl.cols(), plain.sovl.cols()) << where;
  for (std::int64_t k = 1; k <= plain.sovl.rows(); ++k)
    for (std::int64_t i = 1; i <= plain.sovl.cols(); ++i) {
      EXPECT_TRUE(samebits(fast.sovl(k, i), plain.sovl(k, i)))
          << where << ": sovl(" << k << ", " << i << ")";
      EXPECT_TRUE(samebits(fast.sovl2(k, i), plain.sovl2(k, i)))
          << where << ": sovl2(" << k << ", " << i << ")";
    }
  for (std::int64_t i = 1; i <= plain.nst2; ++i)
    for (std::int64_t J = 1; J <= plain.ndet2(i); ++J) {
      EXPECT_TRUE(samebits(fast.ci2(i, J), plain.ci2(i, J)))
          << where << ": ci2(" << i << ", " << J << ")";
      EXPECT_TRUE(samebits(fast.ci2rep(i, J), plain.ci2rep(i, J)))
          << where << ": ci2rep(" << i << ", " << J << ")";
    }
}

// An engine's two calls on m: sovl with the phase alignment, then sovl2 with every second
// coefficient of the first step-2 state negated.
void twocalls(model& m, const coupsroutine& calc) {
  calc(m.ci2, m.sovl);
  m.ci2rep = m.ci2;
  for (std::int64_t J = 1; J <= m.ndet2(1); J += 2) m.ci2rep(1, J) = -m.ci2rep(1, J);
  calc(m.ci2rep, m.sovl2);
}

// sovl, the phase-aligned coefficients, and a second call with changed signs, as the
// sign repair makes it: unchanged, partly and wholly negated states.
TEST(fastengine, samematricesandcoefficientsasplain) {
  int onespinkept = 0;
  for (const auto& c : modelcases) {
    std::string tag = c.name;
    for (char& ch : tag)
      if (ch == ' ' || ch == '-') ch = '_';
    const model base = [&] {
      const fs::path dir = generate(tag, c.settings, 0);
      model m = readcase(dir);
      fs::remove_all(dir);
      c.change(m);
      return m;
    }();
    // Some determinants of state 1 and the whole of the last state change sign.
    auto resigned = [](citable c2, const model& m) {
      for (std::int64_t J = 1; J <= m.ndet2(1); J += 3) c2(1, J) = -c2(1, J);
      for (std::int64_t J = 1; J <= m.ndet2(m.nst2); ++J) c2(m.nst2, J) = -c2(m.nst2, J);
      return c2;
    };
    model plain = base;
    const coupsroutine plaincalc = plaincoups(plain);
    plaincalc(plain.ci2, plain.sovl);
    if (c.flipped > 0) {
      EXPECT_TRUE(samebits(plain.ci2(c.flipped, 1), -base.ci2(c.flipped, 1)))
          << c.name << ": no flip";
    }
    plain.ci2rep = resigned(plain.ci2, plain);
    plaincalc(plain.ci2rep, plain.sovl2);
    // Budgets: fitted to the input, none (every factor computed where it is needed), and
    // small ones, which keep the factors of one spin only in some cases.
    for (const auto& [threads, budget] : {std::pair<unsigned, std::int64_t>{1, -1},
                                          {2, -1},
                                          {4, -1},
                                          {0, -1},
                                          {1, 0},
                                          {0, 0},
                                          {0, 2000},
                                          {0, 6000},
                                          {1, 12000},
                                          {0, 30000}}) {
      // The step-1 states in lanes where they pay, wherever the factors are kept, never.
      for (int lanes : {0, 1, -1}) {
        testhooks::lanesums(lanes);
        model fast = base;
        fastengine engine(fast, threads, budget);
        const coupsroutine fastcalc = engine.routine();
        fastcalc(fast.ci2, fast.sovl);
        if (budget == 0) {
          EXPECT_FALSE(engine.keepsfactors(true) || engine.keepsfactors(false)) << c.name;
        }
        onespinkept += engine.keepsfactors(true) != engine.keepsfactors(false);
        fast.ci2rep = resigned(fast.ci2, fast);
        fastcalc(fast.ci2rep, fast.sovl2);
        testhooks::lanesums(0);
        const std::string where = std::string(c.name) + ", " + std::to_string(threads) +
                                  " threads, budget " + std::to_string(budget) + ", lanes " +
                                  std::to_string(lanes);
        expectsameresults(fast, plain, where);
      }
    }
  }
  EXPECT_GT(onespinkept, 0) << "no case kept the factors of one spin only";
}

// Step-1 states of up to 65536 determinants have their positions in lists of 16 bits;
// longer ones are summed without them. The states repeat their own determinants up to
// the count; the repeats hold zero coefficients but at scattered positions and the last
// ones, so that high positions are summed. The second state ends one short: its lane
// holds no determinant at the last position.
TEST(fastengine, positionsatthebitsofalistasplain) {
  for (const std::int64_t ndet : {std::int64_t{65536}, std::int64_t{65537}}) {
    const fs::path dir = generate("long" + std::to_string(ndet),
                                  {"nstate=4", "ndet=20", "tiny=6", "flipstate=2"}, 0);
    model base = readcase(dir);
    fs::remove_all(dir);
    const std::int64_t norb = base.alpha1.norb();
    for (std::int64_t k = 1; k <= base.nst1; ++k) {
      const std::int64_t have = base.ndet1(k), want = k == 2 ? ndet - 1 : ndet;
      for (std::int64_t x = have + 1; x <= want; ++x) {
        const std::int64_t from = (x - 1) % have + 1;
        for (occtable* t : {&base.alpha1, &base.beta1}) {
          std::int32_t* to = t->adddet(k);
          const std::int32_t* src = t->det(k, from);
          std::copy(src, src + norb, to);
        }
        base.ci1.add(k) = x % 4099 == 0 || x > want - 3 ? 0.5 * base.ci1(k, from) : 0.0;
      }
      base.ndet1(k) = static_cast<std::int32_t>(want);
    }
    model plain = base;
    twocalls(plain, plaincoups(plain));
    for (int lanes : {1, -1})
      for (bool portable : {false, true})
        for (unsigned threads : {1u, 4u}) {
          testhooks::lanesums(lanes);
          testhooks::portablescans(portable);
          model fast = base;
          fastengine engine(fast, threads, -1);
          twocalls(fast, engine.routine());
          testhooks::lanesums(0);
          testhooks::portablescans(false);
          expectsameresults(fast, plain,
                            std::to_string(ndet) + " determinants, lanes " + std::to_string(lanes) +
                                (portable ? ", portable" : "") + ", " + std::to_string(threads) +
                                " threads");
        }
  }
}

// Random small generator settings: seeds, no, one or a few electrons of either spin,
// core orbitals or none, screened pairs, distinct strings, flipped, repaired and
// identical steps. Settings the generator cannot meet are skipped; every case met gives
// the plain engine's matrices and coefficients, and for some the same output files.
TEST(fastengine, randomsettingsasplain) {
  rng pick{20261231};
  auto below = [&pick](int n) { return int((pick.symmetric() + 1.0) * 0.5 * n) % n; };
  int met = 0, runs = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const int nela = below(4), nelb = below(4), nlo = 1 + below(4);
    const int nhi = nlo - 1 + std::max({nela, nelb, 1}) + 1 + below(4);
    const int nmo = nhi + below(3), nbf = nmo + below(3);
    auto choose = [](int n, int k) {
      long long c = 1;
      for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
      return int(c);
    };
    const int distinct = below(2), m = nhi - nlo + 1;
    const int strings = choose(m, nela), room = distinct
                                                    ? std::max(1, strings / 2)
                                                    : std::max(1, strings * choose(m, nelb) / 2);
    const int nstate = std::min(1 + below(4), room);
    const int ndet = std::min(nstate + below(20), distinct ? room / nstate : room);
    std::vector<std::string> settings = {"seed=" + std::to_string(100 + trial),
                                         "nbf=" + std::to_string(nbf),
                                         "nmo=" + std::to_string(nmo),
                                         "nlo=" + std::to_string(nlo),
                                         "nhi=" + std::to_string(nhi),
                                         "nela=" + std::to_string(nela),
                                         "nelb=" + std::to_string(nelb),
                                         "nstate=" + std::to_string(nstate),
                                         "ndet=" + std::to_string(ndet),
                                         "tiny=" + std::to_string(below(3)),
                                         "flipstate=" + std::to_string(below(nstate + 1)),
                                         "repairstate=" + std::to_string(below(nstate + 1)),
                                         "distinct=" + std::to_string(distinct),
                                         "identical=" + std::to_string(below(5) == 0)};
    std::string where = "trial " + std::to_string(trial) + ":";
    for (const auto& a : settings) where += " " + a;
    model base;
    fs::path dir;
    try {
      dir = generate("random" + std::to_string(trial), settings, 0);
      base = readcase(dir);
    } catch (const std::exception&) {
      if (!dir.empty()) fs::remove_all(dir);  // read, not generated
      continue;                               // not met by the generator
    }
    ++met;
    model plain = base;
    twocalls(plain, plaincoups(plain));
    // The step-1 states in lanes where they pay (0) and wherever the factors are kept (1).
    struct enginerun {
      unsigned threads;
      std::int64_t budget;
      int lanes;
    };
    for (const auto& [threads, budget, lanes] : {enginerun{1, -1, 0},
                                                 {4, -1, 0},
                                                 {0, 0, 0},
                                                 {2, 500, 0},
                                                 {0, 3000, 0},
                                                 {1, -1, 1},
                                                 {4, -1, 1}}) {
      testhooks::lanesums(lanes);
      model fast = base;
      fastengine engine(fast, threads, budget);
      twocalls(fast, engine.routine());
      testhooks::lanesums(0);
      const std::string at = where + ", " + std::to_string(threads) + " threads, budget " +
                             std::to_string(budget) + ", lanes " + std::to_string(lanes);
      expectsameresults(fast, plain, at);
    }
    if (trial % 6 == 0) {  // whole runs, sign repair and its reports included
      ++runs;
      const auto plainrun = runengine(dir, "plain", 1);
      for (unsigned threads : {1u, 0u}) {
        const auto fastrun = runengine(dir, "fast", threads);
        EXPECT_TRUE(fastrun == plainrun)
            << where << ", " << threads << " threads: output files differ";
      }
    }
    fs::remove_all(dir);
  }
  EXPECT_GT(met, 40);
  EXPECT_GT(runs, 2);
}

}  // namespace
}  // namespace zorvane
