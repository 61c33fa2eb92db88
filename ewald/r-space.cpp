#include "ewald/r-space.h"

#include <cmath>

#include "ewald/erfc-table.h"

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

// Difference moved by at most one side: positions are not wrapped into the box.
inline double minimum_image(double d, double L, double h) {
  if (d < -h)
    d = d + L;
  else if (d > h)
    d = d - L;
  return d;
}

struct pair_terms {
  double energy; // contribution to the energy
  double g;      // force factor: the force on the second site is g·d
};

// Every pair once, zero charges included; pair(rr, qi, qj) gives the screened
// interaction of a pair at squared distance rr below the cutoff squared.
template <class Pair>
double pair_sum(vector* f, const double* L, const vector* r, const double* q, Pair pair) {
  check_cutoff(L);
  double hx = 0.5 * L[0], hy = 0.5 * L[1], hz = 0.5 * L[2];
  double rc2 = el.cutoff * el.cutoff;
  double* virial = el.virial;
  double E = 0;
  for (int i = 0; i < el.ns; ++i) {
    for (int j = i + 1; j < el.ns; ++j) {
      double dx = minimum_image(r[j].x - r[i].x, L[0], hx);
      double dy = minimum_image(r[j].y - r[i].y, L[1], hy);
      double dz = minimum_image(r[j].z - r[i].z, L[2], hz);
      double rr = dx * dx + dy * dy + dz * dz;
      if (!(rr < rc2)) continue;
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
    }
  }
  return E;
}

}  // namespace

double Ewald_r_space(vector* f, const double* L, const vector* r, const double* q) {
  double alpha = el.alpha;
  return pair_sum(f, L, r, q, [alpha](double rr, double qi, double qj) {
    double r = std::sqrt(rr);
    double e = std::erfc(alpha * r);
    double ar = alpha * r;
    // 1.1283791670955126 = 2/√π
    double g = (qi * qj) / (rr * r) * (alpha * r * 1.1283791670955126 * std::exp(-(ar * ar)) + e);
    return pair_terms{(e * qi * qj) / r, g};
  });
}

double Ewald_r_space_spline(vector* f, const double* L, const vector* r, const double* q) {
  return pair_sum(f, L, r, q, [](double rr, double qi, double qj) {
    const ertab& e = erfc_entry(rr);
    return pair_terms{(e.Bu / (e.Cu + rr) + e.Au) * qi * qj, (e.Bd / (rr + e.Cd) + e.Ad) * qi * qj};
  });
}

}  // namespace ewald
