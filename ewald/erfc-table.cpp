#include "ewald/erfc-table.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ewald/constants.h"
#include "ewald/ewald.h"

namespace ewald {

erfc_record Erfc;

namespace {

constexpr const char* no_heap_for_tab = "no heap for Erfc.tab\n";
constexpr const char* range_too_large_text = "erfcs: range too large - cannot calculate splines";
constexpr const char* range_too_short_text = "erfcs: range too short";
constexpr const char* unnecessarily_large_text =
    "erfcs: range unnecessarily large (er<1e-30)\n*** (more warnings suppresed)";
constexpr const char* already_initialized_text = ":::::: erfc already initialized ::::::";

// More entries than this are never allocated: their byte count nears the largest object.
constexpr double max_entries = (double)(PTRDIFF_MAX / sizeof(ertab) / 2);

[[noreturn]] void range_too_large() { fatal(range_too_large_text); }
[[noreturn]] void range_too_short() { fatal(range_too_short_text); }

// Integral of e^(-u)/√u from x_t to infinity, carried down from call to call so that a
// sweep of non-increasing indices costs one integration step per index.
struct erfcs_state {
  std::int64_t t = -1;  // lowest index reached by the current downward integration
  double sum = 0;
  int pass = 0;  // the "unnecessarily large" warning has been printed
};
erfcs_state integration;  // lives for the process; pass is never cleared

// U(x) = erfc(√x)/√x and D(x) = [erfc(√x)/√x + (2/√π)e^(-x)]/x at x_i = i/(subgrid·idxfac).
void erfcs(std::int64_t i, double* U, double* D) {
  double h = 1 / (Erfc.subgrid * Erfc.idxfac);
  double x = i * h;
  if (x > 706) range_too_large();
  if (x > 67 && integration.pass == 0) {
    std::puts(unnecessarily_large_text);
    integration.pass = 1;
  }
  if (i > integration.t) {
    integration.t = i;
    if (x < 1) range_too_short();
    // asymptotic start value, off by about 2.5%/x² (1% at x = 3); the integral grows
    // as the sweep runs down and leaves that error behind
    integration.sum = std::exp(-x) / std::sqrt((1 + x) - 0.7 / x);
  }
  // two-point Gauss-Legendre over [(t-1)·h, t·h]; 0.2113... = (1 - 1/√3)/2
  double c = 0.2113248654051871 * h;
  while (integration.t > i) {
    double u1 = integration.t * h - c;
    double u2 = integration.t * h - (h - c);
    integration.sum +=
        (h / 2) / (std::sqrt(u1) * std::exp(u1)) + (h / 2) / (std::exp(u2) * std::sqrt(u2));
    integration.t -= 1;
  }
  // sum ≈ √π·erfc(√x); the 1e-20 keeps x = 0 finite
  double xp = i * h + 1e-20;
  double s = std::sqrt(xp);
  *U = (integration.sum / s) / sqrt_pi_erfcs;
  *D = (2 / std::exp(xp) + integration.sum / s) / xp / sqrt_pi_erfcs;
}

// The hyperbola A + B/(C + x) with value v_hi and slope s at x_hi and value v_lo at x_lo.
void hyperbola(double x_lo, double v_lo, double x_hi, double v_hi, double s, double delta_x,
               double* A, double* B, double* C) {
  double delta = v_hi - v_lo;
  *C = (x_lo * delta - s * x_hi * delta_x) / (s * delta_x - delta);
  double p = x_hi + *C;
  *B = -s * (p * p);
  *A = s * p + v_hi;
}

// Fits the t entries in x = (alpha·r)², from the top down, continuous in value and slope
// across every knot; only the top slope is a difference quotient.
void fit_table(long t, int G, double h) {
  int subgrid = Erfc.subgrid;
  std::int64_t B = (std::int64_t)t * subgrid;
  double U_top, D_top, U_hi, D_hi, U_bot, D_bot;
  erfcs(B + 1, &U_top, &D_top);
  erfcs(B, &U_hi, &D_hi);
  erfcs(B - 1, &U_bot, &D_bot);
  double S_U = (U_top - U_bot) / (2 * h);
  double S_D = (D_top - D_bot) / (2 * h);
  double x_hi = B * h;
  double delta_x = 1.0 / G;
  for (long k = t - 1; k >= 0; --k) {
    double U_lo, D_lo;
    std::int64_t n = (std::int64_t)subgrid * k;
    erfcs(n, &U_lo, &D_lo);
    double x_lo = n * h;
    ertab& e = Erfc.tab[k];
    hyperbola(x_lo, U_lo, x_hi, U_hi, S_U, delta_x, &e.Au, &e.Bu, &e.Cu);
    hyperbola(x_lo, D_lo, x_hi, D_hi, S_D, delta_x, &e.Ad, &e.Bd, &e.Cd);
    S_U = -e.Bu / ((e.Cu + x_lo) * (e.Cu + x_lo));
    S_D = -e.Bd / ((e.Cd + x_lo) * (e.Cd + x_lo));
    x_hi = x_lo;
    U_hi = U_lo;
    D_hi = D_lo;
  }
}

// Running bounds that start at 0; a value that is not a number leaves them unchanged.
struct bounds {
  double min = 0, max = 0;
  void take(double v) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
};

// Compares the table (still in x units) with the reference between the knots of the
// accuracy range [w, t) and reports the extreme absolute and relative errors.
void check_accuracy(long t, long w, int grid, double h) {
  double alpha = Erfc.alpha, beta = Erfc.beta;
  double alpha3 = Erfc.alpha2 * alpha;
  bounds eU, eD, rU, rD;
  std::int64_t top = (std::int64_t)t * Erfc.subgrid - 1;
  std::int64_t low = w < t ? (std::int64_t)w * Erfc.subgrid : top + 1;
  for (std::int64_t i = top; i >= low; --i) {
    double x = i * h;
    double U, D;
    erfcs(i, &U, &D);
    const ertab& e = Erfc.tab[(long)(Erfc.idxfac * x)];
    double dU = e.Bu / (e.Cu + x) + e.Au - U;
    double dD = e.Bd / (e.Cd + x) + e.Ad - D;
    eU.take(dU);
    eD.take(dD);
    rU.take(dU / U);
    rD.take(dD / D);
    if (i == top && grid > 0)
      std::printf("eru(%f)=%e  erd(%f)=%e\n", x, U * beta * alpha, x, D * alpha3 * beta);
  }
  if (grid > 0) {
    std::printf("abs err:  eru in (%.3e,%.3e)  erd in (%.3e,%.3e)\n", eU.min * (beta * alpha),
                eU.max * (beta * alpha), eD.min * (alpha3 * beta), eD.max * (alpha3 * beta));
    std::printf("rel err:  eru in (%.3e,%.3e)  erd in (%.3e,%.3e)\n", rU.min, rU.max, rD.min,
                rD.max);
  }
}

// From x = (alpha·r)² units to r²: eru = beta·alpha·U(x), erd = beta·alpha³·D(x).
void rescale_to_r2(int G) {
  double alpha = Erfc.alpha, beta = Erfc.beta, alpha2 = Erfc.alpha2;
  for (ertab* e = Erfc.tab.get(); e < Erfc.tabend; ++e) {
    e->Au *= beta * alpha;
    e->Bu *= beta / alpha;
    e->Cu *= 1 / alpha2;
    e->Ad *= alpha2 * alpha * beta;
    e->Bd *= beta * alpha;
    e->Cd *= 1 / alpha2;
  }
  Erfc.idxfac = alpha2 * G;
}

// Shifts eru and/or erd so that they vanish at r = cutoff.
void shift_at_cutoff(int shift, double cutoff) {
  double rc2 = cutoff * cutoff;
  const ertab& c = erfc_entry(rc2);
  if (shift & 1) {
    double s = c.Bu / (c.Cu + rc2) + c.Au;
    for (ertab* e = Erfc.tab.get(); e < Erfc.tabend; ++e) e->Au -= s;
    std::printf("eru(r) shifted by %g to avoid jump in elst energy\n", s);
  }
  if (shift & 2) {
    double s = c.Bd / (c.Cd + rc2) + c.Ad;
    for (ertab* e = Erfc.tab.get(); e < Erfc.tabend; ++e) e->Ad -= s;
    std::printf("erd(r) shifted by %g to avoid jump in elst forces\n", s);
  }
}

}  // namespace

void initerfc(int grid, int shift, double minr, double range, double cutoff, double alpha,
              double beta) {
  // The density is held in an int: the one grid without an int magnitude takes the
  // largest, and the sub-step count is formed in double, where it cannot overflow.
  int G = grid == INT_MIN ? INT_MAX : std::abs(grid);
  alpha = std::fabs(alpha);
  double h = 1.0 / (Erfc.subgrid * (double)G);
  // A table size that no allocation could hold, an infinite or undefined one included
  // (a cutoff or alpha of inf or nan), is not converted to an integer: it fails as an
  // allocation does, and so does one beyond this machine's memory, before it is made.
  // The start of the accuracy range saturates; from t up it is empty.
  double top = (range * alpha) * (range * alpha) * G;
  bool allocatable = top < max_entries && fitsinmemory((top + 1) * sizeof(ertab));
  long t = allocatable ? (long)top + 1 : 0;
  double start = (minr * alpha) * (minr * alpha) * G;
  long w = start < max_entries ? (long)start : LONG_MAX;

  if (G == Erfc.grid && shift == Erfc.shift && minr == Erfc.minr && range <= Erfc.range &&
      alpha == Erfc.alpha && beta == Erfc.beta) {
    Erfc.tabend = Erfc.tab.get() + t;
    std::puts(already_initialized_text);
    return;
  }

  Erfc.grid = G;
  Erfc.idxfac = G;
  Erfc.minr = minr;
  Erfc.beta = beta;
  Erfc.shift = shift;
  Erfc.alpha = alpha;
  Erfc.range = range;
  Erfc.alpha2 = alpha * alpha;
  Erfc.seru = (beta * alpha) * (-two_over_sqrt_pi);
  Erfc.serd = 2 * (Erfc.seru * Erfc.alpha2);
  Erfc.tab.reset();
  Erfc.tabend = nullptr;
  if (!allocatable) noheap(no_heap_for_tab);
  Erfc.tab = allocate_array_or_noheap<ertab>(std::size_t(t), no_heap_for_tab);

  std::printf("\n:::::: erfc :::::: tab 0..%ld..%ld = %ld B  grid=%d\n", w, t, 48 * t, G);
  if (grid > 0)
    std::printf("subgrid=%d  alpha=%g  beta=%g  range=[%g,%g)  cutoff=%g\n", Erfc.subgrid, alpha,
                beta, minr, range, cutoff);
  Erfc.tabend = Erfc.tab.get() + t;

  // A rebuild starts a fresh integration: the integral carried over from an earlier
  // build belongs to another step and possibly to a lower index than the new top.
  integration.t = -1;
  fit_table(t, G, h);
  check_accuracy(t, w, grid, h);
  rescale_to_r2(G);
  shift_at_cutoff(shift, cutoff);
}

namespace {

// Σ_n≥1 term_n/(2n+1) and Σ n·term_n/(2n+1) with term_n = (-y)^(n-1)/n!, stopped before
// the first later term of magnitude 1e-10 or less. From y ≈ 709 on the terms overflow
// before n! catches up, and an infinite term stays infinite: the sum stops there too
// (its value is long meaningless by then) instead of running forever.
void erf_series(double y, double* S_u, double* S_d) {
  double term = 1;
  *S_u = 0;
  *S_d = 0;
  for (int n = 1;; ++n) {
    *S_u += term / (2 * n + 1);
    *S_d += n * term / (2 * n + 1);
    term = term * (-y) / (n + 1);
    if (!(std::fabs(term) > 1e-10) || std::isinf(term)) break;
  }
}

}  // namespace

double exacterud_sqrt(double* erd, double rr) {
  double y = rr * Erfc.alpha2;
  double S_u, S_d;
  erf_series(y, &S_u, &S_d);
  *erd = Erfc.serd * S_d;
  return Erfc.seru * (1 - y * S_u);
}

double exacterud_sqrt_1(double* erd, double rr) {
  double y = rr * Erfc.alpha2;
  double S_u, S_d;
  erf_series(y, &S_u, &S_d);
  *erd = Erfc.serd * S_d;
  return Erfc.seru * (-y * S_u);
}

}  // namespace ewald
