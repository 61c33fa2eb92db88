#include "ewald/r-space.h"

#include <cmath>

#include "ewald/erfc-table.h"
#include "ewald/minimum-image.h"

namespace ewald {

namespace {

constexpr const char* cutoff_too_large_format = "cutoff=%g>L%c/2=%g";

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
  double energy; // contribution to the energy
  double g;      // force factor: the force on the second site is g·d
};

// Every pair once, zero charges included; pair(rr, qi, qj) gives the screened
// interaction of a pair at squared distance rr below the cutoff squared.
template <bool plain, class Pair>
double pair_sum(vector* f, const double* L, const vector* r, const double* q, Pair pair) {
  check_cutoff(L);
  double rc2 = el.cutoff * el.cutoff;
  double* virial = el.virial;
  double E = 0;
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
    // 1.1283791670955126 = 2/√π
    double g = (qi * qj) / (rr * r) * (alpha * r * 1.1283791670955126 * std::exp(-(ar * ar)) + e);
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

double testing::Ewald_r_space_plain(vector* f, const double* L, const vector* r, const double* q) {
  return r_space<true>(f, L, r, q);
}

double testing::Ewald_r_space_spline_plain(vector* f, const double* L, const vector* r,
                                           const double* q) {
  return r_space_spline<true>(f, L, r, q);
}

}  // namespace ewald
