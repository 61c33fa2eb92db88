#include "overlap/zorvane_fastengine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvane {

unsigned enginethreads(unsigned threads) {
  if (threads > 0) return threads;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

namespace {

constexpr double screening = 1.0e-5;

// Runs body(task) for task = 0 to ntasks - 1 on up to `threads` threads. Every task
// writes its own results only, so which thread runs it never changes a bit. The first
// exception of any task is rethrown here once all threads have stopped.
template <class Body>
void parallelfor(std::int64_t ntasks, unsigned threads, const Body& body) {
  const std::int64_t nthreads = std::min<std::int64_t>(enginethreads(threads), ntasks);
  if (nthreads <= 1) {
    for (std::int64_t task = 0; task < ntasks; ++task) body(task);
    return;
  }
  std::atomic<std::int64_t> next{0};
  std::exception_ptr failure;
  std::mutex failuremutex;
  auto work = [&] {
    try {
      for (std::int64_t task = next.fetch_add(1); task < ntasks; task = next.fetch_add(1)) body(task);
    } catch (...) {
      next.store(ntasks);
      const std::lock_guard<std::mutex> lock(failuremutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(nthreads - 1));
  for (std::int64_t i = 1; i < nthreads; ++i) pool.emplace_back(work);
  work();
  for (auto& th : pool) th.join();
  if (failure) std::rethrow_exception(failure);
}

std::size_t sz(std::int64_t n) { return static_cast<std::size_t>(std::max<std::int64_t>(n, 0)); }

}  // namespace

// ---- MO overlap matrix ----

void fastfillspq(std::int32_t nmo, std::int32_t nbf, const matrix& cmo1, const matrix& cmo2,
                 const matrix& aoovl, matrix& spq, unsigned threads) {
  if (nmo <= 0) return;
  // A tile is prows x qcols elements of spq, each its own running sum in the plain order
  // (a outer, b inner); the q direction is contiguous so that it runs in vector lanes.
  constexpr std::int64_t prows = 2, qcols = 8;
  const std::int64_t n = nmo, nb = std::max<std::int32_t>(nbf, 0);
  const std::int64_t ptiles = (n + prows - 1) / prows, qtiles = (n + qcols - 1) / qcols;

  // w(a, b) = aoovl(nbf + a, b), b contiguous; c2 row p contiguous in a; c1 packed per
  // q tile as [b][q], zero-padded past nmo.
  std::vector<double> w(sz(nb * nb)), c2(sz(n * nb)), c1(sz(qtiles * nb * qcols), 0.0);
  for (std::int64_t a = 1; a <= nb; ++a)
    for (std::int64_t b = 1; b <= nb; ++b) w[sz((a - 1) * nb + (b - 1))] = aoovl(nb + a, b);
  for (std::int64_t p = 1; p <= n; ++p)
    for (std::int64_t a = 1; a <= nb; ++a) c2[sz((p - 1) * nb + (a - 1))] = cmo2(p, a);
  for (std::int64_t q = 1; q <= n; ++q)
    for (std::int64_t b = 1; b <= nb; ++b)
      c1[sz((((q - 1) / qcols) * nb + (b - 1)) * qcols + (q - 1) % qcols)] = cmo1(q, b);

  parallelfor(ptiles * qtiles, threads, [&](std::int64_t task) {
    const std::int64_t p0 = (task / qtiles) * prows + 1, q0 = (task % qtiles) * qcols + 1;
    const std::int64_t p1 = std::min(p0 + 1, n);  // a lone last row is done twice, kept once
    const double* x0 = c2.data() + (p0 - 1) * nb;
    const double* x1 = c2.data() + (p1 - 1) * nb;
    const double* ctile = c1.data() + ((q0 - 1) / qcols) * nb * qcols;
    double s0[qcols] = {}, s1[qcols] = {};
    for (std::int64_t a = 0; a < nb; ++a) {
      const double u0 = x0[a], u1 = x1[a];
      const double* wa = w.data() + a * nb;
      for (std::int64_t b = 0; b < nb; ++b) {
        const double wab = wa[b];
        const double* c = ctile + b * qcols;
        // Unrolled, the sums stay in registers.
#pragma GCC unroll 8
        for (std::int64_t i = 0; i < qcols; ++i) s0[i] = s0[i] + ((c[i] * u0) * wab);
#pragma GCC unroll 8
        for (std::int64_t i = 0; i < qcols; ++i) s1[i] = s1[i] + ((c[i] * u1) * wab);
      }
    }
    for (std::int64_t i = 0; i < qcols && q0 + i <= n; ++i) {
      spq(p0, q0 + i) = s0[i];
      spq(p1, q0 + i) = s1[i];
    }
  });
}

// ---- determinants ----

namespace {

// The elimination of finddet on A (n x n, row by row, n at least 1, overwritten). The
// product of the pivots starts with the sign, then takes the nleading pivots of steps
// done before (by the caller) and then A's own.
double eliminate(double* A, std::int64_t n, const double* leading, std::int64_t nleading) {
  double sign = 1.0;
  for (std::int64_t k = 0; k < n - 1; ++k) {
    double* rowk = A + k * n;
    // Only an exact zero pivot is swapped away; a NaN pivot is eliminated with.
    if (rowk[k] == 0.0) {
      std::int64_t r = k + 1;
      while (r < n && !(A[r * n + k] != 0.0)) ++r;
      if (r >= n) return 0.0;
      std::swap_ranges(rowk, rowk + n, A + r * n);
      sign = -sign;
    }
    for (std::int64_t r = k + 1; r < n; ++r) {
      double* rowr = A + r * n;
      const double f = rowr[k] / rowk[k];
      // Independent elements of one row: these run in vector lanes.
      for (std::int64_t c = k + 1; c < n; ++c) rowr[c] = rowr[c] - (f * rowk[c]);
    }
  }
  double det = sign;
  for (std::int64_t k = 0; k < nleading; ++k) det = det * leading[k];
  for (std::int64_t k = 0; k < n; ++k) det = det * A[k * n + k];
  return det;
}

}  // namespace

double finddetrows(double* A, std::int64_t n) {
  if (n <= 0) return 1.0;
  return eliminate(A, n, nullptr, 0);
}

// ---- determinant overlaps and state overlaps ----

namespace {

// The distinct occupation strings of one spin at one step: each the first n of its
// occupied orbitals (ascending), which is all that the sub-matrices use.
struct spinstrings {
  std::int64_t n = 0;
  std::vector<std::int32_t> occ;            // string s at occ[s * n], 0-based orbitals
  std::vector<std::vector<std::int32_t>> of;  // per state: string of each determinant
  // With no electrons of this spin every determinant has the empty string, number 0.
  std::int64_t count() const { return n > 0 ? static_cast<std::int64_t>(occ.size()) / n : 1; }
};

[[noreturn]] void fail_electroncount() {
  throw std::invalid_argument("determinant with fewer occupied orbitals than the first one");
}

spinstrings distinctstrings(const occtable& table, const statevec<std::int32_t>& ndet, std::int64_t nst,
                            std::int64_t norb, std::int64_t n) {
  spinstrings s;
  s.n = n;
  s.of.resize(sz(nst));
  std::unordered_map<std::string, std::int32_t> index;
  std::vector<std::int32_t> list;
  for (std::int64_t i = 1; i <= nst; ++i) {
    auto& of = s.of[sz(i - 1)];
    of.resize(sz(ndet(i)));
    for (std::int64_t J = 1; J <= ndet(i); ++J) {
      const std::int32_t* occ = table.det(i, J);
      list.clear();
      for (std::int64_t k = 1; k <= norb && static_cast<std::int64_t>(list.size()) < n; ++k)
        if (occ[k - 1] == 1) list.push_back(static_cast<std::int32_t>(k - 1));
      if (static_cast<std::int64_t>(list.size()) < n) fail_electroncount();
      const std::string key(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(std::int32_t));
      const auto [it, added] = index.try_emplace(key, static_cast<std::int32_t>(index.size()));
      if (added) s.occ.insert(s.occ.end(), list.begin(), list.end());
      of[sz(J - 1)] = it->second;
    }
  }
  return s;
}

// Largest coefficient magnitude of the determinants of each string; a NaN anywhere makes
// the string's value NaN, as a NaN product is never screened.
std::vector<double> largestcoefficient(const spinstrings& s, const citable& ci, std::int64_t nst,
                                       const statevec<std::int32_t>& ndet) {
  std::vector<double> largest(sz(std::max<std::int64_t>(s.count(), 1)), 0.0);
  for (std::int64_t i = 1; i <= nst; ++i)
    for (std::int64_t J = 1; J <= ndet(i); ++J) {
      double& l = largest[sz(s.of[sz(i - 1)][sz(J - 1)])];
      const double c = std::fabs(ci(i, J));
      if (std::isnan(c) || std::isnan(l)) l = std::numeric_limits<double>::quiet_NaN();
      else if (c > l) l = c;
    }
  return largest;
}

// Factor (determinant of the sub-matrix) for each pair (step-2 string, step-1 string).
struct factortable {
  std::int64_t rows = 0, cols = 0;
  std::vector<double> f;
  std::vector<std::uint8_t> done;
  double* row(std::int64_t r) { return f.data() + r * cols; }
};

// The first h orbitals that every string of a table holds (the core orbitals, in
// practice) give every sub-matrix the same first h rows and columns. The first h
// elimination steps then split: the multipliers of those rows and the pivot rows'
// entries in the other columns depend on the column string alone, the multipliers of
// the other rows on the row string alone. Each is computed once; a string pair adds the
// h updates to each remaining element, in step order, and eliminates the remaining
// block. Every element sees the plain arithmetic. A zero shared pivot would swap rows,
// so then h = 0 and every pair is eliminated in full.
struct sharedsteps {
  std::int64_t h = 0, rest = 0;  // shared orbitals; order of the remaining block
  std::vector<std::int32_t> core;
  std::vector<double> pivots;    // h
  std::vector<double> g;         // h x h block after its eliminations: row k is pivot row k
  std::vector<double> fc;        // h x h multipliers of the shared rows, (r, k)
  std::vector<double> u;         // per column string, h x rest: pivot rows in the other columns
};

}  // namespace

class fastengine::state {
public:
  state(const model& m, unsigned threads) : m_(m), threads_(threads) {}

  void operator()(citable& c2, matrix& t) {
    t = matrix(m_.nst1, m_.nst2);
    if (!built_) build();
    prepare(fa_, a2_, a1_, sa_, c2);
    prepare(fb_, b2_, b1_, sb_, c2);
    const std::int64_t nst1 = m_.nst1, nst2 = m_.nst2, nmin = std::min(nst1, nst2);
    bool flipped;
    do {
      flipped = false;
      fillcolumns(c2, t);
      // NaN and -0.0 are not below zero.
      for (std::int64_t k = 1; k <= nmin; ++k) {
        if (t(k, k) < 0.0) {
          flipped = true;
          for (std::int64_t J = 1; J <= m_.ndet2(k); ++J) c2(k, J) = -c2(k, J);
        }
      }
    } while (flipped);
  }

private:
  void build() {
    const std::int64_t norb = m_.nhi;
    const electrons counts = countelectrons(m_.ndet1, m_.alpha1, m_.beta1, norb);
    const std::int64_t nalpha = std::max<std::int64_t>(counts.nalpha, 0);
    const std::int64_t nbeta = std::max<std::int64_t>(counts.nbeta, 0);
    a1_ = distinctstrings(m_.alpha1, m_.ndet1, m_.nst1, norb, nalpha);
    b1_ = distinctstrings(m_.beta1, m_.ndet1, m_.nst1, norb, nbeta);
    a2_ = distinctstrings(m_.alpha2, m_.ndet2, m_.nst2, norb, nalpha);
    b2_ = distinctstrings(m_.beta2, m_.ndet2, m_.nst2, norb, nbeta);
    columns_.assign(sz(m_.nst2), columncache{});
    for (auto [table, s2, s1, shared] : {std::tuple{&fa_, &a2_, &a1_, &sa_}, std::tuple{&fb_, &b2_, &b1_, &sb_}}) {
      table->rows = s2->count();
      table->cols = s1->count();
      table->f.assign(sz(table->rows * table->cols), 0.0);
      table->done.assign(sz(table->rows * table->cols), 0);
      *shared = splitsteps(*s2, *s1);
    }
    built_ = true;
  }

  sharedsteps splitsteps(const spinstrings& s2, const spinstrings& s1) const {
    sharedsteps sh;
    const std::int64_t n = s1.n;
    if (n < 2 || s1.count() == 0 || s2.count() == 0) return sh;
    const std::int32_t* ref = s1.occ.data();
    std::int64_t h = n - 1;
    for (const spinstrings* s : {&s1, &s2})
      for (std::int64_t i = 0; i < s->count(); ++i) {
        const std::int32_t* occ = s->occ.data() + i * n;
        std::int64_t same = 0;
        while (same < h && occ[same] == ref[same]) ++same;
        h = same;
      }
    if (h == 0) return sh;
    sh.core.assign(ref, ref + h);
    sh.g.resize(sz(h * h));
    sh.fc.assign(sz(h * h), 0.0);
    sh.pivots.resize(sz(h));
    for (std::int64_t p = 0; p < h; ++p)
      for (std::int64_t q = 0; q < h; ++q) sh.g[sz(p * h + q)] = m_.spq(ref[p] + 1, ref[q] + 1);
    for (std::int64_t k = 0; k < h; ++k) {
      if (sh.g[sz(k * h + k)] == 0.0) return sharedsteps{};
      sh.pivots[sz(k)] = sh.g[sz(k * h + k)];
      for (std::int64_t r = k + 1; r < h; ++r) {
        const double f = sh.g[sz(r * h + k)] / sh.g[sz(k * h + k)];
        sh.fc[sz(r * h + k)] = f;
        for (std::int64_t c = k + 1; c < h; ++c) sh.g[sz(r * h + c)] = sh.g[sz(r * h + c)] - (f * sh.g[sz(k * h + c)]);
      }
    }
    sh.h = h;
    sh.rest = n - h;
    const std::int64_t rest = sh.rest;
    sh.u.resize(sz(s1.count() * h * rest));
    parallelfor(s1.count(), threads_, [&](std::int64_t c1) {
      const std::int32_t* occ = s1.occ.data() + c1 * n + h;
      double* u = sh.u.data() + c1 * h * rest;
      for (std::int64_t r = 0; r < h; ++r)
        for (std::int64_t c = 0; c < rest; ++c) u[r * rest + c] = m_.spq(ref[r] + 1, occ[c] + 1);
      for (std::int64_t k = 0; k < h; ++k)
        for (std::int64_t r = k + 1; r < h; ++r) {
          const double f = sh.fc[sz(r * h + k)];
          for (std::int64_t c = 0; c < rest; ++c) u[r * rest + c] = u[r * rest + c] - (f * u[k * rest + c]);
        }
    });
    return sh;
  }

  // Computes every factor of the table that some unscreened determinant pair needs and
  // that is not known yet. A string pair is needed exactly when its largest coefficient
  // product is not below the threshold: rounding is monotone, so that product is the
  // largest of all its determinant pairs.
  void prepare(factortable& table, const spinstrings& s2, const spinstrings& s1, const sharedsteps& sh,
               const citable& c2) {
    const auto l2 = largestcoefficient(s2, c2, m_.nst2, m_.ndet2);
    const auto l1 = largestcoefficient(s1, m_.ci1, m_.nst1, m_.ndet1);
    const std::int64_t n = s1.n, h = sh.h, rest = n - h, norbs = m_.spq.cols();
    parallelfor(table.rows, threads_, [&](std::int64_t r) {
      double* f = table.row(r);
      std::uint8_t* done = table.done.data() + r * table.cols;
      bool any = false;
      for (std::int64_t c = 0; c < table.cols && !any; ++c) any = !done[c] && !(std::fabs(l1[sz(c)] * l2[sz(r)]) < screening);
      if (!any) return;
      // Rows of the sub-matrix belong to the step-2 string: its spq rows beyond the
      // shared orbitals, gathered once.
      const std::int32_t* occ2 = s2.occ.data() + r * n;
      std::vector<double> rows(sz(rest * norbs));
      for (std::int64_t p = 0; p < rest; ++p)
        for (std::int64_t o = 0; o < norbs; ++o) rows[sz(p * norbs + o)] = m_.spq(occ2[h + p] + 1, o + 1);
      // Multipliers of the shared steps for this string's own rows.
      std::vector<double> l(sz(rest * h)), x(sz(h));
      for (std::int64_t p = 0; p < rest; ++p) {
        for (std::int64_t q = 0; q < h; ++q) x[sz(q)] = m_.spq(occ2[h + p] + 1, sh.core[sz(q)] + 1);
        for (std::int64_t k = 0; k < h; ++k) {
          const double fk = x[sz(k)] / sh.pivots[sz(k)];
          l[sz(p * h + k)] = fk;
          for (std::int64_t q = k + 1; q < h; ++q) x[sz(q)] = x[sz(q)] - (fk * sh.g[sz(k * h + q)]);
        }
      }
      std::vector<double> a(sz(rest * rest));
      for (std::int64_t c = 0; c < table.cols; ++c) {
        if (done[c] || std::fabs(l1[sz(c)] * l2[sz(r)]) < screening) continue;
        const std::int32_t* occ1 = s1.occ.data() + c * n + h;
        const double* u = h > 0 ? sh.u.data() + c * h * rest : nullptr;
        for (std::int64_t p = 0; p < rest; ++p) {
          const double* src = rows.data() + p * norbs;
          double* ap = a.data() + p * rest;
          for (std::int64_t q = 0; q < rest; ++q) ap[q] = src[occ1[q]];
          for (std::int64_t k = 0; k < h; ++k) {
            const double fk = l[sz(p * h + k)];
            const double* uk = u + k * rest;
            for (std::int64_t q = 0; q < rest; ++q) ap[q] = ap[q] - (fk * uk[q]);
          }
        }
        f[c] = n > 0 ? eliminate(a.data(), rest, sh.pivots.data(), h) : 1.0;
        done[c] = 1;
      }
    });
  }

  // Column j of t depends on c2(j, .) alone (ci1 and the factors are fixed), so a column
  // whose coefficients are those of an earlier pass or call, bit for bit, is taken over.
  // One whose coefficients are all negated is negated: every term then changes sign
  // exactly, and so does every partial sum, except that a zero sum is +0.0 either way
  // (a sum that starts at +0.0 never becomes -0.0). A NaN sum is computed again, as the
  // sign of a NaN is not carried through reliably.
  enum class column { same, negated, changed };

  column compare(const citable& c2, std::int64_t j) const {
    const columncache& cache = columns_[sz(j - 1)];
    if (!cache.valid) return column::changed;
    bool same = true, negated = true;
    for (std::int64_t J = 1; J <= m_.ndet2(j) && (same || negated); ++J) {
      const std::uint64_t now = std::bit_cast<std::uint64_t>(c2(j, J));
      const std::uint64_t then = std::bit_cast<std::uint64_t>(cache.c2[sz(J - 1)]);
      same = same && now == then;
      negated = negated && now == (then ^ (std::uint64_t{1} << 63));
    }
    if (same) return column::same;
    if (negated) {
      for (double v : cache.t)
        if (std::isnan(v)) return column::changed;
      return column::negated;
    }
    return column::changed;
  }

  // t for rows 1 to nst1 and columns 1 to nst2, every element as the plain pass makes it.
  void fillcolumns(const citable& c2, matrix& t) {
    const std::int64_t nst1 = m_.nst1, nst2 = m_.nst2;
    std::vector<std::int64_t> changed;
    for (std::int64_t j = 1; j <= nst2; ++j) {
      columncache& cache = columns_[sz(j - 1)];
      const column how = compare(c2, j);
      if (how == column::changed) {
        changed.push_back(j);
        continue;
      }
      for (std::int64_t k = 1; k <= nst1; ++k) {
        double& v = cache.t[sz(k - 1)];
        if (how == column::negated) v = v == 0.0 ? v : -v;
        t(k, j) = v;
      }
      for (std::int64_t J = 1; J <= m_.ndet2(j); ++J) cache.c2[sz(J - 1)] = c2(j, J);
    }
    constexpr std::int64_t group = 4;
    const std::int64_t groups = (nst1 + group - 1) / group;
    parallelfor(groups * static_cast<std::int64_t>(changed.size()), threads_, [&](std::int64_t task) {
      const std::int64_t j = changed[sz(task / groups)], k0 = (task % groups) * group + 1;
      stateoverlaps(k0, std::min(group, nst1 - k0 + 1), j, c2, t);
    });
    for (std::int64_t j : changed) {
      columncache& cache = columns_[sz(j - 1)];
      cache.c2.resize(sz(m_.ndet2(j)));
      for (std::int64_t J = 1; J <= m_.ndet2(j); ++J) cache.c2[sz(J - 1)] = c2(j, J);
      cache.t.resize(sz(nst1));
      for (std::int64_t k = 1; k <= nst1; ++k) cache.t[sz(k - 1)] = t(k, j);
      cache.valid = true;
    }
  }

  // One step-1 state's side of t(k, j).
  struct step1side {
    const std::int32_t* a1 = nullptr;
    const std::int32_t* b1 = nullptr;
    const double* c1 = nullptr;
    std::int64_t n1 = 0;
  };
  step1side side(std::int64_t k) const {
    step1side s;
    s.n1 = m_.ndet1(k);
    if (s.n1 > 0) s = {a1_.of[sz(k - 1)].data(), b1_.of[sz(k - 1)].data(), &m_.ci1(k, 1), s.n1};
    return s;
  }

  // Adds the term of determinant pair (J, I) to s: (ci1(k, I) x c2(j, J)) x detovl(J, I) + s,
  // where a screened pair has the overlap 0.0, as in the plain engine.
  static double addterm(double s, const step1side& k, std::int64_t I, double cJ, const double* farow,
                        const double* fbrow) {
    const double prod = k.c1[I] * cJ;
    // Selected by a bit mask rather than a branch: screened pairs lie scattered.
    const std::uint64_t keep = std::uint64_t{0} - static_cast<std::uint64_t>(!(std::fabs(prod) < screening));
    const double ovl = std::bit_cast<double>(std::bit_cast<std::uint64_t>(farow[k.a1[I]] * fbrow[k.b1[I]]) & keep);
    return (prod * ovl) + s;
  }

  // t(k, j) for k = k0 to k0 + nk - 1, each its own running sum in the plain order (J
  // outer, I inner). Up to four sums advance side by side, which hides the latency of
  // the additions without changing any of them.
  void stateoverlaps(std::int64_t k0, std::int64_t nk, std::int64_t j, const citable& c2, matrix& t) const {
    constexpr std::int64_t width = 4;
    const std::int64_t n2 = m_.ndet2(j);
    step1side k[width];
    double s[width] = {0.0, 0.0, 0.0, 0.0};
    std::int64_t common = nk == width ? std::numeric_limits<std::int64_t>::max() : 0;
    for (std::int64_t i = 0; i < nk; ++i) {
      k[i] = side(k0 + i);
      common = std::min(common, k[i].n1);
    }
    for (std::int64_t J = 0; J < n2; ++J) {
      const double cJ = c2(j, J + 1);
      const double* farow = fa_.f.data() + a2_.of[sz(j - 1)][sz(J)] * fa_.cols;
      const double* fbrow = fb_.f.data() + b2_.of[sz(j - 1)][sz(J)] * fb_.cols;
      std::int64_t I = 0;
      for (; I < common; ++I) {
        s[0] = addterm(s[0], k[0], I, cJ, farow, fbrow);
        s[1] = addterm(s[1], k[1], I, cJ, farow, fbrow);
        s[2] = addterm(s[2], k[2], I, cJ, farow, fbrow);
        s[3] = addterm(s[3], k[3], I, cJ, farow, fbrow);
      }
      for (std::int64_t i = 0; i < nk; ++i)
        for (std::int64_t Ii = I; Ii < k[i].n1; ++Ii) s[i] = addterm(s[i], k[i], Ii, cJ, farow, fbrow);
    }
    for (std::int64_t i = 0; i < nk; ++i) t(k0 + i, j) = s[i];
  }

  const model& m_;
  unsigned threads_;
  bool built_ = false;
  spinstrings a1_, b1_, a2_, b2_;
  factortable fa_, fb_;
  sharedsteps sa_, sb_;
  struct columncache {
    bool valid = false;
    std::vector<double> c2;  // c2(j, .) of the last computation of column j
    std::vector<double> t;   // and its t(., j)
  };
  std::vector<columncache> columns_;
};

fastengine::fastengine(const model& m, unsigned threads) : state_(std::make_shared<state>(m, threads)) {}

void fastengine::calccoups(citable& c2, matrix& t) { (*state_)(c2, t); }

coupsroutine fastengine::routine() {
  return [engine = state_](citable& c2, matrix& t) { (*engine)(c2, t); };
}

}  // namespace zorvane
