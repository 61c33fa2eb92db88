#include "ewald/r-space.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <vector>

#include "ewald/constants.h"
#include "ewald/erfc-table.h"
#include "ewald/minimum-image.h"
#include "ewald/threads.h"

namespace ewald {

namespace {

constexpr const char* cutoff_too_large_format = "cutoff=%g>L%c/2=%g";

// Sites in the neighbour cells of the sites of one round of tasks: bounds the pair
// records kept at a time. Tests set it lower.
long long round_budget = 1LL << 21;
long long cells_used = 0;  // cells of the last sum, 0: all pairs tested

// The factor 1.00001 lets a cutoff of half the side pass despite rounding.
void check_cutoff(const double* L) {
  for (int axis = 0; axis < 3; ++axis) {
    double h = 0.5 * L[axis];
    if (el.cutoff > 1.00001 * h) fatalf(cutoff_too_large_format, el.cutoff, "xyz"[axis], h);
  }
}

using ewald::minimum_image;  // beside the two-lane one below

// Calls within(i, j, dx, dy, dz, rr) for every pair i < j closer than the cutoff, in
// the order i ascending, then j ascending.
template <class Within>
void visit_pairs_plain(const double* L, const vector* r, double rc2, Within&& within) {
  double hx = 0.5 * L[0], hy = 0.5 * L[1], hz = 0.5 * L[2];
  for (int i = 0; i < el.ns; ++i) {
    for (int j = i + 1; j < el.ns; ++j) {
      double dx = minimum_image(r[j].x - r[i].x, L[0], hx);
      double dy = minimum_image(r[j].y - r[i].y, L[1], hy);
      double dz = minimum_image(r[j].z - r[i].z, L[2], hz);
      double rr = dx * dx + dy * dy + dz * dz;
      if (rr < rc2) within(i, j, dx, dy, dz, rr);
    }
  }
}

// Two pairs at a time, without branches: most pairs lie beyond the cutoff, and the
// image tests of random positions defeat branch prediction.
typedef double lanes __attribute__((vector_size(16)));
typedef long lane_mask __attribute__((vector_size(16)));

// d - m·L with m = +1, -1 or 0: the same as minimum_image bit for bit, since
// d - (-L) is d + L and d - (+0) is d, for a finite side.
inline lanes minimum_image(lanes d, double L, double h) {
  const lane_mask one = (lane_mask)(lanes){1.0, 1.0};
  lanes m = (lanes)((d > h) & one) - (lanes)((d < -h) & one);
  return d - m * L;
}

// The same visits as visit_pairs_plain with the same numbers. A box side that is not a
// positive finite number (m·L might not vanish for m = 0, or both image tests might hold)
// takes the plain path.
template <class Within>
void visit_pairs(const double* L, const vector* r, double rc2, Within&& within) {
  for (int axis = 0; axis < 3; ++axis)
    if (!(L[axis] > 0 && std::isfinite(L[axis]))) return visit_pairs_plain(L, r, rc2, within);
  double hx = 0.5 * L[0], hy = 0.5 * L[1], hz = 0.5 * L[2];
  for (int i = 0; i < el.ns; ++i) {
    const vector ri = r[i];
    int j = i + 1;
    for (; j + 1 < el.ns; j += 2) {
      lanes dx = minimum_image((lanes){r[j].x, r[j + 1].x} - ri.x, L[0], hx);
      lanes dy = minimum_image((lanes){r[j].y, r[j + 1].y} - ri.y, L[1], hy);
      lanes dz = minimum_image((lanes){r[j].z, r[j + 1].z} - ri.z, L[2], hz);
      lanes rr = dx * dx + dy * dy + dz * dz;
      lane_mask in = rr < rc2;
      if (in[0] | in[1]) {
        if (in[0]) within(i, j, dx[0], dy[0], dz[0], rr[0]);
        if (in[1]) within(i, j + 1, dx[1], dy[1], dz[1], rr[1]);
      }
    }
    for (; j < el.ns; ++j) {
      double dx = minimum_image(r[j].x - ri.x, L[0], hx);
      double dy = minimum_image(r[j].y - ri.y, L[1], hy);
      double dz = minimum_image(r[j].z - ri.z, L[2], hz);
      double rr = dx * dx + dy * dy + dz * dz;
      if (rr < rc2) within(i, j, dx, dy, dz, rr);
    }
  }
}

struct pair_terms {
  double energy;  // contribution to the energy
  double g;       // force factor: the force on the second site is g·d
};

// ---- cells ------------------------------------------------------------------------
//
// Every difference that the image rule gives is one of the periodic images, so a pair
// within the cutoff lies within it in the periodic box as well, and then in the same
// or neighbouring cells when the cells are at least the cutoff wide. Cells wider by a
// margin far above the rounding of the differences and of the cell numbers make this
// hold for the computed numbers too. Pairs in cells further apart are beyond the
// cutoff and would add nothing.

struct cell_grid {
  int n[3];                // cells per axis; 1: the axis is not divided
  std::vector<int> first;  // start of each cell in `sites`, and the end
  std::vector<int> sites;  // site numbers cell by cell, ascending within a cell
  std::vector<int> cell;   // cell of each site
};

// Cells of a box; false when they would not help (too few per axis) or the numbers
// are out of the range where the margin holds: then every pair is tested.
bool make_cells(const double* L, const vector* r, int ns, cell_grid& g) {
  double rc = std::fabs(el.cutoff);
  if (!(rc > 0 && std::isfinite(rc))) return false;
  double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  for (int i = 0; i < ns; i++) {
    const double c[3] = {r[i].x, r[i].y, r[i].z};
    for (int a = 0; a < 3; a++) {
      if (!std::isfinite(c[a])) return false;
      lo[a] = std::fmin(lo[a], c[a]), hi[a] = std::fmax(hi[a], c[a]);
    }
  }
  double scale[3];
  long long cells = 1;
  for (int a = 0; a < 3; a++) {
    double maxabs = std::fmax(-lo[a], hi[a]);
    if (!(L[a] > 0 && std::isfinite(L[a]))) return false;
    double width = rc + 1e-9 * (rc + maxabs + L[a]);
    double n = std::floor(std::fmin(L[a] / width, 1024));
    if (n >= 3 && !(L[a] / n >= width)) n -= 1;
    g.n[a] = n >= 3 ? int(n) : 1;
    scale[a] = g.n[a] / L[a];
    if (!(maxabs * scale[a] < 1e15)) return false;
  }
  // no more cells than sites need
  for (;;) {
    cells = (long long)g.n[0] * g.n[1] * g.n[2];
    if (cells <= 2LL * ns + 27) break;
    int a = std::max_element(g.n, g.n + 3) - g.n;
    g.n[a] = g.n[a] - 1 >= 3 ? g.n[a] - 1 : 1;
    scale[a] = g.n[a] / L[a];
  }
  if (cells == 1) return false;
  g.first.assign(std::size_t(cells) + 1, 0);
  g.sites.resize(std::size_t(ns));
  g.cell.resize(std::size_t(ns));
  for (int i = 0; i < ns; i++) {
    const double c[3] = {r[i].x, r[i].y, r[i].z};
    long long k[3];
    for (int a = 0; a < 3; a++) {
      long long m = (long long)std::floor(c[a] * scale[a]) % g.n[a];
      k[a] = m < 0 ? m + g.n[a] : m;
    }
    g.cell[i] = int((k[2] * g.n[1] + k[1]) * g.n[0] + k[0]);
    g.first[g.cell[i] + 1]++;
  }
  for (long long c = 0; c < cells; c++) g.first[c + 1] += g.first[c];
  std::vector<int> fill(g.first.begin(), g.first.end() - 1);
  for (int i = 0; i < ns; i++) g.sites[fill[g.cell[i]]++] = i;
  return true;
}

// The cells next to cell c (itself included), each once.
int neighbour_cells(const cell_grid& g, int c, int* out) {
  int k[3] = {c % g.n[0], c / g.n[0] % g.n[1], c / g.n[0] / g.n[1]};
  int span[3][3], count[3];
  for (int a = 0; a < 3; a++) {
    count[a] = 0;
    for (int d = g.n[a] == 1 ? 0 : -1; d <= (g.n[a] == 1 ? 0 : 1); d++)
      span[a][count[a]++] = (k[a] + d + g.n[a]) % g.n[a];
  }
  int m = 0;
  for (int z = 0; z < count[2]; z++)
    for (int y = 0; y < count[1]; y++)
      for (int x = 0; x < count[0]; x++)
        out[m++] = (span[2][z] * g.n[1] + span[1][y]) * g.n[0] + span[0][x];
  return m;
}

// A pair within the cutoff seen from one of its sites; d = r[second] - r[first] as
// the pair order takes it.
struct near_site {
  int j;
  double dx, dy, dz, rr;
};

// What a pair adds to the energy and the virial, in the order they are summed.
struct pair_record {
  double energy, xx, yy, zz, yz, zx, xy;
};

// The pair sum over the cells. Each site's force is summed by one task from the pairs
// of that site in pair order (the pairs with earlier sites, then those with later
// ones), and the energy and virial terms of the pairs, formed at their first site,
// are summed afterwards in pair order; so every sum keeps its order, on any number of
// threads. A pair is worked out at both its sites. False when the cells do not apply
// or memory runs out; then nothing has been changed.
template <class Pair>
bool cell_pair_sum(vector* f, const double* L, const vector* r, const double* q, double rc2,
                   Pair& pair, double& E) {
  const int ns = el.ns;
  try {
    cell_grid g;
    cells_used = 0;
    if (!make_cells(L, r, ns, g)) return false;
    const double hx = 0.5 * L[0], hy = 0.5 * L[1], hz = 0.5 * L[2];
    const int threads = thread_count();
    std::vector<vector> fnew(f, f + ns);
    std::vector<std::vector<near_site>> nearby(static_cast<std::size_t>(threads));

    // Sites cut into blocks (tasks) and rounds of blocks by the number of sites in
    // their neighbour cells, which bounds the records a block keeps.
    std::vector<long long> candidates(static_cast<std::size_t>(ns));
    for (int i = 0; i < ns; i++) {
      int cells[27];
      int m = neighbour_cells(g, g.cell[i], cells);
      long long c = 0;
      for (int k = 0; k < m; k++) c += g.first[cells[k] + 1] - g.first[cells[k]];
      candidates[i] = c;
    }
    const long long block_budget = std::max(1LL, round_budget / (4LL * threads));
    std::vector<int> block_start{0};
    std::vector<long long> block_cost;
    for (int i = 0; i < ns;) {
      long long c = 0;
      do c += candidates[i++];
      while (i < ns && c + candidates[i] <= block_budget);
      block_start.push_back(i);
      block_cost.push_back(c);
    }
    const int blocks = int(block_start.size()) - 1;
    std::vector<std::vector<pair_record>> records;
    std::atomic<bool> failed{false};

    auto block_task = [&](int b, std::vector<pair_record>& out, int worker) {
      std::vector<near_site>& found = nearby[worker];
      out.clear();
      for (int i = block_start[b]; i < block_start[b + 1]; i++) {
        found.clear();
        int cells[27];
        int m = neighbour_cells(g, g.cell[i], cells);
        for (int k = 0; k < m; k++)
          for (int e = g.first[cells[k]]; e < g.first[cells[k] + 1]; e++) {
            int j = g.sites[e];
            if (j == i) continue;
            int a = std::min(i, j), c = std::max(i, j);
            double dx = minimum_image(r[c].x - r[a].x, L[0], hx);
            double dy = minimum_image(r[c].y - r[a].y, L[1], hy);
            double dz = minimum_image(r[c].z - r[a].z, L[2], hz);
            double rr = dx * dx + dy * dy + dz * dz;
            if (rr < rc2) found.push_back({j, dx, dy, dz, rr});
          }
        std::sort(found.begin(), found.end(),
                  [](const near_site& x, const near_site& y) { return x.j < y.j; });
        vector fi = fnew[i];
        for (const near_site& s : found) {
          int a = std::min(i, s.j), c = std::max(i, s.j);
          pair_terms p = pair(s.rr, q[a], q[c]);
          double Fx = p.g * s.dx, Fy = p.g * s.dy, Fz = p.g * s.dz;
          if (s.j < i) {
            fi.x += Fx;
            fi.y += Fy;
            fi.z += Fz;
          } else {
            fi.x -= Fx;
            fi.y -= Fy;
            fi.z -= Fz;
            out.push_back(
                {p.energy, s.dx * Fx, s.dy * Fy, s.dz * Fz, s.dz * Fy, s.dx * Fz, s.dy * Fx});
          }
        }
        fnew[i] = fi;
      }
    };

    double sum = 0, virial[6];
    std::copy(el.virial, el.virial + 6, virial);
    for (int b0 = 0; b0 < blocks;) {
      int b1 = b0;
      long long c = 0;
      do c += block_cost[b1++];
      while (b1 < blocks && c + block_cost[b1] <= round_budget);
      if (records.size() < std::size_t(b1 - b0)) records.resize(std::size_t(b1 - b0));
      run_tasks(b1 - b0, [&](int t, int worker) {
        if (failed) return;
        try {
          block_task(b0 + t, records[t], worker);
        } catch (const std::bad_alloc&) {
          failed = true;
        }
      });
      if (failed) return false;
      for (int t = 0; t < b1 - b0; t++)
        for (const pair_record& p : records[t]) {
          sum = sum + p.energy;
          virial[0] += p.xx;
          virial[1] += p.yy;
          virial[2] += p.zz;
          virial[3] += p.yz;
          virial[4] += p.zx;
          virial[5] += p.xy;
        }
      b0 = b1;
    }
    std::copy(fnew.begin(), fnew.end(), f);
    std::copy(virial, virial + 6, el.virial);
    E = sum;
    cells_used = (long long)g.n[0] * g.n[1] * g.n[2];
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Every pair once, zero charges included; pair(rr, qi, qj) gives the screened
// interaction of a pair at squared distance rr below the cutoff squared.
template <bool plain, class Pair>
double pair_sum(vector* f, const double* L, const vector* r, const double* q, Pair pair) {
  check_cutoff(L);
  double rc2 = el.cutoff * el.cutoff;
  double* virial = el.virial;
  double E = 0;
  if (!plain && cell_pair_sum(f, L, r, q, rc2, pair, E)) return E;
  auto within = [&](int i, int j, double dx, double dy, double dz, double rr) {
    pair_terms p = pair(rr, q[i], q[j]);
    E = E + p.energy;
    double Fx = p.g * dx, Fy = p.g * dy, Fz = p.g * dz;
    f[i].x -= Fx;
    f[i].y -= Fy;
    f[i].z -= Fz;
    f[j].x += Fx;
    f[j].y += Fy;
    f[j].z += Fz;
    virial[0] += dx * Fx;
    virial[1] += dy * Fy;
    virial[2] += dz * Fz;
    virial[3] += dz * Fy;
    virial[4] += dx * Fz;
    virial[5] += dy * Fx;
  };
  if (plain)
    visit_pairs_plain(L, r, rc2, within);
  else
    visit_pairs(L, r, rc2, within);
  return E;
}

template <bool plain>
double r_space(vector* f, const double* L, const vector* r, const double* q) {
  double alpha = el.alpha;
  return pair_sum<plain>(f, L, r, q, [alpha](double rr, double qi, double qj) {
    double r = std::sqrt(rr);
    double e = std::erfc(alpha * r);
    double ar = alpha * r;
    double g = (qi * qj) / (rr * r) * (alpha * r * two_over_sqrt_pi * std::exp(-(ar * ar)) + e);
    return pair_terms{(e * qi * qj) / r, g};
  });
}

template <bool plain>
double r_space_spline(vector* f, const double* L, const vector* r, const double* q) {
  return pair_sum<plain>(f, L, r, q, [](double rr, double qi, double qj) {
    const ertab& e = erfc_entry(rr);
    return pair_terms{(e.Bu / (e.Cu + rr) + e.Au) * qi * qj, (e.Bd / (rr + e.Cd) + e.Ad) * qi * qj};
  });
}

}  // namespace

double Ewald_r_space(vector* f, const double* L, const vector* r, const double* q) {
  return r_space<false>(f, L, r, q);
}

double Ewald_r_space_spline(vector* f, const double* L, const vector* r, const double* q) {
  return r_space_spline<false>(f, L, r, q);
}

void testing::setroundbudget(long long candidates) {
  round_budget = candidates > 0 ? candidates : 1LL << 21;
}
long long testing::lastcells() { return cells_used; }

double testing::Ewald_r_space_plain(vector* f, const double* L, const vector* r, const double* q) {
  return r_space<true>(f, L, r, q);
}

double testing::Ewald_r_space_spline_plain(vector* f, const double* L, const vector* r,
                                           const double* q) {
  return r_space_spline<true>(f, L, r, q);
}

}  // namespace ewald
