// Reciprocal-space Ewald sum: the k-vector set-up with its rounding test, the weights
// per box, the energy and virial terms, the structure-factor tables, and the surface and
// self terms. The tables of the set-up live here for the whole run; the per-charge work
// arrays are in kspace-layouts, the set-up's report in kspace-estimates.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "ewald/constants.h"
#include "ewald/ewald.h"
#include "ewald/kspace-estimates.h"
#include "ewald/kspace-layouts.h"
#include "ewald/kspace-vectors.h"

namespace ewald {

charges_record charges;
// Points into ks.Qblock, which owns the record, so both must be replaced or cleared together.
Q_record* Q = nullptr;

namespace {

// ---- messages --------------------------------------------------------------------

constexpr const char* msg_initializing = "initializing Ewald: kappa=K/L=%g\n";
constexpr const char* msg_rounding =
    "Ewald: possible rounding problem (%c) => kappa increased to %.12g\n";
constexpr const char* msg_cannot_round = "Ewald: cannot solve rounding problems";
constexpr const char* msg_box_changed =
    "variable L with Ewald:\n*** box has changed by >%g%% (log-scale) and k-vectors remain "
    "unchanged\n"
    "*** L=%g %g %g";
constexpr const char* msg_box_variable =
    "WARNING: variable box L with Ewald:\n"
    "(only small changes in L are allowed without restarting the simulation)";
constexpr const char* msg_ktab_size = "ktab size error: requested=%d  allocated with=%d  KX=%g";
constexpr const char* msg_internal_count =
    "internal: Q->N=%d (%d expected)  Nkk=%d (%d expected)\n"
    "*** (may be caused by K rounding problems - try to change K a bit)";
constexpr const char* msg_not_cube =
    "sphericalized version of the structure factor is implemented for a cube only";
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

// ---- file-scope state, kept between calls ----------------------------------------

struct kspace_state {
  // Number of triples with no negative component; -1 means that no set-up has been completed.
  int Nkk = -1;
  double oldkappa = -99;
  // Box for which ekk was computed. The impossible value -3e33 marks the weights as not yet made.
  double oldL[3] = {-3e33, -3e33, -3e33};
  // Reference box for the tolerance test on later changes; the zeros stand until the box changes
  // for the first time.
  double firstL[3] = {0, 0, 0};
  double machineprec = 0;
  // Box side x times kappa at set-up time. Later passes take kxmax from this value rather than
  // from the current box, so the set of k vectors stays fixed while the box varies.
  double KX = 0;
  double Kk = 0;
  int kxmax = 0;
  int ktabsize = 0;
  std::vector<ktab_row> ktab;
  // One weight per triple, in the order of the nested kx, ky, kz loops; the sign variants of a
  // triple share it.
  std::vector<double> ekk;
  int Nq = 0;
  double PIaq = 0;
  std::unique_ptr<Q_record> Qblock;
  double estimr = 0, estimk = 0;  // kept for callers that look; nothing reads them
};
kspace_state ks;

// ---- small pieces ----------------------------------------------------------------

double sqr(double x) { return x * x; }
double ratio_N_ns() { return double(ks.Qblock ? ks.Qblock->N : 0) / double(el.ns); }

// Truncation toward zero of a bound; a bound that is not a number, or one of -1 or
// less (a negative box side), gives -1: no vectors, as the loops up to it give none.
// Bounds are at most kappa times a side, which the set-up keeps inside int.
int bound(double u) { return std::isnan(u) || u <= -1 ? -1 : int(u); }

// Distance of u from the nearest integer below the tolerance: a lattice point lies on
// the sphere |m| = kappa, where truncation may count it or not.
bool rounding_fails(double u) {
  // Both sides of an integer are caught: 7.0000000001 and 6.9999999999 each give d of about 1e-10,
  // below a tolerance of 1e-9, while 7.3 gives 0.3. A value that is not a number compares false
  // and passes.
  double d = std::fabs(0.5 - std::fabs(u - std::trunc(u) - 0.5));
  return ks.machineprec > d;
}

// ---- set-up ----------------------------------------------------------------------

void charge_statistics(const double* q) {
  // Starts from zero each time, because setup calls this again on every rounding attempt.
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
// too close to an integer, with its label in `label`. A row of kz is counted at once.
// The pass stops as soon as the set is beyond `memory`, so it never costs more than
// the tables it counts.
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
      row_count row = count_row(kx, ky, bound(uz));
      c.rows += 1;
      c.N += row.variants;
      c.triples += row.triples;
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
  allocate(ks.ktab, std::size_t(std::max(ks.ktabsize, 0)), heap_ktab);  // a negative box side: none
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
  // Q pointed into the block just freed, so it must not outlive it.
  Q = nullptr;
  release(ks.ktab);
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
  if (messages && charges.sumq2 != 0) report_setup(L, c.N, c.triples, ks.Nq, ks.estimr, ks.estimk);

  allocate_or_noheap(heap_Q, [&] {
    ks.Qblock = std::make_unique<Q_record>();
    ks.Qblock->S.assign(std::size_t(c.N), complex{0, 0});
  });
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
  // The logarithm treats growth and shrinkage alike: with boxtol = 0.05 a side may grow to about
  // 1.051 or shrink to about 0.951 of its reference length.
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
      for (int kz = first_kz(kx, ky); kz <= row.kzmax[ky]; kz++) {
        double m2 = sqr(kx / L[0]) + sqr(ky / L[1]) + sqr(kz / L[2]);
        if (std::size_t(n) < ks.ekk.size())
          ks.ekk[n] = 4 / (L[0] * L[1] * L[2] * m2) * std::exp(ks.PIaq * m2);
        N += variant_count(kx, ky, kz);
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

// ---- what mode 2 does with a triple besides its forces ---------------------------

// Energy and virial sums of mode 2, in triple order.
struct kterms {
  double E = 0;
  double acc[6] = {0, 0, 0, 0, 0, 0};  // xx, yy, zz, yz, zx, xy
};

// Forces only: a negative alpha asks for structure-factor work, which needs measure.
void check_forces_only() {
  if (!(el.alpha >= 0)) error(err_measure);
}

// Energy and virial terms of the triple's variants, triple n with first structure
// factor j.
void add_energy_virial(const ktables& k, int kx, int ky, int kz, const variants& v, std::size_t n,
                       std::size_t j, const double* L, kterms& t) {
  double w = k.weight(n);
  double mx = kx / L[0], my = ky / L[1], mz = kz / L[2];
  double m2 = mx * mx + my * my + mz * mz;
  double P = 1 / m2 - ks.PIaq;  // 1/m^2 + (pi/alpha)^2
  complex S[4];
  k.factors_of(v, j, S);
  for (int i = 0; i < v.count; i++) {
    double S2 = norm2(S[i]);
    double vy = ysign(v.slot[i]) * my, vz = zsign(v.slot[i]) * mz;
    t.E += w * S2;
    t.acc[0] += w * P * S2 * mx * mx;
    t.acc[1] += w * P * S2 * vy * vy;
    t.acc[2] += w * P * S2 * vz * vz;
    t.acc[3] += w * P * S2 * vy * vz;
    t.acc[4] += w * P * S2 * vz * mx;
    t.acc[5] += w * P * S2 * mx * vy;
  }
}

// The sphericalised table, indexed by kx^2 + ky^2 + kz^2, for a cube only.
void add_to_sfr(const ktables& k, int kx, int ky, int kz, const variants& v, std::size_t j,
                const double* L) {
  if (std::fabs(L[0] - L[1]) / (L[1] + L[0]) > 1e-7 ||
      std::fabs(L[0] - L[2]) / (L[0] + L[2]) > 1e-7)
    fatal(msg_not_cube);
  int index = kx * kx + ky * ky + kz * kz;
  if (index > el.sfmax) fatalf(msg_sfr_range, index, el.sfmax);
  double s = 0;
  for (int i = 0; i < v.count; i++) s += norm2(k.S[j + i]);
  el.sfr[index].count += v.count;
  el.sfr[index].ssum += s;
}

// The three-dimensional table, in structure-factor order from j.
void add_to_sf3d(const ktables& k, int kx, int ky, int kz, const variants& v, std::size_t j) {
  for (int i = 0; i < v.count; i++, j++) {
    if (static_cast<long long>(j) > el.sfmax) fatalf(msg_sf3d_range, int(j), el.sfmax);
    sf3d_entry& e = el.sf3d[j];
    e.kx = kx;
    e.ky = ysign(v.slot[i]) * ky;
    e.kz = zsign(v.slot[i]) * kz;
    e.ssum += norm2(k.S[j]);
  }
}

// The terms of a triple by measure and sfmode; j moves past the variants where the
// branch counts them (an unknown sfmode counts none). True when the forces are formed.
bool add_triple_terms(const ktables& k, int kx, int ky, int kz, const variants& v, std::size_t n,
                      std::size_t& j, const double* L, kterms& t) {
  if (!el.measure) {
    check_forces_only();
    j += v.count;
    return true;
  }
  switch (el.sfmode) {
    case 0:
      add_energy_virial(k, kx, ky, kz, v, n, j, L, t);
      j += v.count;
      return true;
    case 1:
      add_to_sfr(k, kx, ky, kz, v, j, L);
      j += v.count;
      return false;
    case 3:
      add_to_sf3d(k, kx, ky, kz, v, j);
      j += v.count;
      return false;
    default: return false;
  }
}

// ---- modes 1 and 2 over the per-charge layouts -----------------------------------

chargewise_store chargewise;
planewise_store planewise;
// Selects the store for modes 1 and 2. If it is switched between them, energy_forces finds the
// other store empty and builds the tables itself.
bool useplain = false;

ktables tables() { return {ks.ktab, ks.kxmax, ks.Nq, ks.ekk, Q->S}; }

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
    st.set(o, q[i], {std::cos(fx * r[i].x), std::sin(fx * r[i].x)},
           {std::cos(fy * r[i].y), std::sin(fy * r[i].y)},
           {std::cos(fz * r[i].z), std::sin(fz * r[i].z)});
    o++;
  }

  ks.kxmax = bound(ks.KX);
  st.factors(tables());
  return ratio_N_ns();
}

// Surface term of a sphere of periodic copies in a continuum of epsinf (a slab takes
// the z dipole only): its energy J and the force c per unit charge.
struct surface {
  double J;
  vector c;
};
surface surface_term(const double* L) {
  double V = L[0] * L[1] * L[2];
  double X;
  const vector& M = Q->M;
  if (!el.slab) {
    X = 4 * PI / ((2 * el.epsinf + 1) * V);
    return {X / 2 * (M.x * M.x + M.y * M.y + M.z * M.z), {-X * M.x, -X * M.y, -X * M.z}};
  }
  X = 4 * PI / V;
  return {X / 2 * sqr(M.z), {0, 0, -X * M.z}};
}

// f += the reciprocal-space and surface forces of the nonzero charges; with measure,
// the virial of the surface forces too.
template <class Store>
void add_forces_to(vector* f, const Store& st, const vector& c, const vector* r, const double* q) {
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
  const ktables k = tables();
  std::size_t j = st.terms_and_forces(
      k, L, [&](int kx, int ky, int kz, const variants& v, std::size_t n, std::size_t& next) {
        return add_triple_terms(k, kx, ky, kz, v, n, next, L, t);
      });
  double E = t.E;
  if (el.measure) {
    E = E / (4 * PI);
    for (int d = 0; d < 3; d++) el.virial[d] += E;
    for (int d = 0; d < 6; d++) el.virial[d] += -one_over_2pi * t.acc[d];
  }
  if (j != std::size_t(Q->N)) fatalf(msg_iQ, int(j), Q->N, L[0], L[1], L[2]);

  const surface s = surface_term(L);
  for (int d = 0; d < 3; d++) el.virial[d] += s.J;
  if (el.sfmode == 0) add_forces_to(f, st, s.c, r, q);

  st.release();
  if (!el.measure) return 0;
  if (el.sfmode != 0) E = 0;
  return E - el.alpha / sqrt_pi * charges.sumq2 + s.J;
}

}  // namespace

double Ewald_k_space(int mode, vector* f, const double* L, const vector* r, const double* q) {
  if (el.kappa <= 0) return 0;
  if (mode <= 0) return setup(mode, L, q);
  update_weights(L);
  if (ks.Nq == 0) return 0;
  if (mode == 1)
    return useplain ? structure_factors(chargewise, L, r, q)
                    : structure_factors(planewise, L, r, q);
  if (mode == 2)
    return useplain ? energy_forces(chargewise, f, L, r, q) : energy_forces(planewise, f, L, r, q);
  if (count_nonzero(q) != ks.Nq) error(err_Nq);
  return ratio_N_ns();
}

namespace testing {
void resetkspace() {
  ks = kspace_state{};
  Q = nullptr;
  chargewise.release();
  planewise.release();
}
void plainkspace(bool on) { useplain = on; }
int Nkk() { return ks.Nkk; }
int kxmax() { return ks.kxmax; }
void setmachineprec(double tolerance) { ks.machineprec = tolerance; }
}  // namespace testing

}  // namespace ewald
