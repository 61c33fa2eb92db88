#include "ewald/coincide.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "ewald/minimum-image.h"

namespace ewald {

namespace {

double component(const vector& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// The squared distance of the pair sum, with the difference taken from the site of
// lower index; it is 0 only when every squared component rounds to 0.
bool at_distance_zero(const double* L, const vector& ri, const vector& rj) {
  double dx = minimum_image(rj.x - ri.x, L[0], 0.5 * L[0]);
  double dy = minimum_image(rj.y - ri.y, L[1], 0.5 * L[1]);
  double dz = minimum_image(rj.z - ri.z, L[2], 0.5 * L[2]);
  return dx * dx + dy * dy + dz * dz == 0;
}

// Where a partner of coordinate x can lie along an axis of side L. A moved difference
// whose square rounds to 0 is below tiny = 2^-537 in magnitude; undoing the roundings
// of the difference and of the move puts the partner within
//   2·tiny + 2^-52·(|L| + 2·tiny)
// of x, x + L or x - L (exact values). The window adds 2^-50·(|x| + |L|) for the
// roundings of its own ends, so it holds every partner; extra candidates only cost a
// check. Long double keeps the ends from overflowing near the largest doubles.
struct window {
  long double lo, hi;
};
window partner_window(double x, double L, int shift) {
  constexpr long double tiny = 0x1p-537L;
  long double centre = (long double)x + shift * (long double)L;
  long double half = 4 * tiny + 0x1p-50L * (std::fabs((long double)x) + std::fabs((long double)L));
  return {centre - half, centre + half};
}

struct finder {
  const double* L;
  const vector* r;
  std::vector<int> order;  // sites sorted by x, then y, then z

  double at(int k, int axis) const { return component(r[order[k]], axis); }

  // [first, last) of the sites in order[begin, end) whose coordinate `axis` lies in w;
  // they are sorted by that coordinate there.
  std::pair<int, int> within(int begin, int end, int axis, window w) const {
    auto o = order.begin();
    auto below = [&](int j, long double v) { return (long double)component(r[j], axis) < v; };
    auto above = [&](long double v, int j) { return v < (long double)component(r[j], axis); };
    auto first = std::lower_bound(o + begin, o + end, w.lo, below);
    auto last = std::upper_bound(first, o + end, w.hi, above);
    return {int(first - o), int(last - o)};
  }

  // End of the run of equal coordinates `axis` that starts at k, within [k, end).
  int run_end(int k, int end, int axis) const {
    auto o = order.begin();
    auto above = [&](double v, int j) { return v < component(r[j], axis); };
    return int(std::upper_bound(o + k, o + end, at(k, axis), above) - o);
  }

  // Smallest partner above site i, or -1. Within a run of equal x the sites are sorted
  // by y, and within a run of equal x and y by z, so each window is one binary search.
  int partner_above(int i) const {
    const vector& ri = r[i];
    int best = -1;
    const int ns = int(order.size());
    for (int sx = -1; sx <= 1; sx++) {
      auto [xa, xb] = within(0, ns, 0, partner_window(ri.x, L[0], sx));
      for (int xk = xa; xk < xb;) {
        int xe = run_end(xk, xb, 0);
        for (int sy = -1; sy <= 1; sy++) {
          auto [ya, yb] = within(xk, xe, 1, partner_window(ri.y, L[1], sy));
          for (int yk = ya; yk < yb;) {
            int ye = run_end(yk, yb, 1);
            for (int sz = -1; sz <= 1; sz++) {
              auto [za, zb] = within(yk, ye, 2, partner_window(ri.z, L[2], sz));
              for (int k = za; k < zb; k++) {
                int j = order[k];
                if (j > i && (best < 0 || j < best) && at_distance_zero(L, ri, r[j])) best = j;
              }
            }
            yk = ye;
          }
        }
        xk = xe;
      }
    }
    return best;
  }
};

}  // namespace

site_pair first_coinciding_pair(const double* L, const vector* r, int ns) {
  if (ns < 2) return {-1, -1};
  finder f{L, r, std::vector<int>(std::size_t(ns))};
  std::iota(f.order.begin(), f.order.end(), 0);
  std::sort(f.order.begin(), f.order.end(), [r](int a, int b) {
    if (r[a].x != r[b].x) return r[a].x < r[b].x;
    if (r[a].y != r[b].y) return r[a].y < r[b].y;
    return r[a].z < r[b].z;
  });
  for (int i = 0; i < ns; i++)
    if (int j = f.partner_above(i); j >= 0) return {i, j};
  return {-1, -1};
}

bool testing::coincide(const double* L, const vector& a, const vector& b) {
  return at_distance_zero(L, a, b);
}

}  // namespace ewald
