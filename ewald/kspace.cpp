// Reciprocal-space Ewald sum: the k-vector set-up with its rounding test and error
// estimates, the weights per box, structure factors, energy, forces, virial, the
// structure-factor tables, and the surface and self terms.
//
// Charges are given in the driver's internal units; the messages convert back with
// 408.779582 (and its square for squared charges).
#include <cmath>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "ewald/ewald.h"
#include "ewald/threads.h"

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
  const complex& operator[](int i) const { return s[i]; }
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

// Truncation toward zero of a bound; a bound that is not a number, or one of -1 or
// less (a negative box side), gives -1: no vectors, as the loops up to it give none.
// Bounds are at most kappa times a side, which the set-up keeps inside int.
int bound(double u) { return std::isnan(u) || u <= -1 ? -1 : int(u); }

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
  long long N = 0;        // sign variants
  long long triples = 0;  // octant triples
  long long rows = 0;     // (kx, ky) rows of ktab
};

// Bytes of the tables of a k-vector set: structure factors, weights, and ktab with a
// heap block per kx.
double table_bytes(double N, double triples, double rows) {
  return N * sizeof(complex) + triples * sizeof(double) + rows * sizeof(int) +
         (ks.kxmax + 1.0) * (sizeof(ktab_row) + 16);
}

// A set that cannot be made: Q->N is an int, and the tables must fit in memory.
bool beyond(const kcounts& c, double memory) {
  return c.N > INT_MAX || table_bytes(double(c.N), double(c.triples), double(c.rows)) > memory;
}

// Counting pass. With the rounding test on, returns false at the first bound that lies
// too close to an integer, with its label in `label`. A row of kz is counted at once:
// kz = 0 has one sign variant fewer than every kz > 0. The pass stops as soon as the
// set is beyond `memory`, so it never costs more than the tables it counts.
bool count_vectors(const double* L, bool test, double memory, kcounts& c, char& label) {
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
      int nonzero = (kx > 0) + (ky > 0);
      c.rows += 1;
      if (kzmax >= 0) {
        if (nonzero > 0) {
          c.N += 1LL << (nonzero - 1);
          c.triples += 1;
        }
        c.N += (long long)kzmax << nonzero;
        c.triples += kzmax;
      }
      if (beyond(c, memory)) return true;
    }
  }
  return true;
}

// Fewest k vectors of the sphere |m| <= kappa, from its volume: every point of the
// sphere shrunk by the diagonal of a lattice cell lies in a cell whose lower corner is
// a lattice point of the sphere. A set that cannot be made is refused before it is
// counted, and so is a ktab whose kx rows alone cannot be held.
void refuse_sphere_beyond_memory(const double* L, double memory) {
  double V = L[0] * L[1] * L[2];
  double diagonal = std::sqrt(sqr(1 / L[0]) + sqr(1 / L[1]) + sqr(1 / L[2]));
  double k = el.kappa - diagonal;
  kcounts fewest;
  if (k > 0 && V > 0) {
    double points = 4 * PI / 3 * k * k * k * V;  // k = 0 included, k and -k both
    double N = (points - 1) / 2;
    fewest.N = N < 4e18 ? (long long)N : (long long)4e18;
    fewest.triples = fewest.N / 4;
  }
  if (beyond(fewest, memory)) noheap(heap_Q);
}

// Table pass: the bounds of the counting pass, in the same order of operations.
void build_ktab(const double* L) {
  ks.ktabsize = ks.kxmax + 1;
  try {
    ks.ktab.assign(std::size_t(std::max(ks.ktabsize, 0)), ktab_row{});  // a negative box side: none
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
    std::printf(msg_counts, int(c.N), int(c.triples));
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
  const double memory = memorybytes();
  for (int attempt = 1;; attempt++) {
    ks.KX = L[0] * el.kappa;
    ks.Kk = el.kappa * el.kappa;
    if (attempt == 1 && ks.Nkk != -1) release_tables();
    charge_statistics(q);
    for (int d = 0; d < 3; d++)  // a table that size cannot exist
      if (L[d] * el.kappa >= INT_MAX - 1) noheap(heap_ktab);
    ks.kxmax = bound(ks.KX);
    refuse_sphere_beyond_memory(L, memory);
    char label = 0;
    if (count_vectors(L, messages, memory, c, label)) break;
    el.kappa = el.kappa + step * el.kappa;
    step = step * 1.4;
    std::printf(msg_rounding, label, el.kappa);
    if (attempt == 26) fatal(msg_cannot_round);
    std::printf(msg_initializing, el.kappa);
  }

  if (beyond(c, memory)) noheap(heap_Q);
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
  Q->N = int(c.N);
  Q->M = {0, 0, 0};
  ks.Nkk = int(c.triples);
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

// ---- per-charge work arrays -------------------------------------------------------
//
// Two ways to the same numbers with the same arithmetic in the same order: `plainstore`
// keeps the seven slots and the phase factors of a charge together and walks all
// triples for all charges at once; it is the reference. `blockstore` keeps the arrays
// in planes across charges and walks the triples for blocks of charges that stay in
// cache: the structure factors are split over threads by k vectors, each summed over
// the charges in their order, and the forces by charges, each summed over the k
// vectors in their order.

// mul and mulconj of complex numbers held in planes
void mulplanes(std::size_t n, double* __restrict ar, double* __restrict ai, const double* __restrict br,
               const double* __restrict bi) {
  for (std::size_t o = 0; o < n; o++) {
    double re = ar[o] * br[o] - ai[o] * bi[o], im = ar[o] * bi[o] + ai[o] * br[o];
    ar[o] = re;
    ai[o] = im;
  }
}
void mulconjplanes(std::size_t n, double* __restrict ar, double* __restrict ai, const double* __restrict br,
                   const double* __restrict bi) {
  for (std::size_t o = 0; o < n; o++) {
    double re = ar[o] * br[o] + ai[o] * bi[o], im = ai[o] * br[o] - ar[o] * bi[o];
    ar[o] = re;
    ai[o] = im;
  }
}

// Structure factors of the variants of the triple whose first index is j.
void variant_factors(const variants& v, std::size_t j, complex* S) {
  for (int k = 0; k < v.count; k++) S[k] = j + k < Q->S.size() ? Q->S[j + k] : complex{0, 0};
}

// Weight of triple n.
double triple_weight(std::size_t n) { return n < ks.ekk.size() ? ks.ekk[n] : 0; }

// Energy and virial sums of mode 2, in triple order.
struct kterms {
  double E = 0;
  double acc[6] = {0, 0, 0, 0, 0, 0};  // xx, yy, zz, yz, zx, xy
};

// What mode 2 does with a triple besides its forces: the checks, the energy and virial
// terms or the structure-factor table entries. j, the index of the triple's first
// structure factor, moves past the triple's variants where the branch counts them.
// True when the triple's forces are formed.
bool triple_terms(int kx, int ky, int kz, const variants& v, std::size_t n, std::size_t& j, const double* L,
                  kterms& t) {
  if (!el.measure) {
    if (!(el.alpha >= 0)) error(err_measure);
    j += v.count;
    return true;
  }
  if (el.sfmode == 0) {
    double w = triple_weight(n);
    double mx = kx / L[0], my = ky / L[1], mz = kz / L[2];
    double m2 = mx * mx + my * my + mz * mz;
    double P = 1 / m2 - ks.PIaq;  // 1/m^2 + (pi/alpha)^2
    complex S[4];
    variant_factors(v, j, S);
    for (int k = 0; k < v.count; k++) {
      double S2 = norm2(S[k]);
      double vy = ysign(v.slot[k]) * my, vz = zsign(v.slot[k]) * mz;
      t.E += w * S2;
      t.acc[0] += w * P * S2 * mx * mx;
      t.acc[1] += w * P * S2 * vy * vy;
      t.acc[2] += w * P * S2 * vz * vz;
      t.acc[3] += w * P * S2 * vy * vz;
      t.acc[4] += w * P * S2 * vz * mx;
      t.acc[5] += w * P * S2 * mx * vy;
    }
    j += v.count;
    return true;
  }
  if (el.sfmode == 1) {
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
  return false;
}

struct plainstore {
  std::vector<slots> qtab;
  std::vector<complex> ex, ey, ez;
  std::vector<vector> F;

  bool ready(int Nq) const { return ex.size() == std::size_t(Nq); }
  void allocate(int Nq) {
    ewald::allocate(qtab, std::size_t(Nq), heap_qtab);
    ewald::allocate(ex, std::size_t(Nq), heap_ex);
    ewald::allocate(ey, std::size_t(Nq), heap_ey);
    ewald::allocate(ez, std::size_t(Nq), heap_ez);
  }
  void allocateF(int Nq) { ewald::allocate(F, std::size_t(Nq), heap_F); }
  void set(int o, double q, complex x, complex y, complex z) {
    qtab[o][0] = {q, 0};
    ex[o] = x;
    ey[o] = y;
    ez[o] = z;
  }
  void reset(int o, double q) { qtab[o][0] = {q, 0}; }

  template <class Visit>
  void walk(Visit&& visit) {
    const int Nq = ks.Nq;
    for (int kx = 0; kx <= ks.kxmax; kx++) {
      if (kx > 0)
        for (int o = 0; o < Nq; o++) qtab[o][0] = mul(qtab[o][0], ex[o]);
      for (int o = 0; o < Nq; o++) qtab[o][1] = qtab[o][2] = qtab[o][0];
      const ktab_row& row = ks.ktab[kx];
      for (int ky = 0; ky <= row.kymax; ky++) {
        for (int o = 0; o < Nq; o++) {
          slots& s = qtab[o];
          if (ky > 0) {
            s[1] = mul(s[1], ey[o]);
            s[2] = mulconj(s[2], ey[o]);
          }
          s[3] = s[4] = s[1];
          s[5] = s[6] = s[2];
        }
        for (int kz = (kx == 0 && ky == 0) ? 1 : 0; kz <= row.kzmax[ky]; kz++) {
          if (kz > 0)
            for (int o = 0; o < Nq; o++) {
              slots& s = qtab[o];
              s[3] = mul(s[3], ez[o]);
              s[4] = mulconj(s[4], ez[o]);
              s[5] = mul(s[5], ez[o]);
              s[6] = mulconj(s[6], ez[o]);
            }
          visit(kx, ky, kz);
        }
      }
    }
  }

  void sums(const variants& v, complex* S) const {
    for (int k = 0; k < v.count; k++) {
      S[k] = {0, 0};
      for (int o = 0; o < ks.Nq; o++) {
        S[k].re += qtab[o][v.slot[k]].re;
        S[k].im += qtab[o][v.slot[k]].im;
      }
    }
  }

  // F += w A m_v per variant, in the components in which the triple is nonzero
  void add_forces(int kx, int ky, int kz, const double* m, const variants& v, double w, const complex* S) {
    for (int k = 0; k < v.count; k++) {
      double mx = m[0], my = ysign(v.slot[k]) * m[1], mz = zsign(v.slot[k]) * m[2];
      for (int o = 0; o < ks.Nq; o++) {
        complex c = qtab[o][v.slot[k]];
        double A = c.im * S[k].re - c.re * S[k].im;
        if (kx) F[o].x += w * A * mx;
        if (ky) F[o].y += w * A * my;
        if (kz) F[o].z += w * A * mz;
      }
    }
  }

  void factors() {
    std::size_t j = 0;
    walk([&](int kx, int ky, int kz) {
      variants v = variants_of(kx, ky, kz);
      complex S[4];
      sums(v, S);
      for (int k = 0; k < v.count; k++, j++)
        if (j < Q->S.size()) Q->S[j] = S[k];
    });
  }

  std::size_t terms_and_forces(const double* L, kterms& t) {
    std::size_t j = 0, n = 0;
    walk([&](int kx, int ky, int kz) {
      variants v = variants_of(kx, ky, kz);
      std::size_t first = j;
      if (triple_terms(kx, ky, kz, v, n, j, L, t)) {
        double m[3] = {kx / L[0], ky / L[1], kz / L[2]};
        complex S[4];
        variant_factors(v, first, S);
        add_forces(kx, ky, kz, m, v, triple_weight(n), S);
      }
      n++;
    });
    return j;
  }
  vector force(int o) const { return F[o]; }

  void release() {
    ewald::release(F);
    ewald::release(qtab);
    ewald::release(ez);
    ewald::release(ey);
    ewald::release(ex);
  }
};

// The triples with all three components nonzero and kz > 0, most of them: the slot
// steps in kz and the work of the four variants in one pass over the charges, with
// the operations of the separate passes for each charge in the same order.
struct full_slots {
  double *__restrict r3, *__restrict i3, *__restrict r4, *__restrict i4;
  double *__restrict r5, *__restrict i5, *__restrict r6, *__restrict i6;
};

// The clones' resolver runs before the thread sanitizer's runtime is up: none there.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define EWALD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define EWALD_CLONES
#endif

EWALD_CLONES
void step_full(std::size_t n, full_slots s, const double* __restrict zr, const double* __restrict zi) {
  for (std::size_t o = 0; o < n; o++) {
    double br = zr[o], bi = zi[o];
    double a3r = s.r3[o], a3i = s.i3[o], a4r = s.r4[o], a4i = s.i4[o];
    double a5r = s.r5[o], a5i = s.i5[o], a6r = s.r6[o], a6i = s.i6[o];
    s.r3[o] = a3r * br - a3i * bi, s.i3[o] = a3r * bi + a3i * br;
    s.r4[o] = a4r * br + a4i * bi, s.i4[o] = a4i * br - a4r * bi;
    s.r5[o] = a5r * br - a5i * bi, s.i5[o] = a5r * bi + a5i * br;
    s.r6[o] = a6r * br + a6i * bi, s.i6[o] = a6i * br - a6r * bi;
  }
}

// F += w A m_v for the variants (kx, ky, kz), (kx, ky, -kz), (kx, -ky, kz), (kx, -ky, -kz).
EWALD_CLONES
void forces_full(std::size_t n, full_slots s, const complex* S, double w, const double* m, double* __restrict Fx,
                 double* __restrict Fy, double* __restrict Fz) {
  const double mx = m[0], my = m[1], mz = m[2], nmy = -1 * m[1], nmz = -1 * m[2];
  const double S0r = S[0].re, S0i = S[0].im, S1r = S[1].re, S1i = S[1].im;
  const double S2r = S[2].re, S2i = S[2].im, S3r = S[3].re, S3i = S[3].im;
  for (std::size_t o = 0; o < n; o++) {
    double fx = Fx[o], fy = Fy[o], fz = Fz[o];
    double A = s.i3[o] * S0r - s.r3[o] * S0i;
    fx += w * A * mx, fy += w * A * my, fz += w * A * mz;
    A = s.i4[o] * S1r - s.r4[o] * S1i;
    fx += w * A * mx, fy += w * A * my, fz += w * A * nmz;
    A = s.i5[o] * S2r - s.r5[o] * S2i;
    fx += w * A * mx, fy += w * A * nmy, fz += w * A * mz;
    A = s.i6[o] * S3r - s.r6[o] * S3i;
    fx += w * A * mx, fy += w * A * nmy, fz += w * A * nmz;
    Fx[o] = fx, Fy[o] = fy, Fz[o] = fz;
  }
}

// A row (kx, ky) of the k-vector table that holds vectors, with its kz range, its
// first triple n and its first structure factor j.
struct krow {
  int kx, ky, kz0, kzmax;
  std::size_t n, j;
};

struct blockstore {
  static constexpr std::size_t block = 256;  // charges whose slots stay in cache together

  std::vector<double> qv, exr, exi, eyr, eyi, ezr, ezi;  // per nonzero charge
  std::vector<double> Fx, Fy, Fz;
  std::vector<krow> rows;
  std::vector<std::vector<double>> scratch;  // per thread: the 7 slots of a block, re and im

  bool ready(int Nq) const { return exr.size() == std::size_t(Nq); }
  // Slot space for every thread that the next run of tasks may use.
  void make_scratch() {
    try {
      scratch.resize(std::size_t(thread_count()), std::vector<double>(14 * block));
    } catch (const std::bad_alloc&) {
      noheap(heap_qtab);
    }
  }
  void allocate(int Nq) {
    std::size_t n = std::size_t(Nq);
    make_scratch();
    try {
      qv.assign(n, 0);
    } catch (const std::bad_alloc&) {
      noheap(heap_qtab);
    }
    ewald::allocate(exr, n, heap_ex);
    ewald::allocate(exi, n, heap_ex);
    ewald::allocate(eyr, n, heap_ey);
    ewald::allocate(eyi, n, heap_ey);
    ewald::allocate(ezr, n, heap_ez);
    ewald::allocate(ezi, n, heap_ez);
  }
  void allocateF(int Nq) {
    ewald::allocate(Fx, std::size_t(Nq), heap_F);
    ewald::allocate(Fy, std::size_t(Nq), heap_F);
    ewald::allocate(Fz, std::size_t(Nq), heap_F);
  }
  void set(int o, double q, complex x, complex y, complex z) {
    reset(o, q);
    exr[o] = x.re, exi[o] = x.im;
    eyr[o] = y.re, eyi[o] = y.im;
    ezr[o] = z.re, ezi[o] = z.im;
  }
  void reset(int o, double q) { qv[o] = q; }

  // The rows in triple order; false when they do not give the set-up's count of
  // structure factors.
  bool make_rows() {
    rows.clear();
    std::size_t n = 0, j = 0;
    for (int kx = 0; kx <= ks.kxmax; kx++) {
      const ktab_row& row = ks.ktab[kx];
      for (int ky = 0; ky <= row.kymax; ky++) {
        int kz0 = (kx == 0 && ky == 0) ? 1 : 0;
        if (row.kzmax[ky] < kz0) continue;
        rows.push_back({kx, ky, kz0, row.kzmax[ky], n, j});
        for (int kz = kz0; kz <= row.kzmax[ky]; kz++, n++) j += std::size_t(1) << ((kx > 0) + (ky > 0) + (kz > 0) - 1);
      }
    }
    return j == Q->S.size();
  }

  // Slots of the nb charges from o0 for the triples of rows r0 to r1 - 1, each from the
  // start of its recurrence as the plain walk forms it: visit(row, kz, v, n, j, sre, sim)
  // per triple. Only the slots that a variant of the row reads are formed.
  template <class Visit>
  void walk(double* space, std::size_t o0, std::size_t nb, std::size_t r0, std::size_t r1, Visit&& visit) const {
    double *sre[7], *sim[7];
    for (int k = 0; k < 7; k++) sre[k] = space + 2 * k * block, sim[k] = space + (2 * k + 1) * block;
    auto copy = [&](int to, int from) {
      std::copy(sre[from], sre[from] + nb, sre[to]);
      std::copy(sim[from], sim[from] + nb, sim[to]);
    };
    auto mul = [&](int slot, const std::vector<double>& br, const std::vector<double>& bi) {
      mulplanes(nb, sre[slot], sim[slot], br.data() + o0, bi.data() + o0);
    };
    auto mulconj = [&](int slot, const std::vector<double>& br, const std::vector<double>& bi) {
      mulconjplanes(nb, sre[slot], sim[slot], br.data() + o0, bi.data() + o0);
    };
    for (std::size_t o = 0; o < nb; o++) sre[0][o] = qv[o0 + o], sim[0][o] = 0;
    int cx = 0, cy = -1;  // kx of slot 0, ky of slots 1 and 2 (-1: not yet set)
    for (std::size_t r = r0; r < r1; r++) {
      const krow& row = rows[r];
      const int kx = row.kx, ky = row.ky;
      for (; cx < kx; cx++, cy = -1) mul(0, exr, exi);
      if (cy < 0) {
        copy(1, 0);
        if (kx > 0) copy(2, 0);
        cy = 0;
      }
      for (; cy < ky; cy++) {
        mul(1, eyr, eyi);
        if (kx > 0) mulconj(2, eyr, eyi);
      }
      bool full = kx > 0 && ky > 0, origin = kx == 0 && ky == 0;
      copy(3, 1);
      if (!origin && row.kzmax > 0) copy(4, 1);
      if (full) copy(5, 2);
      if (full && row.kzmax > 0) copy(6, 2);
      std::size_t n = row.n, j = row.j;
      for (int kz = row.kz0; kz <= row.kzmax; kz++) {
        if (kz > 0 && full) {
          step_full(nb, {sre[3], sim[3], sre[4], sim[4], sre[5], sim[5], sre[6], sim[6]}, ezr.data() + o0,
                    ezi.data() + o0);
        } else if (kz > 0) {
          mul(3, ezr, ezi);
          if (!origin) mulconj(4, ezr, ezi);
        }
        variants v = variants_of(kx, ky, kz);
        visit(row, kz, v, n, j, sre, sim);
        n++;
        j += v.count;
      }
    }
  }

  // S += the slots of the variants over nb charges, side by side in one pass, each in
  // charge order; the running sums stay in registers.
  static void add_sums(std::size_t nb, const variants& v, double* const* sre, double* const* sim, complex* S) {
    const double *r0 = sre[v.slot[0]], *i0 = sim[v.slot[0]];
    double a0 = S[0].re, b0 = S[0].im;
    if (v.count == 1) {
      for (std::size_t o = 0; o < nb; o++) a0 += r0[o], b0 += i0[o];
      S[0] = {a0, b0};
      return;
    }
    const double *r1 = sre[v.slot[1]], *i1 = sim[v.slot[1]];
    double a1 = S[1].re, b1 = S[1].im;
    if (v.count == 2) {
      for (std::size_t o = 0; o < nb; o++) a0 += r0[o], b0 += i0[o], a1 += r1[o], b1 += i1[o];
      S[0] = {a0, b0};
      S[1] = {a1, b1};
      return;
    }
    const double *r2 = sre[v.slot[2]], *i2 = sim[v.slot[2]];
    const double *r3 = sre[v.slot[3]], *i3 = sim[v.slot[3]];
    double a2 = S[2].re, b2 = S[2].im, a3 = S[3].re, b3 = S[3].im;
    for (std::size_t o = 0; o < nb; o++) {
      a0 += r0[o], b0 += i0[o], a1 += r1[o], b1 += i1[o];
      a2 += r2[o], b2 += i2[o], a3 += r3[o], b3 += i3[o];
    }
    S[0] = {a0, b0};
    S[1] = {a1, b1};
    S[2] = {a2, b2};
    S[3] = {a3, b3};
  }

  // Rows cut into runs of about equal work, several per thread.
  std::vector<std::size_t> row_runs() const {
    std::size_t work = 0;
    for (const krow& row : rows) work += std::size_t(row.kzmax - row.kz0 + 2);
    std::size_t runs = 4 * std::size_t(thread_count()), per = work / runs + 1, done = 0;
    std::vector<std::size_t> start{0};
    for (std::size_t r = 0; r < rows.size(); r++) {
      done += std::size_t(rows[r].kzmax - rows[r].kz0 + 2);
      if (done >= per * start.size() && r + 1 < rows.size()) start.push_back(r + 1);
    }
    start.push_back(rows.size());
    return start;
  }

  // The rows give the count of the set-up, which the weight update has checked.
  void factors() {
    if (!make_rows()) return;
    make_scratch();
    for (complex& s : Q->S) s = {0, 0};
    const std::vector<std::size_t> runs = row_runs();
    const std::size_t Nq = std::size_t(ks.Nq);
    run_tasks(int(runs.size() - 1), [&](int t, int worker) {
      for (std::size_t o0 = 0; o0 < Nq; o0 += block)
        walk(scratch[worker].data(), o0, std::min(block, Nq - o0), runs[t], runs[t + 1],
             [&](const krow&, int, const variants& v, std::size_t, std::size_t j, double* const* sre,
                 double* const* sim) { add_sums(std::min(block, Nq - o0), v, sre, sim, &Q->S[j]); });
    });
  }

  // One pass over the charges per variant: A once, then the components in which the
  // triple is nonzero.
  template <bool X, bool Y, bool Z>
  static void add_variant(std::size_t n, double* __restrict Fx, double* __restrict Fy, double* __restrict Fz,
                          const double* __restrict cr, const double* __restrict ci, complex S, double w,
                          const double* m) {
    const double mx = m[0], my = m[1], mz = m[2];
    for (std::size_t o = 0; o < n; o++) {
      double A = ci[o] * S.re - cr[o] * S.im;
      if (X) Fx[o] += w * A * mx;
      if (Y) Fy[o] += w * A * my;
      if (Z) Fz[o] += w * A * mz;
    }
  }
  void add_forces(std::size_t o0, std::size_t nb, int kx, int ky, int kz, const double* m, const variants& v,
                  double w, const complex* S, double* const* sre, double* const* sim) {
    if (v.count == 4)
      return forces_full(nb, {sre[3], sim[3], sre[4], sim[4], sre[5], sim[5], sre[6], sim[6]}, S, w, m,
                         Fx.data() + o0, Fy.data() + o0, Fz.data() + o0);
    for (int k = 0; k < v.count; k++) {
      const double* cr = sre[v.slot[k]];
      const double* ci = sim[v.slot[k]];
      const double mv[3] = {m[0], ysign(v.slot[k]) * m[1], zsign(v.slot[k]) * m[2]};
      auto add = [&](auto x, auto y, auto z) {
        add_variant<decltype(x)::value, decltype(y)::value, decltype(z)::value>(
            nb, Fx.data() + o0, Fy.data() + o0, Fz.data() + o0, cr, ci, S[k], w, mv);
      };
      using T = std::true_type;
      using F = std::false_type;
      switch ((kx > 0) * 4 + (ky > 0) * 2 + (kz > 0)) {
        case 1: add(F{}, F{}, T{}); break;
        case 2: add(F{}, T{}, F{}); break;
        case 3: add(F{}, T{}, T{}); break;
        case 4: add(T{}, F{}, F{}); break;
        case 5: add(T{}, F{}, T{}); break;
        case 6: add(T{}, T{}, F{}); break;
        default: add(T{}, T{}, T{}); break;
      }
    }
  }

  // The checks and sums of every triple in order first, then the forces, which only
  // the sum of the energy terms can follow: nothing is visible of them before.
  std::size_t terms_and_forces(const double* L, kterms& t) {
    std::size_t j = 0;
    bool forces = false;
    if (!make_rows()) return j;
    for (const krow& row : rows)
      for (int kz = row.kz0; kz <= row.kzmax; kz++) {
        variants v = variants_of(row.kx, row.ky, kz);
        forces = triple_terms(row.kx, row.ky, kz, v, row.n + std::size_t(kz - row.kz0), j, L, t) || forces;
      }
    // Forces of a structure-factor run are never added to f.
    if (!forces || el.sfmode != 0) return j;
    make_scratch();
    const std::size_t Nq = std::size_t(ks.Nq);
    const std::size_t per = std::min(block, std::max<std::size_t>(8, (Nq / (4 * std::size_t(thread_count())) + 7) / 8 * 8));
    run_tasks(int((Nq + per - 1) / per), [&](int t, int worker) {
      std::size_t o0 = std::size_t(t) * per, nb = std::min(per, Nq - o0);
      walk(scratch[worker].data(), o0, nb, 0, rows.size(),
           [&](const krow& row, int kz, const variants& v, std::size_t n, std::size_t j, double* const* sre,
               double* const* sim) {
             double m[3] = {row.kx / L[0], row.ky / L[1], kz / L[2]};
             complex S[4];
             variant_factors(v, j, S);
             add_forces(o0, nb, row.kx, row.ky, kz, m, v, triple_weight(n), S, sre, sim);
           });
    });
    return j;
  }
  vector force(int o) const { return {Fx[o], Fy[o], Fz[o]}; }

  void release() {
    for (auto* p : {&Fx, &Fy, &Fz, &qv}) ewald::release(*p);
    for (auto* p : {&ezr, &ezi, &eyr, &eyi, &exr, &exi}) ewald::release(*p);
    ewald::release(scratch);
  }
};

plainstore plain;
blockstore blocks;
bool useplain = false;

template <class Store>
double structure_factors(Store& st, const double* L, const vector* r, const double* q) {
  Q->M = {0, 0, 0};
  st.allocate(ks.Nq);
  double fx = 2 * PI / L[0], fy = 2 * PI / L[1], fz = 2 * PI / L[2];
  if (count_nonzero(q) != ks.Nq) error(err_Nq);
  int o = 0;
  for (int i = 0; i < el.ns; i++) {
    if (q[i] == 0) continue;
    Q->M.x += q[i] * r[i].x;
    Q->M.y += q[i] * r[i].y;
    Q->M.z += q[i] * r[i].z;
    st.set(o, q[i], {std::cos(fx * r[i].x), std::sin(fx * r[i].x)}, {std::cos(fy * r[i].y), std::sin(fy * r[i].y)},
           {std::cos(fz * r[i].z), std::sin(fz * r[i].z)});
    o++;
  }

  ks.kxmax = bound(ks.KX);
  st.factors();
  return ratio_N_ns();
}

template <class Store>
double energy_forces(Store& st, vector* f, const double* L, const vector* r, const double* q) {
  // The phase tables come from mode 1 of this configuration; a caller that skipped it
  // gets them made here rather than a read of tables that do not exist.
  if (!st.ready(ks.Nq)) structure_factors(st, L, r, q);
  st.allocateF(ks.Nq);
  if (count_nonzero(q) != ks.Nq) error(err_Nq);
  for (int i = 0, o = 0; i < el.ns; i++)
    if (q[i] != 0) st.reset(o++, q[i]);
  ks.kxmax = bound(ks.KX);

  kterms t;
  std::size_t j = st.terms_and_forces(L, t);
  double E = t.E;
  if (el.measure) {
    E = E / (4 * PI);
    for (int d = 0; d < 3; d++) el.virial[d] += E;
    for (int d = 0; d < 6; d++) el.virial[d] += -0.15915494309189535 * t.acc[d];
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
        vector F = st.force(o);
        f[i].x += F.x + c.x * q[i];
        f[i].y += F.y + c.y * q[i];
        f[i].z += F.z + c.z * q[i];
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

  st.release();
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
  if (mode == 1) return useplain ? structure_factors(plain, L, r, q) : structure_factors(blocks, L, r, q);
  if (mode == 2) return useplain ? energy_forces(plain, f, L, r, q) : energy_forces(blocks, f, L, r, q);
  if (count_nonzero(q) != ks.Nq) error(err_Nq);
  return ratio_N_ns();
}

namespace testing {
void resetkspace() {
  ks = kspace_state{};
  Q = nullptr;
  plain.release();
  blocks.release();
}
void plainkspace(bool on) { useplain = on; }
int Nkk() { return ks.Nkk; }
int kxmax() { return ks.kxmax; }
void setmachineprec(double tolerance) { ks.machineprec = tolerance; }
}  // namespace testing

}  // namespace ewald
