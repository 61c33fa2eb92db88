// Reciprocal-space Ewald sum: the k-vector set-up with its rounding test and error
// estimates, the weights per box, structure factors, energy, forces, virial, the
// structure-factor tables, and the surface and self terms.
//
// Charges are given in the driver's internal units; the messages convert back with
// 408.779582 (and its square for squared charges).
#include <cmath>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "ewald/ewald.h"

namespace ewald {

charges_record charges;
Q_record* Q = nullptr;

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double chargeunit = 408.779582;
constexpr double chargeunit2 = 167100.74666009474;  // chargeunit squared

// ---- messages --------------------------------------------------------------------

constexpr const char* msg_initializing = "initializing Ewald: kappa=K/L=%g\n";
constexpr const char* msg_rounding = "Ewald: possible rounding problem (%c) => kappa increased to %.12g\n";
constexpr const char* msg_cannot_round = "Ewald: cannot solve rounding problems";
constexpr const char* msg_charged = "system is charged: SUM q=%g e, sum q^2=%g e";
constexpr const char* msg_negative_epsinf =
    "The dielectric constant of the surrounding continuum is negative:\n***   el.epsinf=%g";
constexpr const char* msg_epsinf_range = "el.epsinf=%g out of range (too large dipolar response)";
constexpr const char* msg_banner = "\n++++++ Ewald initialized ++++++  alpha = %.6f/A   kappa = %.5f/A\n";
constexpr const char* msg_counts =
    "Q->N = #{k,|k|<=K,k=-k} = %i   Nkk = #{k,|k|<=K,kx>=0,ky>=0,kz>=0} = %i\n";
constexpr const char* msg_charge_sums = "# of q = %d  SUM(q^2) = %g K*A = %g e^2\nSUM(q) = %g\n";
constexpr const char* msg_estimates_basis =
    "\nThe following estimates are based on the assumption of random distribution of\n"
    "charges. They work quite well for ionic systems. For dipolar systems without\n"
    "free charges (e.g., water), the k-space estimates are too pessimistic and\n"
    "actual errors are roughly 10x smaller; thus, epsk=10*epsr is recommended.";
constexpr const char* msg_energy_error =
    "* expected non-diagonal cutoff error of total energy:\n  r: %.2e K        k: %.2e K\n";
constexpr const char* msg_force_error =
    "* expected cutoff error of force on maximum charge %g = %g e:\n  r: %.2e K/A      k: %.2e K/A\n";
constexpr const char* msg_r_limit = "WARNING: estimated r-space error is %.3fx larger than limit epsr=%g K/A\n";
constexpr const char* msg_k_limit = "WARNING: estimated k-space error is %.3fx larger than limit epsk=%g K/A\n";
constexpr const char* msg_summarized =
    "* expected summarized standard cutoff error of forces:\n  r: %.2e K/A      k: %.2e K/A\n";
constexpr const char* msg_summarized_nb =
    "NB: summarized standard errors are defined as sqrt[SUM_i(f_i-f_iref)^2]\n"
    "    - there is no division by N because of problematic definition in mixtures";
constexpr const char* msg_cutoff_box = "WARNING cutoff/boxL[%d] = %.7f > 1/2\n";
constexpr const char* msg_box_changed =
    "variable L with Ewald:\n*** box has changed by >%g%% (log-scale) and k-vectors remain unchanged\n"
    "*** L=%g %g %g";
constexpr const char* msg_box_variable =
    "WARNING: variable box L with Ewald:\n"
    "(only small changes in L are allowed without restarting the simulation)";
constexpr const char* msg_ktab_size = "ktab size error: requested=%d  allocated with=%d  KX=%g";
constexpr const char* msg_internal_count =
    "internal: Q->N=%d (%d expected)  Nkk=%d (%d expected)\n"
    "*** (may be caused by K rounding problems - try to change K a bit)";
constexpr const char* msg_switch = "Ewald switch (k=%d %d %d)";
constexpr const char* msg_not_cube = "sphericalized version of the structure factor is implemented for a cube only";
constexpr const char* msg_sfr_range = "el.sfr[%d] out of range [%d]";
constexpr const char* msg_sf3d_range = "el.sf3d[%d] out of range [%d]";
constexpr const char* msg_iQ = "Ewald: iQ=%d != Q->N=%d; L=(%g %g %g)";
constexpr const char* msg_internal_iq = "Ewald internal iq=%d Nq=%d";
constexpr const char* err_Nq = "Ewald:Nq";
constexpr const char* err_measure = "structure factor calculation requires measure=1";

constexpr const char* heap_ktab = "no heap for ktab\n";
constexpr const char* heap_kzmax = "no heap for ktab[kx].kzmax\n";
constexpr const char* heap_Q = "no heap for (Q)\n";
constexpr const char* heap_ekk = "no heap for ekk\n";
constexpr const char* heap_qtab = "no heap for qtab\n";
constexpr const char* heap_ex = "no heap for ex\n";
constexpr const char* heap_ey = "no heap for ey\n";
constexpr const char* heap_ez = "no heap for ez\n";
constexpr const char* heap_F = "no heap for F\n";

// ---- file-scope state, kept between calls ----------------------------------------

struct ktab_row {
  int kymax;                // -1: the row holds no vectors
  std::vector<int> kzmax;   // per ky; -1: no vectors
};

// Phase products of one nonzero charge for the triple in hand (slots 0 to 6).
struct slots {
  complex s[7];
  complex& operator[](int i) { return s[i]; }
};

struct kspace_state {
  int Nkk = -1;
  double oldkappa = -99;
  double oldL[3] = {-3e33, -3e33, -3e33};
  double firstL[3] = {0, 0, 0};
  double machineprec = 0;
  double KX = 0;
  double Kk = 0;
  int kxmax = 0;
  int ktabsize = 0;
  std::vector<ktab_row> ktab;
  std::vector<double> ekk;
  int Nq = 0;
  double PIaq = 0;
  std::unique_ptr<Q_record> Qblock;
  std::vector<slots> qtab;
  std::vector<complex> ex, ey, ez;
  std::vector<vector> F;
  double estimr = 0, estimk = 0;  // kept for callers that look; nothing reads them
};
kspace_state ks;

// ---- small pieces ----------------------------------------------------------------

double sqr(double x) { return x * x; }

template <class T>
void allocate(std::vector<T>& v, std::size_t n, const char* heapmessage) {
  try {
    v.assign(n, T{});
  } catch (const std::bad_alloc&) {
    noheap(heapmessage);
  }
}

template <class T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

complex mul(complex a, complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
// a times the complex conjugate of b
complex mulconj(complex a, complex b) { return {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im}; }
double norm2(complex a) { return a.re * a.re + a.im * a.im; }

double ratio_N_ns() { return double(ks.Qblock ? ks.Qblock->N : 0) / double(el.ns); }

// Truncation toward zero of a bound; a bound that is not a number gives -1 (no
// vectors). Bounds are below sqrt of kappa^2 times a side, far inside int.
int bound(double u) { return std::isnan(u) ? -1 : int(u); }

// Distance of u from the nearest integer below the tolerance: a lattice point lies on
// the sphere |m| = kappa, where truncation may count it or not.
bool rounding_fails(double u) {
  double d = std::fabs(0.5 - std::fabs(u - std::trunc(u) - 0.5));
  return ks.machineprec > d;
}

// The sign variants of a triple, by the slot that carries each: k and -k summed once.
struct variants {
  int count;
  int slot[4];
};
variants variants_of(int kx, int ky, int kz) {
  int nonzero = (kx > 0) + (ky > 0) + (kz > 0);
  switch (nonzero) {
    case 1: return {1, {3}};
    case 2: return kz > 0 ? variants{2, {3, 4}} : variants{2, {3, 5}};
    case 3: return {4, {3, 4, 5, 6}};
    default: fatalf(msg_switch, kx, ky, kz);
  }
}
int ysign(int slot) { return slot == 5 || slot == 6 ? -1 : 1; }
int zsign(int slot) { return slot == 4 || slot == 6 ? -1 : 1; }

// ---- set-up ----------------------------------------------------------------------

void charge_statistics(const double* q) {
  charges = {0, 0, 0};
  ks.Nq = 0;
  for (int i = 0; i < el.ns; i++) {
    if (q[i] == 0) continue;  // a charge that is not a number counts as nonzero
    if (std::fabs(q[i]) > charges.maxq) charges.maxq = std::fabs(q[i]);
    charges.sumq += q[i];
    charges.sumq2 += q[i] * q[i];
    ks.Nq += 1;
  }
}

struct kcounts {
  int N = 0;        // sign variants
  int triples = 0;  // octant triples
};

// Counting pass. With the rounding test on, returns false at the first bound that lies
// too close to an integer, with its label in `label`.
bool count_vectors(const double* L, bool test, kcounts& c, char& label) {
  c = {};
  for (int kx = 0; kx <= ks.kxmax; kx++) {
    double w = ks.Kk - sqr(kx / L[0]);
    double uy = std::sqrt(w) * L[1];
    if (test && rounding_fails(uy)) return label = 'x', false;
    int kymax = bound(uy);
    for (int ky = 0; ky <= kymax; ky++) {
      double uz = L[2] * std::sqrt(w - sqr(ky / L[1]));
      if (test && rounding_fails(uz)) return label = 'y', false;
      int kzmax = bound(uz);
      for (int kz = (kx == 0 && ky == 0) ? 1 : 0; kz <= kzmax; kz++) {
        c.N += 1 << ((kx > 0) + (ky > 0) + (kz > 0) - 1);
        c.triples += 1;
      }
    }
  }
  return true;
}

// Table pass: the bounds of the counting pass, in the same order of operations.
void build_ktab(const double* L) {
  ks.ktabsize = ks.kxmax + 1;
  try {
    ks.ktab.assign(ks.ktabsize, ktab_row{});
  } catch (const std::bad_alloc&) {
    noheap(heap_ktab);
  }
  for (int kx = 0; kx <= ks.kxmax; kx++) {
    ktab_row& row = ks.ktab[kx];
    row.kymax = bound(L[1] * std::sqrt(ks.Kk - sqr(kx / L[0])));
    allocate(row.kzmax, std::size_t(row.kymax + 1), heap_kzmax);
    for (int ky = 0; ky <= row.kymax; ky++)
      row.kzmax[ky] = bound(L[2] * std::sqrt(ks.Kk - sqr(kx / L[0]) - sqr(ky / L[1])));
  }
}

void release_tables() {
  release(ks.ekk);
  ks.Qblock.reset();
  Q = nullptr;
  release(ks.ktab);
}

// Charged-system test, dielectric checks, banner, a-priori error estimates and the
// box warnings, for the k-vector set just built.
void diagnostics(const double* L, const kcounts& c) {
  double V = L[0] * L[1] * L[2];
  double a = el.alpha, rc = el.cutoff, K = el.kappa, S2 = charges.sumq2;
  double dFr = 2 * std::sqrt(S2 / (rc * V)) / std::exp(sqr(a * rc));
  double dFk = std::sqrt(8 * S2 / (K * V)) * a / PI * std::exp(-sqr(PI * K / a));
  double dEr = S2 * std::sqrt(rc / (2 * V)) / sqr(a * rc) / std::exp(sqr(a * rc));
  double dEk = S2 * a / (K * sqr(PI) * std::sqrt(V * K)) * std::exp(-sqr(PI * K / a));

  if (el.sfmode == 0 && el.alpha >= 0 && sqr(charges.sumq) / charges.sumq2 > 2e-8)
    fatalf(msg_charged, charges.sumq / chargeunit, charges.sumq2 / chargeunit2);
  if (el.epsinf < 0) {
    std::printf(msg_negative_epsinf, el.epsinf);
    std::printf("\n");
  }
  if (std::fabs(el.epsinf + 0.5) < 1e-5) fatalf(msg_epsinf_range, el.epsinf);

  std::printf(msg_banner, el.alpha, el.kappa);
  if (el.estimprint && el.alpha > 0) {
    std::printf(msg_counts, c.N, c.triples);
    std::printf(msg_charge_sums, ks.Nq, charges.sumq2, charges.sumq2 / chargeunit2, charges.sumq);
    std::printf("%s\n", msg_estimates_basis);
    std::printf(msg_energy_error, dEr, dEk);
    std::printf(msg_force_error, charges.maxq, charges.maxq / chargeunit, dFr * charges.maxq,
                dFk * charges.maxq);
    if (dFr * charges.maxq / el.epsr > 1.03) std::printf(msg_r_limit, dFr * charges.maxq / el.epsr, el.epsr);
    if (dFk * charges.maxq / el.epsk > 1.03) std::printf(msg_k_limit, dFk * charges.maxq / el.epsk, el.epsk);
    ks.estimr = std::sqrt(charges.sumq2) * dFr;
    ks.estimk = std::sqrt(charges.sumq2) * dFk;
    std::printf(msg_summarized, ks.estimr, ks.estimk);
    std::printf("%s\n", msg_summarized_nb);
  }
  for (int d = 0; d < 3; d++)
    if (el.cutoff > 0.50000001 * L[d]) std::printf(msg_cutoff_box, d, el.cutoff / L[d]);
}

double setup(int mode, const double* L, const double* q) {
  if (ks.Nkk != -1 && std::fabs(el.kappa - ks.oldkappa) <= 1e-11) return ratio_N_ns();
  ks.oldkappa = el.kappa;
  if (ks.machineprec == 0) ks.machineprec = 1e-9;
  double step = 2 * ks.machineprec;
  bool messages = mode == 0;
  if (messages) std::printf(msg_initializing, el.kappa);

  kcounts c;
  for (int attempt = 1;; attempt++) {
    ks.KX = L[0] * el.kappa;
    ks.Kk = el.kappa * el.kappa;
    if (attempt == 1 && ks.Nkk != -1) release_tables();
    charge_statistics(q);
    if (!(ks.KX < INT_MAX)) noheap(heap_ktab);  // a table that size cannot exist
    ks.kxmax = int(ks.KX);
    char label = 0;
    if (count_vectors(L, messages, c, label)) break;
    el.kappa = el.kappa + step * el.kappa;
    step = step * 1.4;
    std::printf(msg_rounding, label, el.kappa);
    if (attempt == 26) fatal(msg_cannot_round);
    std::printf(msg_initializing, el.kappa);
  }

  build_ktab(L);
  for (double& s : ks.oldL) s = -3e33;
  if (messages && charges.sumq2 != 0) diagnostics(L, c);

  try {
    ks.Qblock = std::make_unique<Q_record>();
    ks.Qblock->S.assign(std::size_t(c.N), complex{0, 0});
  } catch (const std::bad_alloc&) {
    noheap(heap_Q);
  }
  Q = ks.Qblock.get();
  Q->size = 16 * (c.N + 2);
  Q->N = c.N;
  Q->M = {0, 0, 0};
  ks.Nkk = c.triples;
  allocate(ks.ekk, std::size_t(c.triples > 0 ? c.triples : 1), heap_ekk);
  return ratio_N_ns();
}

// ---- weights per box -------------------------------------------------------------

bool box_outside_tolerance(const double* L) {
  for (int d = 0; d < 3; d++)
    if (std::fabs(std::log(L[d] / ks.firstL[d])) > el.boxtol) return true;
  return false;
}

void update_weights(const double* L) {
  if (L[0] == ks.oldL[0] && L[1] == ks.oldL[1] && L[2] == ks.oldL[2]) return;
  if (ks.firstL[0] != 0 && box_outside_tolerance(L)) {
    std::printf(msg_box_changed, 100 * el.boxtol, L[0], L[1], L[2]);
    std::printf("\n");
    el.boxtol = 2 * el.boxtol;
  }
  if (ks.oldL[0] > -1e33 && ks.firstL[0] == 0) {
    std::printf("%s\n", msg_box_variable);
    for (int d = 0; d < 3; d++) ks.firstL[d] = ks.oldL[d];
  }
  ks.PIaq = -sqr(PI / el.alpha);
  if (ks.kxmax + 1 != ks.ktabsize) fatalf(msg_ktab_size, ks.kxmax + 1, ks.ktabsize, ks.KX);

  int N = 0, n = 0;
  for (int kx = 0; kx <= ks.kxmax; kx++) {
    const ktab_row& row = ks.ktab[kx];
    for (int ky = 0; ky <= row.kymax; ky++)
      for (int kz = (kx == 0 && ky == 0) ? 1 : 0; kz <= row.kzmax[ky]; kz++) {
        double m2 = sqr(kx / L[0]) + sqr(ky / L[1]) + sqr(kz / L[2]);
        if (std::size_t(n) < ks.ekk.size()) ks.ekk[n] = 4 / (L[0] * L[1] * L[2] * m2) * std::exp(ks.PIaq * m2);
        N += 1 << ((kx > 0) + (ky > 0) + (kz > 0) - 1);
        n++;
      }
  }
  int QN = ks.Qblock ? ks.Qblock->N : 0;
  if (N != QN || n != ks.Nkk) fatalf(msg_internal_count, N, QN, n, ks.Nkk);
  for (int d = 0; d < 3; d++) ks.oldL[d] = L[d];
}

// ---- per configuration -----------------------------------------------------------

// Number of nonzero charges; the tables of the set-up hold exactly Nq of them.
int count_nonzero(const double* q) {
  int n = 0;
  for (int i = 0; i < el.ns; i++)
    if (q[i] != 0) n++;
  return n;
}

// Slot 0 of every nonzero charge = (q, 0).
void reset_slot0(const double* q) {
  if (count_nonzero(q) != ks.Nq) error(err_Nq);
  int o = 0;
  for (int i = 0; i < el.ns; i++)
    if (q[i] != 0) ks.qtab[o++][0] = {q[i], 0};
}

// Walks the octant triples in triple order, keeping slots 0 to 6 of every charge equal
// to the phase products of the triple in hand, and calls visit(kx, ky, kz) per triple.
template <class Visit>
void walk_triples(Visit&& visit) {
  const int Nq = ks.Nq;
  for (int kx = 0; kx <= ks.kxmax; kx++) {
    if (kx > 0)
      for (int o = 0; o < Nq; o++) ks.qtab[o][0] = mul(ks.qtab[o][0], ks.ex[o]);
    for (int o = 0; o < Nq; o++) ks.qtab[o][1] = ks.qtab[o][2] = ks.qtab[o][0];
    const ktab_row& row = ks.ktab[kx];
    for (int ky = 0; ky <= row.kymax; ky++) {
      for (int o = 0; o < Nq; o++) {
        slots& s = ks.qtab[o];
        if (ky > 0) {
          s[1] = mul(s[1], ks.ey[o]);
          s[2] = mulconj(s[2], ks.ey[o]);
        }
        s[3] = s[4] = s[1];
        s[5] = s[6] = s[2];
      }
      for (int kz = (kx == 0 && ky == 0) ? 1 : 0; kz <= row.kzmax[ky]; kz++) {
        if (kz > 0)
          for (int o = 0; o < Nq; o++) {
            slots& s = ks.qtab[o];
            s[3] = mul(s[3], ks.ez[o]);
            s[4] = mulconj(s[4], ks.ez[o]);
            s[5] = mul(s[5], ks.ez[o]);
            s[6] = mulconj(s[6], ks.ez[o]);
          }
        visit(kx, ky, kz);
      }
    }
  }
}

double structure_factors(const double* L, const vector* r, const double* q) {
  Q->M = {0, 0, 0};
  allocate(ks.qtab, std::size_t(ks.Nq), heap_qtab);
  allocate(ks.ex, std::size_t(ks.Nq), heap_ex);
  allocate(ks.ey, std::size_t(ks.Nq), heap_ey);
  allocate(ks.ez, std::size_t(ks.Nq), heap_ez);
  double fx = 2 * PI / L[0], fy = 2 * PI / L[1], fz = 2 * PI / L[2];
  if (count_nonzero(q) != ks.Nq) error(err_Nq);
  int o = 0;
  for (int i = 0; i < el.ns; i++) {
    if (q[i] == 0) continue;
    Q->M.x += q[i] * r[i].x;
    Q->M.y += q[i] * r[i].y;
    Q->M.z += q[i] * r[i].z;
    ks.qtab[o][0] = {q[i], 0};
    ks.ex[o] = {std::cos(fx * r[i].x), std::sin(fx * r[i].x)};
    ks.ey[o] = {std::cos(fy * r[i].y), std::sin(fy * r[i].y)};
    ks.ez[o] = {std::cos(fz * r[i].z), std::sin(fz * r[i].z)};
    o++;
  }

  ks.kxmax = int(ks.KX);
  std::size_t j = 0;
  const int Nq = ks.Nq;
  walk_triples([&](int kx, int ky, int kz) {
    variants v = variants_of(kx, ky, kz);
    for (int k = 0; k < v.count; k++, j++) {
      complex S{0, 0};
      for (int o = 0; o < Nq; o++) {
        S.re += ks.qtab[o][v.slot[k]].re;
        S.im += ks.qtab[o][v.slot[k]].im;
      }
      if (j < Q->S.size()) Q->S[j] = S;
    }
  });
  return ratio_N_ns();
}

// Adds w A m_v to the force of every charge for each variant of the triple, in the
// components in which the triple is nonzero. j is the index of its first variant.
void add_triple_forces(int kx, int ky, int kz, const double* L, const variants& v, double w, std::size_t j) {
  const int Nq = ks.Nq;
  for (int k = 0; k < v.count; k++) {
    complex S = j + k < Q->S.size() ? Q->S[j + k] : complex{0, 0};
    double mx = kx / L[0], my = ysign(v.slot[k]) * ky / L[1], mz = zsign(v.slot[k]) * kz / L[2];
    for (int o = 0; o < Nq; o++) {
      complex c = ks.qtab[o][v.slot[k]];
      double A = c.im * S.re - c.re * S.im;
      if (kx) ks.F[o].x += w * A * mx;
      if (ky) ks.F[o].y += w * A * my;
      if (kz) ks.F[o].z += w * A * mz;
    }
  }
}

double energy_forces(vector* f, const double* L, const vector* r, const double* q) {
  // The phase tables come from mode 1 of this configuration; a caller that skipped it
  // gets them made here rather than a read of tables that do not exist.
  if (ks.ex.size() != std::size_t(ks.Nq)) structure_factors(L, r, q);
  allocate(ks.F, std::size_t(ks.Nq), heap_F);
  reset_slot0(q);
  ks.kxmax = int(ks.KX);

  std::size_t j = 0, n = 0;
  double E = 0;
  double acc[6] = {0, 0, 0, 0, 0, 0};  // xx, yy, zz, yz, zx, xy
  walk_triples([&](int kx, int ky, int kz) {
    variants v = variants_of(kx, ky, kz);
    double w = n < ks.ekk.size() ? ks.ekk[n] : 0;
    if (!el.measure) {
      if (!(el.alpha >= 0)) error(err_measure);
      add_triple_forces(kx, ky, kz, L, v, w, j);
      j += v.count;
    } else if (el.sfmode == 0) {
      double mx = kx / L[0], my = ky / L[1], mz = kz / L[2];
      double m2 = mx * mx + my * my + mz * mz;
      double P = 1 / m2 - ks.PIaq;  // 1/m^2 + (pi/alpha)^2
      for (int k = 0; k < v.count; k++) {
        double S2 = j + k < Q->S.size() ? norm2(Q->S[j + k]) : 0;
        double vy = ysign(v.slot[k]) * my, vz = zsign(v.slot[k]) * mz;
        E += w * S2;
        acc[0] += w * P * S2 * mx * mx;
        acc[1] += w * P * S2 * vy * vy;
        acc[2] += w * P * S2 * vz * vz;
        acc[3] += w * P * S2 * vy * vz;
        acc[4] += w * P * S2 * vz * mx;
        acc[5] += w * P * S2 * mx * vy;
      }
      add_triple_forces(kx, ky, kz, L, v, w, j);
      j += v.count;
    } else if (el.sfmode == 1) {
      if (std::fabs(L[0] - L[1]) / (L[1] + L[0]) > 1e-7 || std::fabs(L[0] - L[2]) / (L[0] + L[2]) > 1e-7)
        fatal(msg_not_cube);
      int index = kx * kx + ky * ky + kz * kz;
      if (index > el.sfmax) fatalf(msg_sfr_range, index, el.sfmax);
      double s = 0;
      for (int k = 0; k < v.count; k++) s += norm2(Q->S[j + k]);
      el.sfr[index].count += v.count;
      el.sfr[index].ssum += s;
      j += v.count;
    } else if (el.sfmode == 3) {
      for (int k = 0; k < v.count; k++, j++) {
        if (static_cast<long long>(j) > el.sfmax) fatalf(msg_sf3d_range, int(j), el.sfmax);
        sf3d_entry& e = el.sf3d[j];
        e.kx = kx;
        e.ky = ysign(v.slot[k]) * ky;
        e.kz = zsign(v.slot[k]) * kz;
        e.ssum += norm2(Q->S[j]);
      }
    }
    n++;
  });
  if (el.measure) {
    E = E / (4 * PI);
    for (int d = 0; d < 3; d++) el.virial[d] += E;
    for (int d = 0; d < 6; d++) el.virial[d] += -0.15915494309189535 * acc[d];
  }
  if (j != std::size_t(Q->N)) fatalf(msg_iQ, int(j), Q->N, L[0], L[1], L[2]);

  // Surface term of a sphere of periodic copies in a continuum of epsinf; a slab
  // takes the z dipole only.
  double V = L[0] * L[1] * L[2];
  double X, J;
  vector c;
  const vector& M = Q->M;
  if (!el.slab) {
    X = 4 * PI / ((2 * el.epsinf + 1) * V);
    J = X / 2 * (M.x * M.x + M.y * M.y + M.z * M.z);
    c = {-X * M.x, -X * M.y, -X * M.z};
  } else {
    X = 4 * PI / V;
    J = X / 2 * sqr(M.z);
    c = {0, 0, -X * M.z};
  }
  for (int d = 0; d < 3; d++) el.virial[d] += J;

  if (el.sfmode == 0) {
    int o = 0;
    for (int i = 0; i < el.ns; i++) {
      if (q[i] == 0) continue;
      if (o < ks.Nq) {
        f[i].x += ks.F[o].x + c.x * q[i];
        f[i].y += ks.F[o].y + c.y * q[i];
        f[i].z += ks.F[o].z + c.z * q[i];
        if (el.measure) {
          el.virial[0] += r[i].x * c.x * q[i];
          el.virial[1] += r[i].y * c.y * q[i];
          el.virial[2] += r[i].z * c.z * q[i];
          el.virial[3] += c.y * q[i] * r[i].z;
          el.virial[4] += c.z * q[i] * r[i].x;
          el.virial[5] += c.x * q[i] * r[i].y;
        }
      }
      o++;
    }
    if (o != ks.Nq) fatalf(msg_internal_iq, o, ks.Nq);
  }

  release(ks.F);
  release(ks.qtab);
  release(ks.ez);
  release(ks.ey);
  release(ks.ex);
  if (!el.measure) return 0;
  if (el.sfmode != 0) E = 0;
  return E - el.alpha / 1.7724538509055159 * charges.sumq2 + J;
}

}  // namespace

double Ewald_k_space(int mode, vector* f, const double* L, const vector* r, const double* q) {
  if (el.kappa <= 0) return 0;
  if (mode <= 0) return setup(mode, L, q);
  update_weights(L);
  if (ks.Nq == 0) return 0;
  if (mode == 1) return structure_factors(L, r, q);
  if (mode == 2) return energy_forces(f, L, r, q);
  if (count_nonzero(q) != ks.Nq) error(err_Nq);
  return ratio_N_ns();
}

namespace testing {
void resetkspace() {
  ks = kspace_state{};
  Q = nullptr;
}
int Nkk() { return ks.Nkk; }
int kxmax() { return ks.kxmax; }
void setmachineprec(double tolerance) { ks.machineprec = tolerance; }
}  // namespace testing

}  // namespace ewald
