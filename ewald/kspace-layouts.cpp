#include "ewald/kspace-layouts.h"

#include <algorithm>
#include <type_traits>

#include "ewald/threads.h"

namespace ewald {

namespace {

constexpr const char* heap_qtab = "no heap for qtab\n";
constexpr const char* heap_ex = "no heap for ex\n";
constexpr const char* heap_ey = "no heap for ey\n";
constexpr const char* heap_ez = "no heap for ez\n";
constexpr const char* heap_F = "no heap for F\n";

}  // namespace

// ---- charge by charge: the reference ---------------------------------------------

void chargewise_store::allocate(int Nq) {
  ewald::allocate(qtab, std::size_t(Nq), heap_qtab);
  ewald::allocate(ex, std::size_t(Nq), heap_ex);
  ewald::allocate(ey, std::size_t(Nq), heap_ey);
  ewald::allocate(ez, std::size_t(Nq), heap_ez);
}

void chargewise_store::allocateF(int Nq) { ewald::allocate(F, std::size_t(Nq), heap_F); }

void chargewise_store::set(int o, double q, complex x, complex y, complex z) {
  qtab[o][0] = {q, 0};
  ex[o] = x;
  ey[o] = y;
  ez[o] = z;
}

// Slot 0 one step on in kx (none at kx = 0), then slots 1 and 2 from it.
inline void chargewise_store::start_kx(int Nq, int kx) {
  if (kx > 0)
    for (int o = 0; o < Nq; o++) qtab[o][0] = mul(qtab[o][0], ex[o]);
  for (int o = 0; o < Nq; o++) qtab[o][1] = qtab[o][2] = qtab[o][0];
}

// Slots 1 and 2 one step on in +ky and -ky (none at ky = 0), then slots 3 to 6 from them.
inline void chargewise_store::start_ky(int Nq, int ky) {
  for (int o = 0; o < Nq; o++) {
    slots& s = qtab[o];
    if (ky > 0) {
      s[1] = mul(s[1], ey[o]);
      s[2] = mulconj(s[2], ey[o]);
    }
    s[3] = s[4] = s[1];
    s[5] = s[6] = s[2];
  }
}

// Slots 3 to 6 one step on in +kz and -kz.
inline void chargewise_store::step_kz(int Nq) {
  for (int o = 0; o < Nq; o++) {
    slots& s = qtab[o];
    s[3] = mul(s[3], ez[o]);
    s[4] = mulconj(s[4], ez[o]);
    s[5] = mul(s[5], ez[o]);
    s[6] = mulconj(s[6], ez[o]);
  }
}

// Every triple in triple order with its slots formed by the recurrences in kx, ky, kz:
// visit(kx, ky, kz) per triple.
template <class Visit>
void chargewise_store::walk(const ktables& k, Visit&& visit) {
  for (int kx = 0; kx <= k.kxmax; kx++) {
    start_kx(k.Nq, kx);
    const ktab_row& row = k.ktab[kx];
    for (int ky = 0; ky <= row.kymax; ky++) {
      start_ky(k.Nq, ky);
      for (int kz = first_kz(kx, ky); kz <= row.kzmax[ky]; kz++) {
        if (kz > 0) step_kz(k.Nq);
        visit(kx, ky, kz);
      }
    }
  }
}

// The running sums are locals: S may point anywhere, and a store through it would
// make every slot be read again.
void chargewise_store::sums(int Nq, const variants& v, complex* S) const {
  const slots* qt = qtab.data();
  for (int k = 0; k < v.count; k++) {
    const int slot = v.slot[k];
    complex sum = {0, 0};
    for (int o = 0; o < Nq; o++) {
      sum.re += qt[o][slot].re;
      sum.im += qt[o][slot].im;
    }
    S[k] = sum;
  }
}

// F += w A m_v per variant, in the components in which the triple is nonzero
void chargewise_store::add_forces(int Nq, int kx, int ky, int kz, const double* m,
                                  const variants& v, double w, const complex* S) {
  for (int k = 0; k < v.count; k++) {
    const int slot = v.slot[k];
    double mx = m[0], my = ysign(slot) * m[1], mz = zsign(slot) * m[2];
    // Locals, which the stores into the forces cannot change.
    const complex Sv = S[k];
    const slots* qt = qtab.data();
    vector* f = F.data();
    for (int o = 0; o < Nq; o++) {
      complex c = qt[o][slot];
      double A = c.im * Sv.re - c.re * Sv.im;
      if (kx) f[o].x += w * A * mx;
      if (ky) f[o].y += w * A * my;
      if (kz) f[o].z += w * A * mz;
    }
  }
}

void chargewise_store::factors(const ktables& k) {
  std::size_t j = 0;
  walk(k, [&](int kx, int ky, int kz) {
    variants v = variants_of(kx, ky, kz);
    complex S[4];
    sums(k.Nq, v, S);
    for (int i = 0; i < v.count; i++, j++)
      if (j < k.S.size()) k.S[j] = S[i];
  });
}

std::size_t chargewise_store::terms_and_forces(const ktables& k, const double* L,
                                               const triple_terms& terms) {
  std::size_t j = 0, n = 0;
  walk(k, [&](int kx, int ky, int kz) {
    variants v = variants_of(kx, ky, kz);
    std::size_t first = j;
    if (terms(kx, ky, kz, v, n, j)) {
      double m[3] = {kx / L[0], ky / L[1], kz / L[2]};
      complex S[4];
      k.factors_of(v, first, S);
      add_forces(k.Nq, kx, ky, kz, m, v, k.weight(n), S);
    }
    n++;
  });
  return j;
}

void chargewise_store::release() {
  ewald::release(F);
  ewald::release(qtab);
  ewald::release(ez);
  ewald::release(ey);
  ewald::release(ex);
}

// ---- in planes across charges, in blocks over threads ----------------------------

namespace {

// mul and mulconj of complex numbers held in planes
void mulplanes(std::size_t n, double* __restrict ar, double* __restrict ai,
               const double* __restrict br, const double* __restrict bi) {
  for (std::size_t o = 0; o < n; o++) {
    double re = ar[o] * br[o] - ai[o] * bi[o], im = ar[o] * bi[o] + ai[o] * br[o];
    ar[o] = re;
    ai[o] = im;
  }
}
void mulconjplanes(std::size_t n, double* __restrict ar, double* __restrict ai,
                   const double* __restrict br, const double* __restrict bi) {
  for (std::size_t o = 0; o < n; o++) {
    double re = ar[o] * br[o] + ai[o] * bi[o], im = ai[o] * br[o] - ar[o] * bi[o];
    ar[o] = re;
    ai[o] = im;
  }
}

// The triples with all three components nonzero and kz > 0, most of them: the slot
// steps in kz and the work of the four variants in one pass over the charges, with
// the operations of the separate passes for each charge in the same order.
struct full_slots {
  double* __restrict r3, * __restrict i3, * __restrict r4, * __restrict i4;
  double* __restrict r5, * __restrict i5, * __restrict r6, * __restrict i6;
};

// The clones' resolver runs before the thread sanitizer's runtime is up: none there.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define EWALD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define EWALD_CLONES
#endif

EWALD_CLONES
void step_full(std::size_t n, full_slots s, const double* __restrict zr,
               const double* __restrict zi) {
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
void forces_full(std::size_t n, full_slots s, const complex* S, double w, const double* m,
                 double* __restrict Fx, double* __restrict Fy, double* __restrict Fz) {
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

}  // namespace

// The seven slots of the nb charges of a block from o0, re and im in planes.
struct planewise_store::block_slots {
  std::size_t o0, nb;
  double* re[7];
  double* im[7];

  block_slots(double* space, std::size_t block, std::size_t o0, std::size_t nb) : o0(o0), nb(nb) {
    for (int k = 0; k < 7; k++) re[k] = space + 2 * k * block, im[k] = space + (2 * k + 1) * block;
  }
  void copy(int to, int from) {
    std::copy(re[from], re[from] + nb, re[to]);
    std::copy(im[from], im[from] + nb, im[to]);
  }
  void mul(int slot, const std::vector<double>& br, const std::vector<double>& bi) {
    mulplanes(nb, re[slot], im[slot], br.data() + o0, bi.data() + o0);
  }
  void mulconj(int slot, const std::vector<double>& br, const std::vector<double>& bi) {
    mulconjplanes(nb, re[slot], im[slot], br.data() + o0, bi.data() + o0);
  }
  full_slots full() { return {re[3], im[3], re[4], im[4], re[5], im[5], re[6], im[6]}; }
};

namespace {

// S += the slots of the variants over nb charges, side by side in one pass, each in
// charge order; the running sums stay in registers, which this function has to itself
// (inlined into the walk, its pointers spill).
[[gnu::noinline]] void add_sums(std::size_t nb, const variants& v, double* const* sre,
                                double* const* sim, complex* S) {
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

// One pass over the charges per variant: A once, then the components in which the
// triple is nonzero.
template <bool X, bool Y, bool Z>
void add_variant(std::size_t n, double* __restrict Fx, double* __restrict Fy, double* __restrict Fz,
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

}  // namespace

void planewise_store::allocate(int Nq) {
  std::size_t n = std::size_t(Nq);
  make_scratch();
  ewald::allocate(qv, n, heap_qtab);
  ewald::allocate(exr, n, heap_ex);
  ewald::allocate(exi, n, heap_ex);
  ewald::allocate(eyr, n, heap_ey);
  ewald::allocate(eyi, n, heap_ey);
  ewald::allocate(ezr, n, heap_ez);
  ewald::allocate(ezi, n, heap_ez);
}

void planewise_store::allocateF(int Nq) {
  ewald::allocate(Fx, std::size_t(Nq), heap_F);
  ewald::allocate(Fy, std::size_t(Nq), heap_F);
  ewald::allocate(Fz, std::size_t(Nq), heap_F);
}

void planewise_store::set(int o, double q, complex x, complex y, complex z) {
  reset(o, q);
  exr[o] = x.re, exi[o] = x.im;
  eyr[o] = y.re, eyi[o] = y.im;
  ezr[o] = z.re, ezi[o] = z.im;
}

// Slot space for every thread that the next run of tasks may use.
void planewise_store::make_scratch() {
  allocate_or_noheap(heap_qtab, [&] {
    scratch.resize(std::size_t(thread_count()), std::vector<double>(14 * block));
  });
}

// The rows in triple order; false when they do not give the set-up's count of
// structure factors.
bool planewise_store::make_rows(const ktables& k) {
  rows.clear();
  std::size_t n = 0, j = 0;
  for (int kx = 0; kx <= k.kxmax; kx++) {
    const ktab_row& row = k.ktab[kx];
    for (int ky = 0; ky <= row.kymax; ky++) {
      row_count c = count_row(kx, ky, row.kzmax[ky]);
      if (c.triples == 0) continue;
      rows.push_back({kx, ky, first_kz(kx, ky), row.kzmax[ky], n, j});
      n += std::size_t(c.triples);
      j += std::size_t(c.variants);
    }
  }
  return j == k.S.size();
}

// Slots of the nb charges from o0 for the triples of rows r0 to r1 - 1, each from the
// start of its recurrence as the reference walk forms it: visit(row, kz, v, n, j, sre,
// sim) per triple. Only the slots that a variant of the row reads are formed.
template <class Visit>
void planewise_store::walk(double* space, std::size_t o0, std::size_t nb, std::size_t r0,
                           std::size_t r1, Visit&& visit) const {
  block_slots s(space, block, o0, nb);
  for (std::size_t o = 0; o < nb; o++) s.re[0][o] = qv[o0 + o], s.im[0][o] = 0;
  int cx = 0, cy = -1;  // kx of slot 0, ky of slots 1 and 2 (-1: not yet set)
  for (std::size_t r = r0; r < r1; r++) {
    const krow& row = rows[r];
    start_row(s, row, cx, cy);
    std::size_t n = row.n, j = row.j;
    for (int kz = row.kz0; kz <= row.kzmax; kz++) {
      if (kz > 0) step_kz(s, row);
      variants v = variants_of(row.kx, row.ky, kz);
      visit(row, kz, v, n, j, s.re, s.im);
      n++;
      j += v.count;
    }
  }
}

// Slot 0 on to the row's kx and slots 1 and 2 on to its ky from where the block's walk
// left them (cx, cy), then the slots 3 to 6 that the row's variants read. Inlined, as
// is the step in kz, so that the block's slot pointers stay in registers.
[[gnu::always_inline]] inline void planewise_store::start_row(block_slots& s, const krow& row,
                                                              int& cx, int& cy) const {
  const int kx = row.kx, ky = row.ky;
  for (; cx < kx; cx++, cy = -1) s.mul(0, exr, exi);
  if (cy < 0) {
    s.copy(1, 0);
    if (kx > 0) s.copy(2, 0);
    cy = 0;
  }
  for (; cy < ky; cy++) {
    s.mul(1, eyr, eyi);
    if (kx > 0) s.mulconj(2, eyr, eyi);
  }
  bool full = kx > 0 && ky > 0, origin = kx == 0 && ky == 0;
  s.copy(3, 1);
  if (!origin && row.kzmax > 0) s.copy(4, 1);
  if (full) s.copy(5, 2);
  if (full && row.kzmax > 0) s.copy(6, 2);
}

// The row's slots one step on in kz: all four where kx and ky are nonzero, else the
// ones its variants read.
[[gnu::always_inline]] inline void planewise_store::step_kz(block_slots& s, const krow& row) const {
  if (row.kx > 0 && row.ky > 0) {
    step_full(s.nb, s.full(), ezr.data() + s.o0, ezi.data() + s.o0);
    return;
  }
  s.mul(3, ezr, ezi);
  if (row.kx > 0 || row.ky > 0) s.mulconj(4, ezr, ezi);
}

// Rows cut into runs of about equal work, several per thread.
std::vector<std::size_t> planewise_store::row_runs() const {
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

void planewise_store::factors(const ktables& k) {
  if (!make_rows(k)) return;
  make_scratch();
  for (complex& s : k.S) s = {0, 0};
  const std::vector<std::size_t> runs = row_runs();
  const std::size_t Nq = std::size_t(k.Nq);
  run_tasks(int(runs.size() - 1), [&](int t, int worker) {
    for (std::size_t o0 = 0; o0 < Nq; o0 += block)
      walk(scratch[worker].data(), o0, std::min(block, Nq - o0), runs[t], runs[t + 1],
           [&](const krow&, int, const variants& v, std::size_t, std::size_t j, double* const* sre,
               double* const* sim) { add_sums(std::min(block, Nq - o0), v, sre, sim, &k.S[j]); });
  });
}

void planewise_store::add_forces(std::size_t o0, std::size_t nb, int kx, int ky, int kz,
                                 const double* m, const variants& v, double w, const complex* S,
                                 double* const* sre, double* const* sim) {
  if (v.count == 4)
    return forces_full(nb, {sre[3], sim[3], sre[4], sim[4], sre[5], sim[5], sre[6], sim[6]}, S, w,
                       m, Fx.data() + o0, Fy.data() + o0, Fz.data() + o0);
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
std::size_t planewise_store::terms_and_forces(const ktables& k, const double* L,
                                              const triple_terms& terms) {
  std::size_t j = 0;
  bool forces = false;
  if (!make_rows(k)) return j;
  for (const krow& row : rows)
    for (int kz = row.kz0; kz <= row.kzmax; kz++) {
      variants v = variants_of(row.kx, row.ky, kz);
      forces = terms(row.kx, row.ky, kz, v, row.n + std::size_t(kz - row.kz0), j) || forces;
    }
  // Forces of a structure-factor run are never added to f.
  if (!forces || el.sfmode != 0) return j;
  make_scratch();
  const std::size_t Nq = std::size_t(k.Nq);
  const std::size_t per = std::min(
      block, std::max<std::size_t>(8, (Nq / (4 * std::size_t(thread_count())) + 7) / 8 * 8));
  run_tasks(int((Nq + per - 1) / per), [&](int t, int worker) {
    std::size_t o0 = std::size_t(t) * per, nb = std::min(per, Nq - o0);
    walk(scratch[worker].data(), o0, nb, 0, rows.size(),
         [&](const krow& row, int kz, const variants& v, std::size_t n, std::size_t j,
             double* const* sre, double* const* sim) {
           double m[3] = {row.kx / L[0], row.ky / L[1], kz / L[2]};
           complex S[4];
           k.factors_of(v, j, S);
           add_forces(o0, nb, row.kx, row.ky, kz, m, v, k.weight(n), S, sre, sim);
         });
  });
  return j;
}

void planewise_store::release() {
  for (auto* p : {&Fx, &Fy, &Fz, &qv}) ewald::release(*p);
  for (auto* p : {&ezr, &ezi, &eyr, &eyi, &exr, &exi}) ewald::release(*p);
  ewald::release(scratch);
}

}  // namespace ewald
