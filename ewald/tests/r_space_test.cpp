#include "ewald/r-space.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ewald/erfc-table.h"
#include "ewald/tests/erfc_capture.h"
#include "ewald/threads.h"

namespace {

using erfc_test::capture_stdout;
using erfc_test::expect_exit;
using ewald::el;
using ewald::vector;

using sum_fn = double (*)(vector*, const double*, const vector*, const double*);

struct variant {
  const char* name;
  sum_fn sum;
};
const variant library{"library erfc", ewald::Ewald_r_space};
const variant spline{"table", ewald::Ewald_r_space_spline};

// r and q run in parallel: charge q[i] sits at r[i]. Positions need not lie inside the box.
struct charges_in_box {
  double L[3];
  std::vector<vector> r;
  std::vector<double> q;
};

// The virial is a copy of el.virial, in the order xx, yy, zz, yz, zx, xy.
struct result {
  double E;
  std::vector<vector> f;
  double virial[6];
};

// Resets the whole of el, including ns and virial, so a test that presets either of them has to do
// so after this call.
void set_parameters(double cutoff, double alpha) {
  el = {};
  el.cutoff = cutoff;
  el.alpha = alpha;
}

// Forces and virial are zeroed here because the sums add to what they find. Cutoff and alpha are
// taken from el as they stand, so set_parameters must come first; for the table variant,
// build_table as well.
result run(const variant& v, const charges_in_box& s) {
  result out{};
  out.f.assign(s.r.size(), vector{0, 0, 0});
  std::memset(el.virial, 0, sizeof el.virial);
  el.ns = (int)s.r.size();
  out.E = v.sum(out.f.data(), s.L, s.r.data(), s.q.data());
  std::memcpy(out.virial, el.virial, sizeof el.virial);
  return out;
}

// The driver's table for these parameters: both shifts at the cutoff, range = cutoff.
std::string build_table(int grid, double cutoff, double alpha) {
  // Returns the text printed by the build, from which reported_abs_err reads the accuracy. The
  // lasting effect is the replaced global table.
  return capture_stdout([&] { ewald::initerfc(grid, 3, 0.5, cutoff, cutoff, alpha, 1.0); });
}

// Neutral random charges no closer than min_dist (minimum image) and with no pair
// within margin of the cutoff, so that small displacements move no pair across it.
charges_in_box random_charges(int n, double Lx, double Ly, double Lz, double min_dist,
                              double cutoff, double margin, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  charges_in_box s{{Lx, Ly, Lz}, {}, {}};
  // Nearest image by rounding, for example d = 7 with L = 12 gives 7 - 12 = -5. Positions are
  // drawn inside the box, so a difference is never moved by more than one side.
  auto image = [](double d, double L) { return d - L * std::round(d / L); };
  // Rejection sampling: a candidate that breaks a rule against an accepted site is dropped and a
  // new one drawn. There is no limit on attempts, so an n or min_dist too large for the box would
  // loop forever.
  while ((int)s.r.size() < n) {
    vector p{u(gen) * Lx, u(gen) * Ly, u(gen) * Lz};
    bool ok = true;
    for (const vector& o : s.r) {
      double dx = image(p.x - o.x, Lx), dy = image(p.y - o.y, Ly), dz = image(p.z - o.z, Lz);
      double d = std::sqrt(dx * dx + dy * dy + dz * dz);
      // With margin 0 the second condition is never true, and pairs may lie arbitrarily near the
      // cutoff.
      if (d < min_dist || std::fabs(d - cutoff) < margin) ok = false;
    }
    if (ok) s.r.push_back(p);
  }
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    // Signs alternate and magnitudes lie between 0.5 and 1.5, which leaves a net charge for the
    // loop below to remove.
    s.q.push_back((i % 2 ? -1 : 1) * (0.5 + u(gen)));
    sum += s.q.back();
  }
  // Subtracting the mean makes the total zero up to rounding: 1.0 and -0.6 sum to 0.4, so each
  // loses 0.2 and they become 0.8 and -0.8.
  for (double& q : s.q) q -= sum / n;
  return s;
}

// Returns a reference, so tests can displace a site along an axis chosen by a loop. Any axis other
// than 0 or 1 means z.
double& coordinate(vector& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }
double component(const vector& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

TEST(RSpaceDeathTest, CutoffAboveHalfASideStops) {
  struct row {
    const char* name;
    double L[3], cutoff;
    std::string out;
  } rows[] = {
      {"x", {10, 12, 14}, 5.0001, "cutoff=5.0001>Lx/2=5\n"},
      {"y", {12, 10, 14}, 5.5, "cutoff=5.5>Ly/2=5\n"},
      {"z", {12, 14, 10}, 5.5, "cutoff=5.5>Lz/2=5\n"},
      {"first failing axis", {10, 9, 8}, 6, "cutoff=6>Lx/2=5\n"},
  };
  build_table(10, 6, 0.7);
  for (const variant& v : {library, spline})
    for (const row& c : rows) {
      charges_in_box s{{c.L[0], c.L[1], c.L[2]}, {{0, 0, 0}, {1, 0, 0}}, {1, -1}};
      set_parameters(c.cutoff, 0.7);
      erfc_test::ended e = expect_exit([&] { run(v, s); }, 1);
      EXPECT_EQ(e.out, c.out) << v.name << ", " << c.name;
      EXPECT_EQ(e.err, "") << v.name << ", " << c.name;
    }
}

TEST(RSpace, CutoffCheckBeforeAnyPair) {
  struct row {
    const char* name;
    double cutoff;
    bool stops;
  } rows[] = {
      {"half the side", 5, false},
      {"within the tolerance", 5.00004, false},
      {"beyond the tolerance", 5.00006, true},
  };
  for (const row& c : rows) {
    charges_in_box s{{10, 10, 10}, {{0, 0, 0}, {1, 0, 0}}, {1, -1}};
    set_parameters(c.cutoff, 0.7);
    vector f[2] = {{1, 2, 3}, {4, 5, 6}};
    el.ns = 2;
    el.virial[0] = 7;
    bool stopped = false;
    ewald::testing::throwonstop(true);
    std::string out = capture_stdout([&] {
      try {
        ewald::Ewald_r_space(f, s.L, s.r.data(), s.q.data());
      } catch (const ewald::testing::stopped& e) {
        stopped = true;
        EXPECT_EQ(e.status, 1) << c.name;
      }
    });
    ewald::testing::throwonstop(false);
    EXPECT_EQ(stopped, c.stops) << c.name << ": " << out;
    if (c.stops) {
      EXPECT_EQ(f[0].x, 1) << c.name;
      EXPECT_EQ(f[1].z, 6) << c.name;
      EXPECT_EQ(el.virial[0], 7) << c.name;
    } else {
      EXPECT_NE(f[0].x, 1) << c.name;
    }
  }
}

// Two charges apart along one axis: which image counts, with the library functions.
TEST(RSpace, MinimumImageByOneSideAtMost) {
  const double alpha = 0.3, L = 10, q1 = 1.5, q2 = -0.5;
  struct row {
    const char* name;
    double cutoff, d;
    bool counted;
    int moved;  // sides added to the difference
  } rows[] = {
      {"inside", 5, 3, true, 0},
      {"beyond half a side", 5, 7, true, -1},
      {"beyond minus half a side", 5, -7, true, 1},
      {"exactly half a side is not moved", 5.00004, 5, true, 0},
      {"exactly minus half a side is not moved", 5.00004, -5, true, 0},
      {"one and a half sides: moved once only", 5, 16, false, -1},
      {"minus one and a half sides", 5, -16, false, 1},
      {"exactly at the cutoff is left out", 4, 4, false, 0},
      {"just inside the cutoff", 4, 4 - 1e-9, true, 0},
  };
  for (int axis = 0; axis < 3; ++axis)
    for (const row& c : rows) {
      std::string name = std::string(c.name) + ", axis " + "xyz"[axis];
      charges_in_box s{{L, L, L}, {{1, 2, 3}, {1, 2, 3}}, {q1, q2}};
      coordinate(s.r[1], axis) += c.d;
      double image = component(s.r[1], axis) - component(s.r[0], axis) + c.moved * L;
      ASSERT_NEAR(image, c.d + c.moved * L, 1e-12) << name;
      set_parameters(c.cutoff, alpha);
      result got = run(library, s);
      double r = std::fabs(image), ar = alpha * r;
      double E = c.counted ? q1 * q2 * std::erfc(ar) / r : 0;
      double g = c.counted
                     ? q1 * q2 * (2 * ar / std::sqrt(M_PI) * std::exp(-ar * ar) + std::erfc(ar)) /
                           (r * r * r)
                     : 0;
      EXPECT_NEAR(got.E, E, 1e-14) << name;
      for (int a = 0; a < 3; ++a) {
        double F = a == axis ? g * image : 0;
        EXPECT_NEAR(component(got.f[1], a), F, 1e-14) << name;
        EXPECT_NEAR(component(got.f[0], a), -F, 1e-14) << name;
        EXPECT_NEAR(got.virial[a], a == axis ? image * F : 0, 1e-14) << name;
      }
    }
}

TEST(RSpace, VirialComponents) {
  charges_in_box s{{10, 11, 12}, {{1, 1, 1}, {2, 3.5, -0.5}}, {1, -2}};
  set_parameters(4.5, 0.4);
  build_table(200, 4.5, 0.4);
  for (const variant& v : {library, spline}) {
    result got = run(v, s);
    double d[3] = {1, 2.5, -1.5};
    double g = got.f[1].x / d[0];  // the force on the second charge is g·d
    // xx yy zz yz zx xy
    int a[6] = {0, 1, 2, 2, 0, 1}, b[6] = {0, 1, 2, 1, 2, 0};
    for (int k = 0; k < 6; ++k)
      EXPECT_NEAR(got.virial[k], d[a[k]] * d[b[k]] * g, 1e-15) << v.name << " " << k;
    EXPECT_NEAR(got.f[1].y, g * d[1], 1e-15) << v.name;
    EXPECT_NEAR(got.f[1].z, g * d[2], 1e-15) << v.name;
  }
}

// Calls the sums directly rather than through run, because run would clear the preset force and
// virial that must survive unchanged.
TEST(RSpace, NoPairs) {
  build_table(10, 4, 0.7);
  for (const variant& v : {library, spline})
    for (int ns : {0, 1}) {
      set_parameters(4, 0.7);
      el.ns = ns;
      el.virial[2] = -3;
      vector f[1] = {{1, 2, 3}};
      vector r[1] = {{0.5, 0.5, 0.5}};
      double q[1] = {1};
      double L[3] = {10, 10, 10};
      EXPECT_EQ(v.sum(f, L, r, q), 0) << v.name << " ns=" << ns;
      EXPECT_EQ(f[0].x, 1) << v.name;
      EXPECT_EQ(f[0].z, 3) << v.name;
      EXPECT_EQ(el.virial[2], -3) << v.name;
      EXPECT_EQ(el.virial[0], 0) << v.name;
    }
}

TEST(RSpace, ZeroChargesContributeNothing) {
  charges_in_box s = random_charges(12, 11, 12, 13, 0.8, 5, 0, 7);
  // Zero charges are inserted among the others rather than appended, which shifts the indices of
  // later sites but keeps the relative order of the charged ones. That order matters: the
  // comparisons below are exact, and adding the same terms in another order could round
  // differently.
  charges_in_box with_zeros{{11, 12, 13}, {}, {}};
  for (size_t i = 0; i < s.r.size(); ++i) {
    with_zeros.r.push_back(s.r[i]);
    with_zeros.q.push_back(s.q[i]);
    if (i % 3 == 0) {
      with_zeros.r.push_back({s.r[i].x + 0.9, s.r[i].y, s.r[i].z});
      with_zeros.q.push_back(0);
    }
  }
  set_parameters(5, 0.6);
  build_table(20, 5, 0.6);
  for (const variant& v : {library, spline}) {
    result plain = run(v, s), padded = run(v, with_zeros);
    EXPECT_EQ(plain.E, padded.E) << v.name;
    for (int k = 0; k < 6; ++k) EXPECT_EQ(plain.virial[k], padded.virial[k]) << v.name << " " << k;
    // j counts charged sites and so follows plain, while i runs over the padded list; j must not
    // advance on a zero charge.
    size_t j = 0;
    for (size_t i = 0; i < with_zeros.r.size(); ++i) {
      if (with_zeros.q[i] == 0) {
        EXPECT_EQ(padded.f[i].x, 0) << v.name << " zero charge " << i;
        continue;
      }
      EXPECT_EQ(padded.f[i].x, plain.f[j].x) << v.name << " " << i;
      EXPECT_EQ(padded.f[i].y, plain.f[j].y) << v.name << " " << i;
      EXPECT_EQ(padded.f[i].z, plain.f[j].z) << v.name << " " << i;
      ++j;
    }
  }
}

// Sites on a lattice of spacing 1 in a box of side 10, some outside the box: many
// differences of exactly half a side, many pairs exactly at a cutoff of 5, 4 or 3. No
// two sites a whole side apart: they would coincide, and the energy would be infinite.
charges_in_box lattice_charges() {
  charges_in_box s{{10, 10, 10}, {}, {}};
  int n = 0;
  for (int x = -7; x <= 16; x += 3)
    for (int y = 0; y <= 8; y += 2)
      for (int z = 0; z <= 5; ++z) {
        s.r.push_back({(double)x, (double)y, (double)z});
        s.q.push_back(n % 3 == 0 ? 0.0 : n % 2 ? -1.0 : 1.5);
        ++n;
      }
  return s;
}

// Sites at whole coordinates from -L to 2L per axis: differences of exactly ±half a side
// and ±1.5 sides on every axis, differences beyond 1.5 sides, and, with a cutoff of
// half the smallest side, many pairs exactly at the cutoff. No two sites coincide under
// the one-side image rule (that would divide by 0).
charges_in_box edge_lattice_charges(double Lx, double Ly, double Lz, int n, unsigned seed) {
  charges_in_box s{{Lx, Ly, Lz}, {}, {}};
  std::mt19937 gen(seed);
  auto image = [&](double d, int a) {
    double h = 0.5 * s.L[a];
    return d < -h ? d + s.L[a] : d > h ? d - s.L[a] : d;
  };
  while ((int)s.r.size() < n) {
    vector p;
    for (int a = 0; a < 3; ++a) {
      int L = (int)s.L[a];
      coordinate(p, a) = std::uniform_int_distribution<int>(-L, 2 * L)(gen);
    }
    bool clear = true;
    for (const vector& o : s.r) {
      double rr = 0;
      for (int a = 0; a < 3; ++a) {
        double d = image(component(p, a) - component(o, a), a);
        rr += d * d;
      }
      clear = clear && rr > 0;
    }
    if (!clear) continue;
    s.r.push_back(p);
    int k = (int)s.q.size();
    s.q.push_back(k % 5 == 0 ? 0.0 : k % 2 ? -1.25 : 0.75);
  }
  return s;
}

// The boundary cases that the pairs of s meet with this cutoff, as the plain rule sees
// them. Image edges, per axis: a pair inside the cutoff with a raw difference of exactly
// +h, -h, +1.5 L or -1.5 L, and a pair beyond 1.5 sides whose nearest image would be
// inside. Pairs exactly at the cutoff, in each position the two-at-a-time loop can give
// them: first or second of a two-pair step, or the pair left alone at the end of a row.
struct edge_cases {
  bool image_edges[3][5] = {};
  bool at_cutoff[3] = {};
};

edge_cases edges_met(const charges_in_box& s, double cutoff) {
  edge_cases e;
  double rc2 = cutoff * cutoff;
  int ns = (int)s.r.size();
  for (int i = 0; i < ns; ++i)
    for (int j = i + 1; j < ns; ++j) {
      double raw[3], rr = 0, nearest = 0;
      for (int a = 0; a < 3; ++a) {
        double L = s.L[a], h = 0.5 * L, d = component(s.r[j], a) - component(s.r[i], a);
        raw[a] = d;
        double n = d - L * std::round(d / L);
        nearest += n * n;
        d = d < -h ? d + L : d > h ? d - L : d;
        rr += d * d;
      }
      for (int a = 0; a < 3; ++a) {
        double L = s.L[a], h = 0.5 * L, d = raw[a];
        bool(&seen)[5] = e.image_edges[a];
        seen[0] |= rr < rc2 && d == h;
        seen[1] |= rr < rc2 && d == -h;
        seen[2] |= rr < rc2 && d == 1.5 * L;
        seen[3] |= rr < rc2 && d == -1.5 * L;
        seen[4] |= std::fabs(d) > 1.5 * L && nearest < rc2;
      }
      if (rr == rc2) {
        int offset = j - (i + 1);
        e.at_cutoff[offset % 2 ? 1 : j + 1 < ns ? 0 : 2] = true;
      }
    }
  return e;
}

std::string missing_image_edges(const edge_cases& e) {
  std::string missing;
  const char* kinds[5] = {"+h", "-h", "+1.5L", "-1.5L", "beyond 1.5L"};
  for (int a = 0; a < 3; ++a)
    for (int k = 0; k < 5; ++k)
      if (!e.image_edges[a][k]) missing += std::string(" ") + "xyz"[a] + " " + kinds[k];
  return missing;
}

std::string missing_cutoff_pairs(const edge_cases& e) {
  std::string missing;
  const char* places[3] = {"first of two", "second of two", "last alone"};
  for (int p = 0; p < 3; ++p)
    if (!e.at_cutoff[p]) missing += std::string(" ") + places[p];
  return missing;
}

// Energy, virial and forces of a fast sum, bit for bit those of the plain one.
void expect_same_bits(const result& got, const result& want, const std::string& name) {
  EXPECT_EQ(std::memcmp(&got.E, &want.E, sizeof(double)), 0) << name;
  EXPECT_EQ(std::memcmp(got.virial, want.virial, sizeof got.virial), 0) << name;
  ASSERT_EQ(got.f.size(), want.f.size()) << name;
  EXPECT_EQ(std::memcmp(got.f.data(), want.f.data(), got.f.size() * sizeof(vector)), 0) << name;
}

TEST(RSpace, FastSumsOnAnyThreadsMatchThePlainSumBitForBit) {
  // A cutoff a hair above half the side (within the check's tolerance) is the only way
  // a difference of half a side can count; a cube makes that so on every axis.
  const double edge_cutoff = 3.00002;
  const charges_in_box cube_even = edge_lattice_charges(6, 6, 6, 300, 21);
  const charges_in_box cube_odd = edge_lattice_charges(6, 6, 6, 301, 22);
  // unequal sides with that cutoff: a difference of half the larger side x or y, brought
  // to the image, lies exactly at half the smallest; an axis given another's half side
  // shows there
  const charges_in_box box_edges = edge_lattice_charges(10, 8, 6, 300, 25);
  charges_in_box box_even = edge_lattice_charges(10, 8, 6, 240, 23);
  charges_in_box box_odd = edge_lattice_charges(10, 8, 6, 241, 24);
  for (const charges_in_box* e : {&cube_even, &cube_odd})
    ASSERT_EQ(missing_image_edges(edges_met(*e, edge_cutoff)), "") << e->r.size() << " sites";
  // a random row end rarely meets the cutoff: put the last site there from the first
  // site whose row ends in a lone pair
  for (charges_in_box* e : {&box_even, &box_odd}) {
    int ns = (int)e->r.size();
    const vector& o = e->r[ns % 2];
    e->r.back() = {o.x + 1, o.y - 2, o.z + 2};
  }
  for (const charges_in_box* e : {&box_even, &box_odd})
    ASSERT_EQ(missing_cutoff_pairs(edges_met(*e, 3)), "") << e->r.size() << " sites";
  // Boxes of several cells per axis: sites at whole coordinates from -L to 2L (pairs
  // exactly at the cutoff, positions outside the box, differences beyond 1.5 sides),
  // a molten salt, a rock-salt crystal with one site per cell corner region.
  const charges_in_box cells_edges = edge_lattice_charges(24, 20, 18, 601, 26);
  ASSERT_EQ(missing_cutoff_pairs(edges_met(cells_edges, 6)).find("first"), std::string::npos);
  charges_in_box salt{{25, 25, 25}, {}, {}};
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j)
      for (int k = 0; k < 10; ++k) {
        salt.r.push_back({2.5 * i, 2.5 * j, 2.5 * k});
        salt.q.push_back((i + j + k) % 2 ? -1.0 : 1.0);
      }
  // a site not a number and one at infinity: no pair of theirs counts, and no cells
  charges_in_box lost = random_charges(301, 30, 31, 32, 0.5, 7, 0, 7);
  lost.r[17].y = NAN;
  lost.r[40].z = -INFINITY;
  struct row {
    const char* name;
    charges_in_box s;
    double cutoff, alpha;
    bool cells = false;  // the fast sums divide the box into cells
  } rows[] = {
      {"a site not a number, one at infinity", lost, 7, 0.4},
      {"cells: whole coordinates, at the cutoff, outside the box", cells_edges, 6, 0.5, true},
      {"cells: whole coordinates, cutoff 5", cells_edges, 5, 0.5, true},
      {"cells: molten salt, odd count", random_charges(701, 30, 33, 36, 0.8, 8, 0, 5), 8, 0.4,
       true},
      {"cells: crystal, pairs at the cutoff on cell edges", salt, 7.5, 0.4, true},
      {"cells along one axis only", random_charges(300, 40, 12, 13, 0.5, 6, 0, 6), 6, 0.5, true},
      {"dense", random_charges(200, 12, 12.5, 13, 0.5, 6, 0, 3), 6, 0.6},
      {"sparse, odd count", random_charges(301, 30, 31, 32, 0.5, 7, 0, 4), 7, 0.4, true},
      {"lattice at half sides and at the cutoff", lattice_charges(), 5, 0.5},
      {"lattice, cutoff 4", lattice_charges(), 4, 0.5},
      {"two sites", {{10, 10, 10}, {{0, 0, 0}, {1, 2, 2}}, {1, -1}}, 4, 0.7},
      {"three sites", {{10, 10, 10}, {{0, 0, 0}, {1, 2, 2}, {9, 9, 9}}, {1, -1, 0.5}}, 4, 0.7},
      {"infinite side",
       {{INFINITY, 10, 10}, {{0, 0, 0}, {1, 2, 2}, {-3, 9, 9}}, {1, -1, 0.5}},
       4,
       0.7},
      {"negative sides",
       {{-10, -10, -10}, {{0, 0, 0}, {1, 2, 2}, {-3, 9, 9}}, {1, -1, 0.5}},
       -20,
       0.1},
      {"image edges on every axis, even count", cube_even, edge_cutoff, 0.9},
      {"image edges on every axis, odd count", cube_odd, edge_cutoff, 0.9},
      {"image edges with unequal sides", box_edges, edge_cutoff, 0.9, true},
      {"pairs exactly at the cutoff, even count", box_even, 3, 0.9, true},
      {"pairs exactly at the cutoff, odd count", box_odd, 3, 0.9, true},
  };
  struct pair_of_sums {
    const char* name;
    sum_fn fast, plain;
    bool table;
  } sums[] = {
      {"library erfc", ewald::Ewald_r_space, ewald::testing::Ewald_r_space_plain, false},
      {"table", ewald::Ewald_r_space_spline, ewald::testing::Ewald_r_space_spline_plain, true},
  };
  // threads asked for (0: all), workers granted (-1: all), sites per round of tasks
  // (0: the default; small ones make many rounds)
  struct threading {
    const char* name;
    int threads, granted;
    long long budget;
  } threadings[] = {
      {"1 thread", 1, -1, 0},
      {"2 threads", 2, -1, 0},
      {"4 threads", 4, -1, 0},
      {"all threads", 0, -1, 0},
      {"4 threads, short rounds", 4, -1, 3000},
      {"4 asked, 1 granted, rounds of a site", 4, 1, 1},
      {"all asked, none granted", 0, 0, 0},
  };
  auto evaluate = [](const row& c, sum_fn fn, result& got) {
    set_parameters(c.cutoff, c.alpha);
    el.ns = (int)c.s.r.size();
    got.f.assign(c.s.r.size(), vector{0.25, -0.5, 1});
    for (int a = 0; a < 6; ++a) el.virial[a] = a - 2.5;
    got.E = fn(got.f.data(), c.s.L, c.s.r.data(), c.s.q.data());
    std::memcpy(got.virial, el.virial, sizeof el.virial);
  };
  for (const row& c : rows)
    for (const pair_of_sums& v : sums) {
      if (v.table) build_table(50, std::fabs(c.cutoff), c.alpha);
      result want;
      evaluate(c, v.plain, want);
      EXPECT_NE(want.virial[0], -2.5) << c.name;     // some pair counted
      EXPECT_TRUE(std::isfinite(want.E)) << c.name;  // no coinciding sites
      for (const threading& t : threadings) {
        std::string name = std::string(c.name) + ", " + v.name + ", " + t.name;
        ewald::testing::setthreads(t.threads);
        ewald::testing::refusethreads(t.granted);
        ewald::testing::setroundbudget(t.budget);
        result got;
        evaluate(c, v.fast, got);
        EXPECT_EQ(ewald::testing::lastcells() > 1, c.cells) << name;
        expect_same_bits(got, want, name);
      }
      ewald::testing::setthreads(0);
      ewald::testing::refusethreads(-1);
      ewald::testing::setroundbudget(0);
    }
}

// Largest absolute errors of eru and erd that the table build reports.
void reported_abs_err(const std::string& out, double* eru, double* erd) {
  double u0, u1, d0, d1;
  size_t at = out.find("abs err:");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "abs err:  eru in (%le,%le)  erd in (%le,%le)", &u0, &u1,
                        &d0, &d1),
            4);
  *eru = std::fmax(-u0, u1);
  *erd = std::fmax(-d0, d1);
}

TEST(RSpace, ForcesAreMinusTheEnergyGradient) {
  struct row {
    const char* name;
    variant v;
    int grid;
    double tol;  // relative to the largest force
  } rows[] = {
      {"library erfc", library, 0, 1e-8},
      // the force factor is fitted apart from the energy; at grid 100 they agree to
      // about 1e-4 of the largest force
      {"table", spline, 100, 3e-4},
  };
  const double cutoff = 6, alpha = 0.5, step = 1e-5;
  charges_in_box s = random_charges(24, 12, 13, 14, 0.8, cutoff, 1e-3, 11);
  for (const row& c : rows) {
    set_parameters(cutoff, alpha);
    if (c.grid) build_table(c.grid, cutoff, alpha);
    result at = run(c.v, s);
    double fmax = 0;
    for (const vector& f : at.f)
      fmax = std::fmax(fmax, std::fmax(std::fabs(f.x), std::fmax(std::fabs(f.y), std::fabs(f.z))));
    ASSERT_GT(fmax, 0.1) << c.name;
    for (size_t i = 0; i < s.r.size(); ++i)
      for (int axis = 0; axis < 3; ++axis) {
        charges_in_box plus = s, minus = s;
        coordinate(plus.r[i], axis) += step;
        coordinate(minus.r[i], axis) -= step;
        double dE = (run(c.v, plus).E - run(c.v, minus).E) / (2 * step);
        EXPECT_NEAR(component(at.f[i], axis), -dE, c.tol * fmax)
            << c.name << " site " << i << " axis " << axis;
      }
  }
}

// With alpha·cutoff large the shifts are far below the table's accuracy, so the table
// variant and the library variant differ by the fit error alone.
TEST(RSpace, TableAgreesWithLibraryWithinReportedAccuracy) {
  struct row {
    int grid;
    double cutoff, alpha;
  } rows[] = {{10, 6, 0.7}, {50, 6, 0.7}, {25, 7, 0.6}};
  charges_in_box s = random_charges(40, 14, 15, 16, 0.6, 7, 0, 5);
  for (const row& c : rows) {
    double eru_err = 0, erd_err = 0;
    reported_abs_err(build_table(c.grid, c.cutoff, c.alpha), &eru_err, &erd_err);
    ASSERT_LT(std::erfc(c.alpha * c.cutoff) / c.cutoff, 1e-3 * eru_err);
    // the reference of the build is itself a little off
    eru_err *= 1.1;
    erd_err *= 1.1;
    set_parameters(c.cutoff, c.alpha);
    result lib = run(library, s), tab = run(spline, s);
    // bounds: every pair inside the cutoff off by at most the reported error
    double bound_E = 0;
    std::vector<vector> bound_f(s.r.size(), vector{0, 0, 0});
    double bound_v[6] = {};
    for (size_t i = 0; i < s.r.size(); ++i)
      for (size_t j = i + 1; j < s.r.size(); ++j) {
        double d[3];
        for (int a = 0; a < 3; ++a) {
          d[a] = component(s.r[j], a) - component(s.r[i], a);
          d[a] -= s.L[a] * std::round(d[a] / s.L[a]);
        }
        double rr = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (rr >= c.cutoff * c.cutoff) continue;
        double qq = std::fabs(s.q[i] * s.q[j]);
        bound_E += qq * eru_err;
        for (int a = 0; a < 3; ++a) {
          coordinate(bound_f[i], a) += qq * erd_err * std::fabs(d[a]);
          coordinate(bound_f[j], a) += qq * erd_err * std::fabs(d[a]);
        }
        int va[6] = {0, 1, 2, 2, 0, 1}, vb[6] = {0, 1, 2, 1, 2, 0};
        for (int k = 0; k < 6; ++k) bound_v[k] += qq * erd_err * std::fabs(d[va[k]] * d[vb[k]]);
      }
    std::string name = "grid " + std::to_string(c.grid);
    EXPECT_NEAR(tab.E, lib.E, bound_E) << name;
    EXPECT_GT(std::fabs(tab.E - lib.E), 0) << name;
    for (size_t i = 0; i < s.r.size(); ++i)
      for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(component(tab.f[i], a), component(lib.f[i], a), component(bound_f[i], a))
            << name << " site " << i << " axis " << a;
    for (int k = 0; k < 6; ++k)
      EXPECT_NEAR(tab.virial[k], lib.virial[k], bound_v[k]) << name << " " << k;
  }
}

// The shifted table goes to 0 at the cutoff; the library functions do not.
TEST(RSpace, PairJustInsideTheCutoff) {
  // alpha*cutoff is just 1.5 here, so the shift is large enough to see: E_rc is about -0.0136.
  const double cutoff = 5, alpha = 0.3, q1 = 2, q2 = -1;
  build_table(100, cutoff, alpha);
  set_parameters(cutoff, alpha);
  double d = cutoff - 1e-9;
  charges_in_box s{{12, 12, 12}, {{1, 1, 1}, {1 + d, 1, 1}}, {q1, q2}};
  result lib = run(library, s), tab = run(spline, s);
  double E_rc = q1 * q2 * std::erfc(alpha * cutoff) / cutoff;
  EXPECT_NEAR(lib.E, E_rc, 1e-8 * std::fabs(E_rc));
  EXPECT_NEAR(tab.E, 0, 1e-7 * std::fabs(E_rc));
  EXPECT_GT(std::fabs(lib.f[1].x), 1e-4);
  EXPECT_NEAR(tab.f[1].x, 0, 1e-8 * std::fabs(lib.f[1].x));
}

// A pair with idxfac·r² one past the last entry while r² is below cutoff²: search for
// parameters and a pair difference (dx, dy) where the two roundings part.
struct overrunning_pair {
  int grid;
  double alpha, cutoff, dx, dy;
};

// The table has t = (long)(x*G) + 1 entries with x = (c*alpha)², while a lookup truncates
// (alpha*alpha*G)*r². If x*G rounds to just under 12, t is 12 and the last index 11, yet the other
// product may round to 12 even for r² below c². The search looks for such a case.
bool find_overrunning_pair(overrunning_pair* p) {
  for (int G = 1; G <= 100; ++G)
    for (int ia = 20; ia <= 200; ++ia)
      for (int ic = 10; ic <= 200; ++ic) {
        double alpha = ia / 100.0, c = ic / 10.0, x = (c * alpha) * (c * alpha);
        if (x < 1.1 || x > 700) continue;
        long t = (long)(x * G) + 1;
        // The largest double below the squared cutoff, hence the highest r² that still counts as
        // inside.
        double below = std::nextafter(c * c, 0.0);
        if ((long)((alpha * alpha * G) * below) < t) continue;
        double dx = std::nextafter(c, 0.0), dy0 = std::sqrt(below - dx * dx);
        // The squares must round to exactly this r². dx alone takes up nearly all of it, and dy is
        // varied by up to 5 percent in steps of 0.1 percent until the rounded sum hits the value.
        for (int k = -50; k <= 50; ++k) {
          double dy = dy0 * (1 + k * 1e-3);
          if (dx * dx + dy * dy + 0.0 * 0.0 == below) {
            *p = {G, alpha, c, dx, dy};
            return true;
          }
        }
      }
  return false;
}

TEST(RSpace, PairIndexPastTheLastEntryUsesTheLastEntry) {
  overrunning_pair p;
  ASSERT_TRUE(find_overrunning_pair(&p));
  build_table(p.grid, p.cutoff, p.alpha);
  // Written in the same form as in the search, zero z term included, so that it rounds to the same
  // value. The assertions then confirm that the real table has the assumed size and that the index
  // is one past its end.
  double rr = p.dx * p.dx + p.dy * p.dy + 0.0 * 0.0;
  long t = ewald::Erfc.tabend - ewald::Erfc.tab.get();
  ASSERT_LT(rr, p.cutoff * p.cutoff);
  ASSERT_EQ((long)(ewald::Erfc.idxfac * rr), t)
      << "grid " << p.grid << " alpha " << p.alpha << " cutoff " << p.cutoff;
  EXPECT_EQ(&ewald::erfc_entry(rr), ewald::Erfc.tabend - 1);
  set_parameters(p.cutoff, p.alpha);
  double L = 2 * p.cutoff;
  // With the first charge at the origin the differences are exactly dx and dy; any other place
  // could round them and lose the case. A side of twice the cutoff passes the cutoff check and
  // leaves dx unmoved.
  charges_in_box s{{L, L, L}, {{0, 0, 0}, {p.dx, p.dy, 0}}, {1, -1}};
  result tab = run(spline, s);
  // just inside the cutoff of the shifted table: close to 0 on the scale of the shifts
  double scale = std::erfc(p.alpha * p.cutoff) / p.cutoff;
  EXPECT_NEAR(tab.E, 0, 1e-9 * scale);
  EXPECT_NEAR(tab.f[1].x, 0, 1e-9 * scale);
}

// Fixed-seed random boxes against the plain sums: unequal sides, one axis barely twice
// the cutoff, cutoffs from a third of the smallest half side to a hair above it, sites
// on cell borders and on box sides, far outside the box on either side, and a few at
// coordinates of a million sides.
TEST(RSpace, RandomBoxesMatchThePlainSumBitForBit) {
  std::mt19937 gen(20261231);
  std::uniform_real_distribution<double> u(0, 1);
  struct threading {
    int threads, granted;
    long long budget;
  } threadings[] = {{1, -1, 0}, {4, -1, 0}, {0, -1, 50}, {4, 1, 1}};
  long long with_cells = 0;
  for (int trial = 0; trial < 40; ++trial) {
    charges_in_box s{{8 + 30 * u(gen), 8 + 30 * u(gen), 8 + 30 * u(gen)}, {}, {}};
    double h = 0.5 * std::fmin(s.L[0], std::fmin(s.L[1], s.L[2]));
    const double fractions[] = {0.34, 0.5, 0.77, 1.0, 1.000009};
    double cutoff = h * fractions[gen() % 5];
    if (trial % 4 == 1) s.L[gen() % 3] = 2 * cutoff;  // thin: cutoff exactly half a side
    const double alpha = 3.0 / cutoff;
    int ns = 40 + int(gen() % 300);
    for (int i = 0; i < ns; ++i) {
      vector p;
      for (int a = 0; a < 3; ++a) {
        double L = s.L[a], c;
        switch (gen() % 8) {
          case 0: c = std::floor(u(gen) * 9) * L / 9 + (gen() % 3) * L; break;  // cell borders
          case 1: c = (gen() % 2 ? L : 0) - (gen() % 2) * 2 * L; break;         // box sides
          case 2: c = (u(gen) - 0.5) * 10 * L; break;                           // far outside
          case 3: c = (u(gen) < 0.1 ? 1e6 : -1e6) * L + u(gen) * L; break;      // huge
          default: c = u(gen) * L;
        }
        coordinate(p, a) = c;
      }
      s.r.push_back(p);
      s.q.push_back((i % 2 ? -1 : 1) * (0.25 + u(gen)));
    }
    for (const bool table : {false, true}) {
      sum_fn fast = table ? ewald::Ewald_r_space_spline : ewald::Ewald_r_space;
      sum_fn plain =
          table ? ewald::testing::Ewald_r_space_spline_plain : ewald::testing::Ewald_r_space_plain;
      if (table) build_table(40, cutoff, alpha);
      auto evaluate = [&](sum_fn fn) {
        set_parameters(cutoff, alpha);
        result got;
        got.f.assign(s.r.size(), vector{0.5, -0.25, 2});
        for (int a = 0; a < 6; ++a) el.virial[a] = 1.5 - a;
        el.ns = ns;
        got.E = fn(got.f.data(), s.L, s.r.data(), s.q.data());
        std::memcpy(got.virial, el.virial, sizeof el.virial);
        return got;
      };
      const result want = evaluate(plain);
      for (const threading& t : threadings) {
        ewald::testing::setthreads(t.threads);
        ewald::testing::refusethreads(t.granted);
        ewald::testing::setroundbudget(t.budget);
        const result got = evaluate(fast);
        with_cells += ewald::testing::lastcells() > 1;
        std::string name = "trial " + std::to_string(trial) + (table ? ", table" : ", library") +
                           ", threads " + std::to_string(t.threads);
        expect_same_bits(got, want, name);
      }
      ewald::testing::setthreads(0);
      ewald::testing::refusethreads(-1);
      ewald::testing::setroundbudget(0);
    }
  }
  EXPECT_GT(with_cells, 0);
}

}  // namespace
