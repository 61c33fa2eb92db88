// Sites at distance 0: the finder against every pair checked by the real-space sum itself.
#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "ewald/coincide.h"
#include "ewald/r-space.h"

namespace {

using ewald::vector;

// The real-space sum of two opposite charges: its energy is finite unless it sees the
// pair at distance 0.
bool sum_sees_distance_zero(const double* L, const vector& a, const vector& b) {
  double saved_cutoff = ewald::el.cutoff, saved_alpha = ewald::el.alpha;
  int saved_ns = ewald::el.ns;
  ewald::el.cutoff = 0.5 * std::fmin(L[0], std::fmin(L[1], L[2]));
  ewald::el.alpha = 0.3;
  ewald::el.ns = 2;
  vector r[2] = {a, b}, f[2] = {};
  double q[2] = {1, -1};
  double E = ewald::testing::Ewald_r_space_plain(f, L, r, q);
  ewald::el.cutoff = saved_cutoff, ewald::el.alpha = saved_alpha, ewald::el.ns = saved_ns;
  for (double& v : ewald::el.virial) v = 0;
  return !std::isfinite(E);
}

ewald::site_pair brute_first_pair(const double* L, const std::vector<vector>& r) {
  for (int i = 0; i < int(r.size()); i++)
    for (int j = i + 1; j < int(r.size()); j++)
      if (sum_sees_distance_zero(L, r[i], r[j])) return {i, j};
  return {-1, -1};
}

TEST(Coincide, PairsAsTheSumSeesThem) {
  const double L[3] = {10, 10, 10};
  struct row {
    const char* what;
    vector a, b;
    bool coincide;
  };
  const row rows[] = {
      {"same place", {1, 2, 3}, {1, 2, 3}, true},
      {"one side apart", {1, 2, 3}, {11, 2, 3}, true},
      {"one side apart on every axis", {1, 2, 3}, {-9, 12, -7}, true},
      {"at the box faces", {0, 0, 0}, {10, 10, 10}, true},
      {"two sides apart: moved once, not to the nearest image", {1, 2, 3}, {21, 2, 3}, false},
      {"a hair apart", {1, 2, 3}, {1, 2, std::nextafter(3.0, 4.0)}, false},
      {"squares that round to 0", {0, 0, 0}, {1e-170, -1e-165, 0}, true},
      {"a square just above 0", {0, 0, 0}, {0, 0, 1e-161}, false},
      {"signed zeros", {0.0, -0.0, 0.0}, {-0.0, 0.0, -0.0}, true},
      {"an image a tiny amount off", {0, 0, 0}, {10, 1e-170, 0}, true},
      {"half a side apart", {0, 0, 0}, {5, 0, 0}, false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sum_sees_distance_zero(L, c.a, c.b), c.coincide);
    EXPECT_EQ(ewald::testing::coincide(L, c.a, c.b), c.coincide);
    std::vector<vector> r = {{4, 4, 4}, c.a, {6, 6, 6}, c.b};
    ewald::site_pair p = ewald::first_coinciding_pair(L, r.data(), int(r.size()));
    EXPECT_EQ(p.i, c.coincide ? 1 : -1);
    EXPECT_EQ(p.j, c.coincide ? 3 : -1);
  }
}

// Coordinates drawn from a pool of images, boundary and tiny values, so that many
// pairs come near distance 0 by every route; the finder must name the first pair of
// the sum's order that the sum sees at distance 0.
TEST(Coincide, FirstPairMatchesEveryPairChecked) {
  std::mt19937 gen(7);
  const double boxes[][3] = {{10, 10, 10}, {3, 7.5, 0.1}, {1e-3, 1e5, 2.5}, {0.1, 0.1, 0.1}};
  int found = 0, none = 0;
  for (const auto& L : boxes) {
    std::vector<double> pool[3];
    for (int a = 0; a < 3; a++) {
      double s = L[a];
      pool[a] = {0.0,
                 -0.0,
                 s,
                 -s,
                 2 * s,
                 0.5 * s,
                 -0.5 * s,
                 0.1 * s,
                 0.1 * s + s,
                 0.1 * s - s,
                 std::nextafter(s, 0.0),
                 std::nextafter(0.0, 1.0),
                 1e-170,
                 -1e-200,
                 1e20,
                 1e20 + s,
                 0.3 * s,
                 1.3 * s,
                 -0.7 * s,
                 DBL_MAX,
                 DBL_MAX - s};
    }
    for (int trial = 0; trial < 1000; trial++) {
      int n = 2 + int(gen() % 12);
      std::vector<vector> r;
      for (int k = 0; k < n; k++) {
        auto pick = [&](int a) { return pool[a][gen() % pool[a].size()]; };
        r.push_back({pick(0), pick(1), pick(2)});
      }
      ewald::site_pair want = brute_first_pair(L, r);
      ewald::site_pair got = ewald::first_coinciding_pair(L, r.data(), n);
      ASSERT_EQ(got.i, want.i) << "box " << L[0] << " trial " << trial;
      ASSERT_EQ(got.j, want.j) << "box " << L[0] << " trial " << trial;
      (want.i < 0 ? none : found)++;
    }
  }
  // both outcomes are well represented
  EXPECT_GT(found, 300);
  EXPECT_GT(none, 300);
}

TEST(Coincide, FewSites) {
  const double L[3] = {10, 10, 10};
  vector one{1, 1, 1};
  EXPECT_EQ(ewald::first_coinciding_pair(L, nullptr, 0).i, -1);
  EXPECT_EQ(ewald::first_coinciding_pair(L, &one, 1).i, -1);
}

// A lattice of 10^5 sites (many equal coordinates) and the same with its last site
// put onto an image of the first: both in a small fraction of a second.
TEST(Coincide, HundredThousandSitesAreCheap) {
  const double L[3] = {46.5, 46.5, 46.5};
  std::vector<vector> r;
  for (int a = 0; a < 47; a++)
    for (int b = 0; b < 47; b++)
      for (int c = 0; c < 46; c++) r.push_back({a * 0.99, b * 0.99, c * 0.99 + 0.25 * (a % 2)});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ewald::first_coinciding_pair(L, r.data(), int(r.size())).i, -1);
  r.back() = {r[0].x + L[0], r[0].y, r[0].z - L[2]};
  ewald::site_pair p = ewald::first_coinciding_pair(L, r.data(), int(r.size()));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(p.i, 0);
  EXPECT_EQ(p.j, int(r.size()) - 1);
  EXPECT_LT(seconds, 2.0);
}

}  // namespace
