#include "overlap/zorvane_fastengine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "overlap/enginethreads.h"
#include "overlap/storage.h"
#include "overlap/zorvane_factors.h"
#include "textio/textio.h"

namespace zorvane {

namespace {
std::atomic<bool> portable{false};
std::atomic<int> rowsmode{0};
std::atomic<std::int64_t> rowbytes{0};
std::atomic<int> lanesmode{0};
}  // namespace

namespace testhooks {
void portablescans(bool on) { portable.store(on); }
void sharedrows(int mode, std::int64_t blockbytes) {
  rowsmode.store(mode);
  rowbytes.store(blockbytes);
}
void lanesums(int mode) { lanesmode.store(mode); }
}  // namespace testhooks

namespace {

constexpr double screening = 1.0e-5;

std::size_t sz(std::int64_t n) { return static_cast<std::size_t>(std::max<std::int64_t>(n, 0)); }

// body(task) for task = 0 to ntasks - 1 side by side; a failure is reported as the first
// failing task would report it run alone, whichever thread meets its failure first.
template <class Body>
void parallelinorder(std::int64_t ntasks, unsigned threads, const Body& body) {
  std::vector<std::exception_ptr> failed(sz(ntasks));
  parallelfor(ntasks, threads, [&](std::int64_t i) {
    try {
      body(i);
    } catch (...) {
      failed[sz(i)] = std::current_exception();
    }
  });
  for (const auto& f : failed)
    if (f) std::rethrow_exception(f);
}

// Independent jobs side by side, failures reported in the order of the list.
void inorder(unsigned threads, std::initializer_list<std::function<void()>> jobs) {
  const std::vector<std::function<void()>> list(jobs);
  parallelinorder(static_cast<std::int64_t>(list.size()), threads,
                  [&](std::int64_t i) { list[sz(i)](); });
}

// Pieces of work longest first (by their member cost); the last ones, one per thread, are
// cut by split(piece, out) and go longest first after the others, to even out the end.
template <class Piece, class Split>
std::vector<Piece> longestfirst(std::vector<Piece> pieces, unsigned threads, const Split& split) {
  const auto longer = [](const Piece& x, const Piece& y) { return x.cost > y.cost; };
  std::stable_sort(pieces.begin(), pieces.end(), longer);
  const std::size_t whole =
      pieces.size() - std::min(pieces.size(), static_cast<std::size_t>(enginethreads(threads)));
  std::vector<Piece> cut;
  for (std::size_t p = whole; p < pieces.size(); ++p) split(pieces[p], cut);
  std::stable_sort(cut.begin(), cut.end(), longer);
  pieces.resize(whole);
  pieces.insert(pieces.end(), cut.begin(), cut.end());
  return pieces;
}

}  // namespace

// ---- MO overlap matrix ----

namespace {

constexpr std::int64_t spqcols = 8, spqrows = 4;

// Eight elements of one row of spq in the lanes of a vector: written so, the compiler
// keeps each lane its own element instead of vectorising the running sum's direction.
typedef double spqlanes __attribute__((vector_size(spqcols * sizeof(double))));

// spqrows rows of a tile of spq: sum[r][i] each its own running sum over a (outer) and b
// (inner); the rows give independent additions to hide their latency. Wider vector
// units, where the machine has them, take more lanes of the same operations at once.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void spqtile(const double* const* x, const double* w, const double* ctile, std::int64_t nb, double* sum) {
  spqlanes s[spqrows] = {};
  for (std::int64_t a = 0; a < nb; ++a) {
    spqlanes u[spqrows];
    for (std::int64_t r = 0; r < spqrows; ++r) u[r] = spqlanes{} + x[r][a];
    const double* wa = w + a * nb;
    for (std::int64_t b = 0; b < nb; ++b) {
      const spqlanes wab = spqlanes{} + wa[b];
      spqlanes c;
      std::memcpy(&c, ctile + b * spqcols, sizeof c);
#pragma GCC unroll 4
      for (std::int64_t r = 0; r < spqrows; ++r) s[r] = s[r] + ((c * u[r]) * wab);
    }
  }
  std::memcpy(sum, s, sizeof s);
}

}  // namespace

void fastfillspq(std::int32_t nmo, std::int32_t nbf, const matrix& cmo1, const matrix& cmo2,
                 const matrix& aoovl, matrix& spq, unsigned threads) {
  if (nmo <= 0) return;
  // A tile is prows x qcols elements of spq, each its own running sum in the plain order
  // (a outer, b inner); the q direction is contiguous so that it runs in vector lanes.
  constexpr std::int64_t prows = spqrows, qcols = spqcols;
  const std::int64_t n = nmo, nb = std::max<std::int32_t>(nbf, 0);
  const std::int64_t ptiles = (n + prows - 1) / prows, qtiles = (n + qcols - 1) / qcols;

  // w(a, b) = aoovl(nbf + a, b), b contiguous; c2 row p contiguous in a; c1 packed per
  // q tile as [b][q], zero-padded past nmo.
  std::vector<double> w, c2, c1;
  sizeto(w, nb * nb, "AO overlap block of the MO overlap matrix");
  sizeto(c2, n * nb, "step-2 MO coefficients of the MO overlap matrix");
  sizeto(c1, qtiles * nb * qcols, "step-1 MO coefficients of the MO overlap matrix");
  for (std::int64_t a = 1; a <= nb; ++a)
    for (std::int64_t b = 1; b <= nb; ++b) w[sz((a - 1) * nb + (b - 1))] = aoovl(nb + a, b);
  for (std::int64_t p = 1; p <= n; ++p)
    for (std::int64_t a = 1; a <= nb; ++a) c2[sz((p - 1) * nb + (a - 1))] = cmo2(p, a);
  for (std::int64_t q = 1; q <= n; ++q)
    for (std::int64_t b = 1; b <= nb; ++b)
      c1[sz((((q - 1) / qcols) * nb + (b - 1)) * qcols + (q - 1) % qcols)] = cmo1(q, b);

  parallelfor(ptiles * qtiles, threads, [&](std::int64_t task) {
    const std::int64_t p0 = (task / qtiles) * prows + 1, q0 = (task % qtiles) * qcols + 1;
    // Rows past nmo repeat the last one: computed again, kept once.
    const double* x[prows];
    for (std::int64_t r = 0; r < prows; ++r) x[r] = c2.data() + (std::min(p0 + r, n) - 1) * nb;
    const double* ctile = c1.data() + ((q0 - 1) / qcols) * nb * qcols;
    double s[prows * qcols];
    spqtile(x, w.data(), ctile, nb, s);
    for (std::int64_t r = 0; r < prows && p0 + r <= n; ++r)
      for (std::int64_t i = 0; i < qcols && q0 + i <= n; ++i)
        spq(p0 + r, q0 + i) = s[r * qcols + i];
  });
}

// ---- determinants ----

double finddetrows(double* A, std::int64_t n) {
  if (n <= 0) return 1.0;
  return eliminate(A, n, nullptr, 0);
}

// ---- determinant overlaps and state overlaps ----

namespace {

// The distinct occupation strings of one spin at one step: each the first n of its
// occupied orbitals (ascending), which is all that the sub-matrices use.
struct spinstrings {
  std::int64_t nocc = 0;
  std::vector<std::int32_t> occ;                    // string s at occ[s * nocc], 0-based orbitals
  std::vector<std::vector<std::int32_t>> stringof;  // per state: string of each determinant
  // With no electrons of this spin every determinant has the empty string, number 0.
  std::int64_t count() const { return nocc > 0 ? static_cast<std::int64_t>(occ.size()) / nocc : 1; }
};

[[noreturn]] void fail_electroncount() {
  throw std::invalid_argument("determinant with fewer occupied orbitals than the first one");
}

spinstrings distinctstrings(const occtable& table, const statevec<std::int32_t>& ndet,
                            std::int64_t nst, std::int64_t norb, std::int64_t n) {
  spinstrings s;
  s.nocc = n;
  s.stringof.resize(sz(nst));
  std::unordered_map<std::string, std::int32_t> index;
  std::vector<std::int32_t> list;
  for (std::int64_t i = 1; i <= nst; ++i) {
    auto& of = s.stringof[sz(i - 1)];
    sizeto(of, ndet(i), "string numbers of the determinants");
    for (std::int64_t J = 1; J <= ndet(i); ++J) {
      const std::int32_t* occ = table.det(i, J);
      list.clear();
      for (std::int64_t k = 1; k <= norb && static_cast<std::int64_t>(list.size()) < n; ++k)
        if (occ[k - 1] == 1) list.push_back(static_cast<std::int32_t>(k - 1));
      if (static_cast<std::int64_t>(list.size()) < n) fail_electroncount();
      const std::string key(reinterpret_cast<const char*>(list.data()),
                            list.size() * sizeof(std::int32_t));
      const auto [it, added] = index.try_emplace(key, static_cast<std::int32_t>(index.size()));
      if (added) s.occ.insert(s.occ.end(), list.begin(), list.end());
      of[sz(J - 1)] = it->second;
    }
  }
  return s;
}

// big becomes the larger of itself and |c|, or NaN where either is NaN: a NaN product is
// never screened.
void takelargest(double& big, double c) {
  if (std::isnan(c) || std::isnan(big))
    big = std::numeric_limits<double>::quiet_NaN();
  else if (std::fabs(c) > big)
    big = std::fabs(c);
}

// Largest coefficient magnitude of the determinants of each string; a NaN anywhere makes
// the string's value NaN.
std::vector<double> largestcoefficient(const std::vector<std::vector<std::int32_t>>& of,
                                       std::int64_t count, const citable& ci, std::int64_t nst,
                                       const statevec<std::int32_t>& ndet) {
  std::vector<double> largest;
  sizeto(largest, std::max<std::int64_t>(count, 1), "largest coefficients of the strings", 0.0);
  for (std::int64_t i = 1; i <= nst; ++i)
    for (std::int64_t J = 1; J <= ndet(i); ++J)
      takelargest(largest[sz(of[sz(i - 1)][sz(J - 1)])], ci(i, J));
  return largest;
}

// Needed-first order of magnitudes: NaN, then descending (infinity first). For any
// coefficient x the pairs that escape the screening, !(|v x| < threshold), are then a
// prefix of the order: a NaN product is never screened, nor is infinity times zero, and
// rounding keeps the order of the finite products.
bool neededfirst(double a, double b) {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a > b;
}

// Length of the prefix of sorted (needed-first order) whose products with x escape the
// screening.
std::int64_t unscreened(const double* sorted, std::int64_t n, double x) {
  const double ax = std::fabs(x);
  std::int64_t lo = 0, hi = n;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (!(sorted[mid] * ax < screening))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The first h orbitals that every string of a table holds (the core orbitals, in
// practice) give every sub-matrix the same first h rows and columns. The first h
// elimination steps then split: the multipliers of those rows and the pivot rows'
// entries in the other columns depend on the column string alone, the multipliers of
// the other rows on the row string alone. Each is computed once; a string pair adds the
// h updates to each remaining element, in step order, and eliminates the remaining
// block. Every element sees the plain arithmetic. A zero shared pivot would swap rows,
// so then h = 0 and every pair is eliminated in full.
struct sharedsteps {
  std::int64_t nshared = 0, nrest = 0;  // shared orbitals h; order of the remaining block
  std::vector<std::int32_t> coreorbitals;
  std::vector<double> pivots;           // h
  std::vector<double> pivotblock;       // h x h block after its eliminations: row k is pivot row k
  std::vector<double> coremultipliers;  // h x h multipliers of the shared rows, (r, k)
  std::vector<double>
      pivotrowsrest;  // per column string, h x rest: pivot rows in the other columns
  // The pivot rows in the column of every orbital below ncols, h x ncols, which every
  // column string's other orbitals are: a column's entries depend on its orbital alone.
  std::int64_t ncols = 0;
  std::vector<double> pivotrowsorbital;
};

// What one step-2 string brings to its factors: its spq rows beyond the shared orbitals
// and the multipliers of the shared steps for them; work serves the eliminations.
struct rowwork {
  std::vector<double> orbitalrows;  // rest x norbs: spq rows of the string's other orbitals
  std::vector<double> multipliers;  // rest x h: shared-step multipliers of those rows
  std::vector<double> corerow;      // h: one row's core entries while they are eliminated
  std::vector<double> updated;      // rest x ncols: orbitalrows after the shared steps
  factorwork work;
};

// Factors of one spin: the strings of both steps, the shared steps, and either every
// needed factor kept (stored) or none (each computed where a term needs it).
struct spinfactors {
  spinstrings step1, step2;
  sharedsteps shared;
  std::vector<std::int32_t> order1;  // step-1 strings in needed-first order of l1
  std::vector<std::int32_t> rank1;   // position of each step-1 string in that order
  std::vector<double> sorted1;       // l1 in that order
  bool stored = true;
  // Stored: row r holds the factors of the first have[r] step-1 strings of the order.
  std::vector<std::vector<double>> rows;
  std::vector<std::int64_t> have;
  std::vector<std::int64_t> need;  // of the coefficients in hand
  std::int64_t needbytes = 0;
};

// A step-1 determinant as a term needs it: coefficient and string keys side by side.
struct partner {
  double c1;
  std::int32_t akey, bkey;  // rank of the string (kept factors) or the string
};
static_assert(offsetof(partner, bkey) == offsetof(partner, akey) + 4, "keys side by side");

// The distinct determinants of one step, each a pair of an alpha and a beta string.
struct determinants {
  std::int64_t count = 0;
  std::vector<std::int32_t> alpha, beta;        // strings of each determinant
  std::vector<std::vector<std::int32_t>> idof;  // per state: determinant of each position
};

determinants distinctdeterminants(const spinstrings& a, const spinstrings& b, std::int64_t nst,
                                  const statevec<std::int32_t>& ndet) {
  determinants d;
  d.idof.resize(sz(nst));
  std::unordered_map<std::uint64_t, std::int32_t> index;
  for (std::int64_t i = 1; i <= nst; ++i) {
    auto& of = d.idof[sz(i - 1)];
    sizeto(of, ndet(i), "determinant numbers of the states");
    for (std::int64_t J = 0; J < ndet(i); ++J) {
      const std::int32_t x = a.stringof[sz(i - 1)][sz(J)], y = b.stringof[sz(i - 1)][sz(J)];
      const std::uint64_t key =
          (std::uint64_t{static_cast<std::uint32_t>(x)} << 32) | static_cast<std::uint32_t>(y);
      const auto [it, added] = index.try_emplace(key, static_cast<std::int32_t>(d.count));
      if (added) {
        d.alpha.push_back(x);
        d.beta.push_back(y);
        ++d.count;
      }
      of[sz(J)] = it->second;
    }
  }
  return d;
}

// A step-1 determinant as a term through a row of determinant overlaps needs it.
struct rowpartner {
  double c1;
  std::int32_t det;  // its distinct determinant: the place in the row
};

// The ranks of the step-1 determinants are scanned in blocks; a block whose smallest rank
// is at least the unscreened count holds no partner. A pick may write up to pickslack
// entries past those it finds.
constexpr std::int64_t scanblock = 64, pickslack = 16;

// Writes to idx the x with rank[x] < len, ascending, visiting only the blocks whose least
// rank is below len, and (ranked) their ranks to rk; returns their count.
template <bool ranked, class T>
std::int64_t pickportable(const std::int32_t* rank, const std::int32_t* least, std::int64_t blocks,
                          std::int32_t len, T* idx, T* rk) {
  std::int64_t m = 0;
  for (std::int64_t q = 0; q < blocks; ++q) {
    if (least[q] >= len) continue;
    for (std::int64_t x = q * scanblock; x < (q + 1) * scanblock; ++x) {
      idx[m] = static_cast<T>(x);
      if constexpr (ranked) rk[m] = static_cast<T>(rank[x]);
      m += rank[x] < len ? 1 : 0;
    }
  }
  return m;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ZORVANE_PICK512 1
// pickportable, sixteen ranks at a time.
// Sixteen entries of 4 or 2 bytes at p.
template <class T>
__attribute__((target("avx512f"))) inline void store16(T* p, __m512i v) {
  if constexpr (sizeof(T) == 2) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_maskz_cvtepi32_epi16(0xffff, v));
  } else {
    _mm512_storeu_si512(p, v);
  }
}

template <bool ranked, class T>
__attribute__((target("avx512f"))) std::int64_t pick512(const std::int32_t* rank,
                                                        const std::int32_t* least,
                                                        std::int64_t blocks, std::int32_t len,
                                                        T* idx, T* rk) {
  const __m512i lenv = _mm512_set1_epi32(len);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  std::int64_t m = 0;
  for (std::int64_t b = 0; b < blocks; ++b) {
    if (least[b] >= len) continue;
    for (std::int64_t q = b * scanblock; q < (b + 1) * scanblock; q += 16) {
      const __m512i r = _mm512_loadu_si512(rank + q);
      const __mmask16 below = _mm512_cmplt_epi32_mask(r, lenv);
      const __m512i x = _mm512_add_epi32(_mm512_set1_epi32(static_cast<std::int32_t>(q)), lane);
      store16(idx + m, _mm512_maskz_compress_epi32(below, x));
      if constexpr (ranked) store16(rk + m, _mm512_maskz_compress_epi32(below, r));
      m += std::popcount(static_cast<unsigned>(below));
    }
  }
  return m;
}
#endif

// The m entries of idx whose ranks rk are below len, in order, into out with their ranks
// into outrk; returns their count. Writes up to pickslack entries past those it finds.
std::int64_t narrowportable(const std::uint16_t* idx, const std::uint16_t* rk, std::int64_t m,
                            std::int32_t len, std::uint16_t* out, std::uint16_t* outrk) {
  std::int64_t n = 0;
  for (std::int64_t x = 0; x < m; ++x) {
    out[n] = idx[x];
    outrk[n] = rk[x];
    n += rk[x] < len ? 1 : 0;
  }
  return n;
}

#if defined(ZORVANE_PICK512)
// Reads up to fifteen entries past the m of idx and rk, which must be there.
__attribute__((target("avx512f"))) std::int64_t narrow512(const std::uint16_t* idx,
                                                          const std::uint16_t* rk, std::int64_t m,
                                                          std::int32_t len, std::uint16_t* out,
                                                          std::uint16_t* outrk) {
  const __m512i lenv = _mm512_set1_epi32(len);
  std::int64_t n = 0;
  for (std::int64_t x = 0; x < m; x += 16) {
    const __mmask16 in =
        m - x >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << (m - x)) - 1);
    const __m256i r16 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rk + x));
    const __m256i i16 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + x));
    const __m512i r = _mm512_maskz_cvtepu16_epi32(0xffff, r16),
                  i = _mm512_maskz_cvtepu16_epi32(0xffff, i16);
    const __mmask16 below = _mm512_mask_cmplt_epi32_mask(in, r, lenv);
    store16(out + n, _mm512_maskz_compress_epi32(below, i));
    store16(outrk + n, _mm512_maskz_compress_epi32(below, r));
    n += std::popcount(static_cast<unsigned>(below));
  }
  return n;
}
#endif

bool widescans() {
#if defined(ZORVANE_PICK512)
  static const bool wide = __builtin_cpu_supports("avx512f");
  return wide && !portable.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

std::int64_t narrow(const std::uint16_t* idx, const std::uint16_t* rk, std::int64_t m,
                    std::int32_t len, std::uint16_t* out, std::uint16_t* outrk) {
#if defined(ZORVANE_PICK512)
  if (widescans()) return narrow512(idx, rk, m, len, out, outrk);
#endif
  return narrowportable(idx, rk, m, len, out, outrk);
}

// The partners of rank below len, as pickportable; their ranks too when rk is given.
template <class T>
std::int64_t pick(const std::int32_t* rank, const std::int32_t* least, std::int64_t blocks,
                  std::int32_t len, T* idx, T* rk = nullptr) {
#if defined(ZORVANE_PICK512)
  if (widescans())
    return rk ? pick512<true>(rank, least, blocks, len, idx, rk)
              : pick512<false>(rank, least, blocks, len, idx, rk);
#endif
  return rk ? pickportable<true>(rank, least, blocks, len, idx, rk)
            : pickportable<false>(rank, least, blocks, len, idx, rk);
}

}  // namespace

namespace {

// Determinants ranked in needed-first order of a magnitude each (the coefficient's, or
// the largest of several), scanned for those of rank below an unscreened count.
struct rankscan {
  std::int64_t ndet = 0;
  std::vector<double> sorted;       // the magnitudes in needed-first order
  std::vector<std::int32_t> rank;   // of each determinant, in whole blocks (padding never picked)
  std::vector<std::int32_t> least;  // smallest rank of each block
  // Room for the partners of one step-2 determinant.
  std::int64_t room() const { return static_cast<std::int64_t>(rank.size()) + pickslack; }
};

rankscan makescan(const std::vector<double>& magnitude) {
  rankscan s;
  s.ndet = static_cast<std::int64_t>(magnitude.size());
  if (s.ndet == 0) return s;
  std::vector<std::int32_t> order;
  sizeto(order, s.ndet, "order of the step-1 determinants");
  for (std::int64_t I = 0; I < s.ndet; ++I) order[sz(I)] = static_cast<std::int32_t>(I);
  std::stable_sort(order.begin(), order.end(), [&](std::int32_t x, std::int32_t y) {
    return neededfirst(magnitude[sz(x)], magnitude[sz(y)]);
  });
  const std::int64_t blocks = (s.ndet + scanblock - 1) / scanblock;
  sizeto(s.rank, blocks * scanblock, "ranks of the step-1 determinants",
         std::numeric_limits<std::int32_t>::max());
  sizeto(s.least, blocks, "ranks of the step-1 determinants",
         std::numeric_limits<std::int32_t>::max());
  sizeto(s.sorted, s.ndet, "order of the step-1 determinants");
  for (std::int64_t p = 0; p < s.ndet; ++p) {
    s.rank[sz(order[sz(p)])] = static_cast<std::int32_t>(p);
    s.sorted[sz(p)] = magnitude[sz(order[sz(p)])];
  }
  for (std::int64_t I = 0; I < s.ndet; ++I) {
    std::int32_t& l = s.least[sz(I / scanblock)];
    l = std::min(l, s.rank[sz(I)]);
  }
  return s;
}

// Lists of 16 bits of the partners of nj columns, by a scan whose ndet entries are ranked
// over all determinants, for their counts len of unscreened ranks: idx[q] and count[q]
// (count[q] = len[q]). The columns go from the most partners to the fewest: each takes
// its partners from the list of the one before, in the same order, where that list is
// short enough to be quicker than a pass over all ranks. own[q] holds room() entries;
// all is 0 to ndet - 1 and allranks the ranks of those; ranks[0] and ranks[1] are room()
// entries of work.
void partnerlists(const rankscan& s, std::int64_t nj, const std::int64_t* len,
                  std::uint16_t* const* own, const std::uint16_t* all,
                  const std::uint16_t* allranks, std::uint16_t* const* ranks,
                  const std::uint16_t** idx, std::int64_t* count) {
  constexpr std::int64_t most = 64;
  std::int64_t order[most];
  for (std::int64_t q = 0; q < nj; ++q) {
    count[q] = 0;
    std::int64_t p = q;
    for (; p > 0 && len[order[p - 1]] < len[q]; --p) order[p] = order[p - 1];
    order[p] = q;
  }
  const std::uint16_t* previdx = nullptr;
  const std::uint16_t* prevranks = nullptr;
  std::int64_t prevcount = 0, prevlen = -1;
  for (std::int64_t x = 0; x < nj; ++x) {
    const std::int64_t q = order[x];
    if (len[q] == 0) break;
    if (len[q] == prevlen) {
      idx[q] = previdx;
      count[q] = prevcount;
      continue;
    }
    // As the ranks are those of all determinants, a column has exactly len partners:
    // whether the next column narrows this one's list is known before it is made.
    std::uint16_t* const rk = ranks[x % 2];
    const bool narrowed = previdx != nullptr && 2 * prevcount < s.ndet;
    const bool keepranks = 2 * len[q] < s.ndet;
    const std::int32_t l = static_cast<std::int32_t>(len[q]);
    if (len[q] == s.ndet) {
      idx[q] = all;
      count[q] = s.ndet;
      prevranks = allranks;
    } else {
      const std::int64_t blocks = static_cast<std::int64_t>(s.least.size());
      if (narrowed) {
        count[q] = narrow(previdx, prevranks, prevcount, l, own[q], rk);
      } else if (keepranks) {
        count[q] = pick(s.rank.data(), s.least.data(), blocks, l, own[q], rk);
      } else {
        count[q] = pick<std::uint16_t>(s.rank.data(), s.least.data(), blocks, l, own[q]);
      }
      idx[q] = own[q];
      prevranks = rk;
    }
    previdx = idx[q];
    prevcount = count[q];
    prevlen = len[q];
  }
}

}  // namespace

namespace {

// ---- state-overlap sums of several step-1 states in vector lanes ----
//
// Lane l of a group holds step-1 state k0 + l. At a step-1 position held by every lane
// with the same determinant (states over one determinant list, in one order), the term
// of each lane is (ci1(k, x) x c2(j, J)) x detovl + t(k, j) with one detovl for all; a
// lane whose product is screened keeps its sum unchanged, as the term it skips would add
// a zero to a sum that is never -0.0.

constexpr std::int64_t lanes = 8;
// The factor keys (alpha rank | beta rank << 32) of a position whose lanes differ.
constexpr std::uint64_t mixed = ~std::uint64_t{0};

typedef double lanevec __attribute__((vector_size(lanes * sizeof(double))));
typedef std::int64_t lanemask __attribute__((vector_size(lanes * sizeof(double))));

// The terms' overlaps d of a position whose lanes hold different determinants (keys,
// mixed where a lane holds none) and whether each lane takes its term (take): where its
// product is not below the screening and it holds the position.
[[gnu::noinline]] void mixedoverlaps(const std::uint64_t* keys, const double* fa, const double* fb,
                                     const double* prod, std::int64_t* take, double* d) {
  for (std::int64_t l = 0; l < lanes; ++l) {
    d[l] = 0.0;
    take[l] = 0;
    if (std::fabs(prod[l]) < screening || keys[l] == mixed) continue;
    take[l] = -1;
    d[l] = fa[static_cast<std::uint32_t>(keys[l])] * fb[keys[l] >> 32];
  }
}

// What a sum of lanes reads at its positions: the group's coefficients position by
// position (c1), the keys its lanes share (key) and each lane's keys (lanekey).
struct lanedata {
  const double* c1;
  const std::uint64_t* key;
  const std::uint64_t* lanekey;
};

// n sums of lanes (s[i], lanes doubles each) side by side for steps terms, each at the
// positions ii[i][0] to ii[i][steps - 1] with step-2 coefficient c[i] and factor rows
// fa[i] and fb[i].
template <int n>
[[gnu::always_inline]] inline void lanesweepbody(double* const* s, const std::uint16_t* const* ii,
                                                 std::int64_t steps, const double* c,
                                                 const double* const* fa, const double* const* fb,
                                                 const lanedata* data) {
  // Broadcasts element by element: an addition to a vector of zeros would make -0.0 +0.0.
  // Everything a term reads through is held in locals, so that it stays in registers.
  lanevec acc[n], cv[n], limit;
  lanemask magnitude;
  const double *c1[n], *ra[n], *rb[n];
  const std::uint64_t *key[n], *lanekey[n];
  for (int i = 0; i < n; ++i) {
    std::memcpy(&acc[i], s[i], sizeof(lanevec));
    for (std::int64_t l = 0; l < lanes; ++l) cv[i][l] = c[i];
    c1[i] = data[i].c1, key[i] = data[i].key, lanekey[i] = data[i].lanekey, ra[i] = fa[i],
    rb[i] = fb[i];
  }
  for (std::int64_t l = 0; l < lanes; ++l) {
    limit[l] = screening;
    magnitude[l] = std::numeric_limits<std::int64_t>::max();
  }
  for (std::int64_t x = 0; x < steps; ++x) {
#pragma GCC unroll 4
    for (int i = 0; i < n; ++i) {
      const std::int64_t p = ii[i][x];
      lanevec v;
      std::memcpy(&v, c1[i] + p * lanes, sizeof v);
      const lanevec prod = v * cv[i];
      lanemask take;
      lanevec d;
      const std::uint64_t k = key[i][p];
      if (k != mixed) [[likely]] {
        // Not below the screening: NaN products are taken, as the plain sum takes them.
        take = ~((lanevec)((lanemask)prod & magnitude) < limit);
        const double shared = ra[i][static_cast<std::uint32_t>(k)] * rb[i][k >> 32];
        for (std::int64_t l = 0; l < lanes; ++l) d[l] = shared;
      } else {
        double pr[lanes], o[lanes];
        std::int64_t t[lanes];
        std::memcpy(pr, &prod, sizeof pr);
        mixedoverlaps(lanekey[i] + p * lanes, ra[i], rb[i], pr, t, o);
        std::memcpy(&take, t, sizeof t);
        std::memcpy(&d, o, sizeof o);
      }
      acc[i] = take ? (prod * d) + acc[i] : acc[i];
    }
  }
  for (int i = 0; i < n; ++i) std::memcpy(s[i], &acc[i], sizeof(lanevec));
}

#if defined(ZORVANE_PICK512)
#define ZORVANE_LANES512 1
// lanesweepbody in the registers of AVX-512, the lanes' masks in mask registers.
template <int n>
__attribute__((target("avx512f"))) void lanesweep512(
    double* const* s, const std::uint16_t* const* ii, std::int64_t steps, const double* c,
    const double* const* fa, const double* const* fb, const lanedata* data) {
  static_assert(lanes == 8, "eight lanes of doubles");
  __m512d acc[n], cv[n];
  const double *c1[n], *ra[n], *rb[n];
  const std::uint64_t *key[n], *lanekey[n];
  const std::uint16_t* at[n];
  for (int i = 0; i < n; ++i) {
    acc[i] = _mm512_loadu_pd(s[i]);
    cv[i] = _mm512_set1_pd(c[i]);
    c1[i] = data[i].c1, key[i] = data[i].key, lanekey[i] = data[i].lanekey, ra[i] = fa[i],
    rb[i] = fb[i], at[i] = ii[i];
  }
  const __m512d limit = _mm512_set1_pd(screening);
  for (std::int64_t x = 0; x < steps; ++x) {
#pragma GCC unroll 4
    for (int i = 0; i < n; ++i) {
      const std::int64_t p = at[i][x];
      const __m512d prod = _mm512_mul_pd(_mm512_load_pd(c1[i] + p * lanes), cv[i]);
      const std::uint64_t k = key[i][p];
      __mmask8 take;
      __m512d d;
      if (k != mixed) [[likely]] {
        take = _mm512_cmp_pd_mask(_mm512_abs_pd(prod), limit, _CMP_NLT_UQ);
        d = _mm512_set1_pd(ra[i][static_cast<std::uint32_t>(k)] * rb[i][k >> 32]);
      } else {
        alignas(64) double pr[lanes], o[lanes];
        std::int64_t t[lanes];
        _mm512_store_pd(pr, prod);
        mixedoverlaps(lanekey[i] + p * lanes, ra[i], rb[i], pr, t, o);
        take = _mm512_cmpneq_epi64_mask(_mm512_loadu_si512(t), _mm512_setzero_si512());
        d = _mm512_load_pd(o);
      }
      acc[i] = _mm512_mask_add_pd(acc[i], take, _mm512_mul_pd(prod, d), acc[i]);
    }
  }
  for (int i = 0; i < n; ++i) _mm512_storeu_pd(s[i], acc[i]);
}
#endif

template <int n>
void lanesweepany(double* const* s, const std::uint16_t* const* ii, std::int64_t steps,
                  const double* c, const double* const* fa, const double* const* fb,
                  const lanedata* data) {
  lanesweepbody<n>(s, ii, steps, c, fa, fb, data);
}

template <int n>
void lanesweep(double* const* s, const std::uint16_t* const* ii, std::int64_t steps,
               const double* c, const double* const* fa, const double* const* fb,
               const lanedata* data) {
#if defined(ZORVANE_LANES512)
  if (widescans()) return lanesweep512<n>(s, ii, steps, c, fa, fb, data);
#endif
  lanesweepany<n>(s, ii, steps, c, fa, fb, data);
}

// p rounded up to a 64-byte boundary.
template <class T>
T* aligned64(T* p) {
  const auto u = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<T*>((u + 63) & ~std::uintptr_t{63});
}

// Step-1 states k0 to k0 + nk - 1 in lanes, ranked over their positions by the largest
// coefficient magnitude of the lanes there.
struct lanegroup : rankscan {
  std::int64_t k0 = 0, nk = 0, shared = 0;  // shared: positions whose keys all lanes share
  std::vector<double> c1store;     // from a 64-byte boundary, positions x lanes (0 where not held)
  std::vector<std::uint64_t> key;  // per position: the keys all lanes share, or mixed
  std::vector<std::uint64_t> lanekey;  // positions x lanes: each lane's keys, mixed where not held
  std::vector<std::uint16_t> all;      // the positions 0 to ndet - 1
  lanedata data() const { return {aligned64(c1store.data()), key.data(), lanekey.data()}; }
  // A copy's coefficients could start at another offset from a 64-byte boundary.
  lanegroup() = default;
  lanegroup(lanegroup&&) = default;
  lanegroup& operator=(lanegroup&&) = default;
  lanegroup(const lanegroup&) = delete;
  lanegroup& operator=(const lanegroup&) = delete;
};

}  // namespace

// Work buffers of 16-bit partner lists handed to the tasks of a phase and taken back, so
// that one serves task after task instead of being obtained for each.
class bufferpool {
public:
  struct giveback {
    bufferpool* pool;
    void operator()(std::vector<std::uint16_t>* b) const {
      const std::lock_guard<std::mutex> lock(pool->mutex_);
      pool->free_.emplace_back(b);
    }
  };
  using handle = std::unique_ptr<std::vector<std::uint16_t>, giveback>;
  // A buffer of at least n entries.
  handle take(std::int64_t n) {
    std::unique_ptr<std::vector<std::uint16_t>> b;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        b = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!b) b = std::make_unique<std::vector<std::uint16_t>>();
    if (static_cast<std::int64_t>(b->size()) < n)
      sizeto(*b, n, "partner lists of the step-1 determinants");
    return handle(b.release(), giveback{this});
  }

private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::vector<std::uint16_t>>> free_;
};

// Where a step-1 determinant's overlap goes in a row, and the keys of its two factors.
struct detkeys {
  std::int32_t det, akey, bkey;
};

class fastengine::state {
public:
  state(const model& m, unsigned threads, std::int64_t budget)
      : m_(m), threads_(threads), budget_(budget) {}

  void operator()(citable& c2, matrix& t) {
    t = matrix(m_.nst1, m_.nst2);
    if (!built_) build();
    needs(alpha_, c2);
    needs(beta_, c2);
    if (!decided_) decide();
    prepare(alpha_);
    prepare(beta_);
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

  bool stored(bool alpha) const { return (alpha ? alpha_ : beta_).stored; }

private:
  void build() {
    const std::int64_t norb = m_.nhi;
    const electrons counts = countelectrons(m_.ndet1, m_.alpha1, m_.beta1, norb);
    const std::int64_t nalpha = std::max<std::int64_t>(counts.nalpha, 0);
    const std::int64_t nbeta = std::max<std::int64_t>(counts.nbeta, 0);
    inorder(threads_,
            {[&] { alpha_.step1 = distinctstrings(m_.alpha1, m_.ndet1, m_.nst1, norb, nalpha); },
             [&] { beta_.step1 = distinctstrings(m_.beta1, m_.ndet1, m_.nst1, norb, nbeta); },
             [&] { alpha_.step2 = distinctstrings(m_.alpha2, m_.ndet2, m_.nst2, norb, nalpha); },
             [&] { beta_.step2 = distinctstrings(m_.beta2, m_.ndet2, m_.nst2, norb, nbeta); }});
    columns_.assign(sz(m_.nst2), columncache{});
    for (spinfactors* sp : {&alpha_, &beta_}) {
      sp->shared = splitsteps(sp->step2, sp->step1);
      const std::vector<double> l1 =
          largestcoefficient(sp->step1.stringof, sp->step1.count(), m_.ci1, m_.nst1, m_.ndet1);
      const std::int64_t n1 = sp->step1.count();
      sizeto(sp->order1, n1, "order of the step-1 strings");
      for (std::int64_t c = 0; c < n1; ++c) sp->order1[sz(c)] = static_cast<std::int32_t>(c);
      std::stable_sort(sp->order1.begin(), sp->order1.end(), [&](std::int32_t x, std::int32_t y) {
        return neededfirst(l1[sz(x)], l1[sz(y)]);
      });
      sizeto(sp->rank1, n1, "ranks of the step-1 strings");
      sizeto(sp->sorted1, n1, "largest coefficients of the step-1 strings");
      for (std::int64_t p = 0; p < n1; ++p) {
        sp->rank1[sz(sp->order1[sz(p)])] = static_cast<std::int32_t>(p);
        sp->sorted1[sz(p)] = l1[sz(sp->order1[sz(p)])];
      }
      const std::int64_t n2 = sp->step2.count();
      sp->rows.resize(sz(n2));
      sizeto(sp->have, n2, "factor counts of the step-2 strings");
    }
    built_ = true;
  }

  // The factors each step-2 string needs with the coefficients c2: a prefix of the order.
  void needs(spinfactors& sp, const citable& c2) const {
    const std::vector<double> l2 =
        largestcoefficient(sp.step2.stringof, sp.step2.count(), c2, m_.nst2, m_.ndet2);
    const std::int64_t n2 = sp.step2.count(), n1 = sp.step1.count();
    sizeto(sp.need, n2, "factor counts of the step-2 strings");
    sp.needbytes = 0;
    for (std::int64_t r = 0; r < n2; ++r) {
      sp.need[sz(r)] = unscreened(sp.sorted1.data(), n1, l2[sz(r)]);
      sp.needbytes += sp.need[sz(r)] * static_cast<std::int64_t>(sizeof(double));
    }
  }

  // Which spins keep their factors: both when they fit the budget, else the smaller one
  // when it fits alone; a spin that does not keep them computes each where it is needed.
  void decide() {
    const std::int64_t na = alpha_.needbytes, nb = beta_.needbytes;
    alpha_.stored = beta_.stored = false;
    if (na + nb <= budget_) {
      alpha_.stored = beta_.stored = true;
    } else if (std::min(na, nb) <= budget_) {
      (na <= nb ? alpha_ : beta_).stored = true;
    }
    sides_.assign(sz(m_.nst1), step1side{});
    for (std::int64_t k = 1; k <= m_.nst1; ++k) sides_[sz(k - 1)] = makeside(k);
    decided_ = true;
  }

  sharedsteps splitsteps(const spinstrings& s2, const spinstrings& s1) const {
    sharedsteps shared;
    const std::int64_t n = s1.nocc;
    if (n < 2 || s1.count() == 0 || s2.count() == 0) return shared;
    const std::int32_t* ref = s1.occ.data();
    std::int64_t h = n - 1;
    for (const spinstrings* s : {&s1, &s2})
      for (std::int64_t i = 0; i < s->count(); ++i) {
        const std::int32_t* occ = s->occ.data() + i * n;
        std::int64_t same = 0;
        while (same < h && occ[same] == ref[same]) ++same;
        h = same;
      }
    if (h == 0) return shared;
    shared.coreorbitals.assign(ref, ref + h);
    shared.pivotblock.resize(sz(h * h));
    shared.coremultipliers.assign(sz(h * h), 0.0);
    shared.pivots.resize(sz(h));
    for (std::int64_t p = 0; p < h; ++p)
      for (std::int64_t q = 0; q < h; ++q)
        shared.pivotblock[sz(p * h + q)] = m_.spq(ref[p] + 1, ref[q] + 1);
    for (std::int64_t k = 0; k < h; ++k) {
      if (shared.pivotblock[sz(k * h + k)] == 0.0) return sharedsteps{};
      shared.pivots[sz(k)] = shared.pivotblock[sz(k * h + k)];
      for (std::int64_t r = k + 1; r < h; ++r) {
        const double f = shared.pivotblock[sz(r * h + k)] / shared.pivotblock[sz(k * h + k)];
        shared.coremultipliers[sz(r * h + k)] = f;
        for (std::int64_t c = k + 1; c < h; ++c)
          shared.pivotblock[sz(r * h + c)] =
              shared.pivotblock[sz(r * h + c)] - (f * shared.pivotblock[sz(k * h + c)]);
      }
    }
    shared.nshared = h;
    shared.nrest = n - h;
    const std::int64_t rest = shared.nrest;
    sizeto(shared.pivotrowsrest, s1.count() * h * rest,
           "shared elimination steps of the step-1 strings");
    parallelfor(s1.count(), threads_, [&](std::int64_t c1) {
      const std::int32_t* occ = s1.occ.data() + c1 * n + h;
      double* u = shared.pivotrowsrest.data() + c1 * h * rest;
      for (std::int64_t r = 0; r < h; ++r)
        for (std::int64_t c = 0; c < rest; ++c) u[r * rest + c] = m_.spq(ref[r] + 1, occ[c] + 1);
      for (std::int64_t k = 0; k < h; ++k)
        for (std::int64_t r = k + 1; r < h; ++r) {
          const double f = shared.coremultipliers[sz(r * h + k)];
          for (std::int64_t c = 0; c < rest; ++c)
            u[r * rest + c] = u[r * rest + c] - (f * u[k * rest + c]);
        }
    });
    std::int32_t last = -1;
    for (std::int64_t c1 = 0; c1 < s1.count(); ++c1)
      for (std::int64_t c = h; c < n; ++c) last = std::max(last, s1.occ[sz(c1 * n + c)]);
    const std::int64_t ncols = static_cast<std::int64_t>(last) + 1;
    sizeto(shared.pivotrowsorbital, h * ncols, "shared elimination steps of the orbitals");
    double* v = shared.pivotrowsorbital.data();
    for (std::int64_t r = 0; r < h; ++r)
      for (std::int64_t o = 0; o < ncols; ++o) v[r * ncols + o] = m_.spq(ref[r] + 1, o + 1);
    for (std::int64_t k = 0; k < h; ++k)
      for (std::int64_t r = k + 1; r < h; ++r) {
        const double f = shared.coremultipliers[sz(r * h + k)];
        for (std::int64_t o = 0; o < ncols; ++o)
          v[r * ncols + o] = v[r * ncols + o] - (f * v[k * ncols + o]);
      }
    shared.ncols = ncols;
    return shared;
  }

  // Loads what step-2 string r of a spin brings to its factors.
  void loadrow(rowwork& w, const spinfactors& sp, std::int64_t r) const {
    const std::int64_t n = sp.step1.nocc, h = sp.shared.nshared, rest = n - h,
                       norbs = m_.spq.cols();
    if (n == 0) return;
    const std::int32_t* occ2 = sp.step2.occ.data() + r * n;
    w.orbitalrows.resize(sz(rest * norbs));
    for (std::int64_t p = 0; p < rest; ++p)
      for (std::int64_t o = 0; o < norbs; ++o)
        w.orbitalrows[sz(p * norbs + o)] = m_.spq(occ2[h + p] + 1, o + 1);
    w.multipliers.resize(sz(rest * h));
    w.corerow.resize(sz(h));
    w.work.block.resize(sz(rest * rest));
    for (std::int64_t p = 0; p < rest; ++p) {
      for (std::int64_t q = 0; q < h; ++q)
        w.corerow[sz(q)] = m_.spq(occ2[h + p] + 1, sp.shared.coreorbitals[sz(q)] + 1);
      for (std::int64_t k = 0; k < h; ++k) {
        const double fk = w.corerow[sz(k)] / sp.shared.pivots[sz(k)];
        w.multipliers[sz(p * h + k)] = fk;
        for (std::int64_t q = k + 1; q < h; ++q)
          w.corerow[sz(q)] = w.corerow[sz(q)] - (fk * sp.shared.pivotblock[sz(k * h + q)]);
      }
    }
  }

  // The loaded step-2 string and step-1 string c as their factor sees them.
  factorrow rowview(const rowwork& w, const spinfactors& sp) const {
    const std::int64_t h = sp.shared.nshared;
    return {h,
            sp.step1.nocc - h,
            m_.spq.cols(),
            w.orbitalrows.data(),
            w.multipliers.data(),
            sp.shared.pivots.data()};
  }
  factorcolumn columnview(const spinfactors& sp, std::int64_t c) const {
    const std::int64_t n = sp.step1.nocc, h = sp.shared.nshared, rest = n - h;
    return {sp.step1.occ.data() + c * n + h,
            h > 0 ? sp.shared.pivotrowsrest.data() + c * h * rest : nullptr};
  }

  // The factor of the loaded step-2 string with step-1 string c.
  double factor(rowwork& w, const spinfactors& sp, std::int64_t c) const {
    if (sp.step1.nocc == 0) return 1.0;
    return blockfactor(rowview(w, sp), columnview(sp, c), w.work.block.data());
  }

  // Computes, for a spin that keeps its factors, every needed factor not known yet: those
  // of one step-2 string several step-1 strings at a time.
  void prepare(spinfactors& sp) {
    if (!sp.stored) return;
    parallelfor(sp.step2.count(), threads_, [&](std::int64_t r) {
      const std::int64_t have = sp.have[sz(r)], need = sp.need[sz(r)];
      if (need <= have) return;
      std::vector<double>& row = sp.rows[sz(r)];
      try {
        row.resize(sz(need));
      } catch (const std::bad_alloc&) {
        textio::storagefail("determinant overlap factors", bytesof<double>(need));
      }
      if (sp.step1.nocc == 0) {
        std::fill(row.begin() + have, row.end(), 1.0);
      } else {
        rowwork w;
        loadrow(w, sp, r);
        const factorrow fr = rowview(w, sp);
        // The shared-step updates of an element depend on its row and column orbitals
        // alone: done once per orbital for the row, not once per step-1 string.
        const double* updated = fr.orbitalrows;
        std::int64_t ncols = fr.norbs;
        if (fr.nshared > 0) {
          ncols = sp.shared.ncols;
          sizeto(w.updated, fr.nrest * ncols, "shared elimination steps of a string");
          updatedrows(fr, sp.shared.pivotrowsorbital.data(), ncols, w.updated.data());
          updated = w.updated.data();
        }
        constexpr std::int64_t chunk = 8 * factorlanes;
        factorcolumn cols[chunk];
        for (std::int64_t p = have; p < need; p += chunk) {
          const std::int64_t m = std::min(chunk, need - p);
          for (std::int64_t i = 0; i < m; ++i) cols[i] = columnview(sp, sp.order1[sz(p + i)]);
          blockfactors(fr, updated, ncols, cols, m, w.work, row.data() + p);
        }
      }
      sp.have[sz(r)] = need;
    });
  }

  // Column j of t depends on c2(j, .) alone (ci1 and the factors are fixed), so a column
  // whose coefficients are those of an earlier pass or call, bit for bit, is taken over.
  // One whose coefficients are all negated is negated: every term then changes sign
  // exactly, and so does every partial sum, except that a zero sum is +0.0 either way
  // (a sum that starts at +0.0 never becomes -0.0). A NaN sum is computed again, as the
  // sign of a NaN is not carried through reliably.
  enum class column { same, negated, changed };
  // A piece of work: up to kgroup step-1 states by width columns; sums advancing side by
  // side.
  static constexpr std::int64_t kgroup = 2, width = 8, abreast = 4;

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
    if (!lanesums(changed, c2, t)) {
      // Pieces of kgroup step-1 states by width columns, longest first (by their terms and
      // partner scans), so that those that start last end about together; the last
      // pieces, one per thread, go in one-state halves, longest first, to even out the end.
      const std::int64_t ncols = static_cast<std::int64_t>(changed.size());
      const std::int64_t jpieces = (ncols + width - 1) / width, nunits = nst1 * jpieces;
      std::vector<std::int64_t> cost(sz(nunits));  // of one step-1 state by one piece's columns
      parallelfor(nunits, threads_, [&](std::int64_t u) {
        const step1side& side = sides_[sz(u % nst1)];
        const std::int64_t q0 = (u / nst1) * width;
        std::int64_t c = 0;
        if (side.ndet > 0)
          for (std::int64_t q = q0; q < std::min(q0 + width, ncols); ++q) {
            const std::int64_t j = changed[sz(q)];
            for (std::int64_t J = 1; J <= m_.ndet2(j); ++J)
              c += unscreened(side.sorted.data(), side.ndet, c2(j, J)) + side.ndet / 16;
          }
        cost[sz(u)] = c;
      });
      if (!rowsums(changed, c2, t, cost)) piecesums(changed, c2, t, cost);
    }
    for (std::int64_t j : changed) {
      columncache& cache = columns_[sz(j - 1)];
      cache.c2.resize(sz(m_.ndet2(j)));
      for (std::int64_t J = 1; J <= m_.ndet2(j); ++J) cache.c2[sz(J - 1)] = c2(j, J);
      cache.t.resize(sz(nst1));
      for (std::int64_t k = 1; k <= nst1; ++k) cache.t[sz(k - 1)] = t(k, j);
      cache.valid = true;
    }
  }

  // The state overlaps of the changed columns in pieces of kgroup step-1 states by width
  // columns, each piece over all step-2 determinants.
  void piecesums(const std::vector<std::int64_t>& changed, const citable& c2, matrix& t,
                 const std::vector<std::int64_t>& cost) {
    const std::int64_t nst1 = m_.nst1, ncols = static_cast<std::int64_t>(changed.size());
    struct piece {
      std::int64_t k0, nk, q0, cost;
    };
    std::vector<piece> pieces;
    for (std::int64_t q0 = 0; q0 < ncols; q0 += width)
      for (std::int64_t k0 = 1; k0 <= nst1; k0 += kgroup) {
        piece p{k0, std::min(kgroup, nst1 - k0 + 1), q0, 0};
        for (std::int64_t k = k0; k < k0 + p.nk; ++k)
          p.cost += cost[sz((q0 / width) * nst1 + k - 1)];
        pieces.push_back(p);
      }
    pieces =
        longestfirst(std::move(pieces), threads_, [&](const piece& p, std::vector<piece>& out) {
          for (std::int64_t k = p.k0; k < p.k0 + p.nk; ++k)
            out.push_back({k, 1, p.q0, cost[sz((p.q0 / width) * nst1 + k - 1)]});
        });
    parallelfor(static_cast<std::int64_t>(pieces.size()), threads_, [&](std::int64_t n) {
      const piece& p = pieces[sz(n)];
      stateoverlaps(p.k0, p.nk, changed.data() + p.q0, std::min(width, ncols - p.q0), c2, t);
    });
  }

  // The step-1 states in groups of lanes, balanced in size.
  std::vector<lanegroup> makelanes() const {
    const std::int64_t nst1 = m_.nst1, ngroups = (nst1 + lanes - 1) / lanes;
    std::vector<lanegroup> groups(sz(ngroups));
    parallelinorder(ngroups, threads_, [&](std::int64_t g) {
      lanegroup& lg = groups[sz(g)];
      lg.k0 = 1 + g * nst1 / ngroups;
      lg.nk = 1 + (g + 1) * nst1 / ngroups - lg.k0;
      std::int64_t n = 0;
      for (std::int64_t l = 0; l < lg.nk; ++l) n = std::max<std::int64_t>(n, m_.ndet1(lg.k0 + l));
      std::vector<double> largest;
      sizeto(largest, n, "largest coefficients of the step-1 positions", 0.0);
      sizeto(lg.c1store, n * lanes + 8, "step-1 coefficients in lanes", 0.0);
      sizeto(lg.key, n, "determinant keys of the step-1 positions", mixed);
      sizeto(lg.lanekey, n * lanes, "determinant keys of the step-1 positions", mixed);
      sizeto(lg.all, n, "step-1 positions in lanes");
      double* c1 = aligned64(lg.c1store.data());
      for (std::int64_t x = 0; x < n; ++x) {
        lg.all[sz(x)] = static_cast<std::uint16_t>(x);
        bool same = true;
        for (std::int64_t l = 0; l < lg.nk; ++l) {
          const std::int64_t k = lg.k0 + l;
          if (x >= m_.ndet1(k)) {
            same = false;
            continue;
          }
          const double c = m_.ci1(k, x + 1);
          c1[x * lanes + l] = c;
          const auto a =
              static_cast<std::uint32_t>(alpha_.rank1[sz(alpha_.step1.stringof[sz(k - 1)][sz(x)])]);
          const auto b =
              static_cast<std::uint32_t>(beta_.rank1[sz(beta_.step1.stringof[sz(k - 1)][sz(x)])]);
          const std::uint64_t key = std::uint64_t{a} | (std::uint64_t{b} << 32);
          lg.lanekey[sz(x * lanes + l)] = key;
          same = same && (l == 0 || key == lg.lanekey[sz(x * lanes)]);
          takelargest(largest[sz(x)], c);
        }
        if (same) {
          lg.key[sz(x)] = lg.lanekey[sz(x * lanes)];
          ++lg.shared;
        }
      }
      static_cast<rankscan&>(lg) = makescan(largest);
    });
    return groups;
  }

  // The state overlaps of the changed columns with the step-1 states in lanes, in pieces
  // of one group by lanecols columns, each over all step-2 positions. Worth it where the
  // step-1 states hold their determinants in one order, so that the lanes of a position
  // share one determinant overlap; returns false, having done nothing, where they do not,
  // where a spin computes its factors where they are needed, or where a state holds more
  // positions than lists of 16 bits can name.
  bool lanesums(const std::vector<std::int64_t>& changed, const citable& c2, matrix& t) {
    const int mode = lanesmode.load();
    const std::int64_t nst1 = m_.nst1, ncols = static_cast<std::int64_t>(changed.size());
    if (mode < 0 || !alpha_.stored || !beta_.stored || ncols == 0 || nst1 < 1) return false;
    if (mode == 0 && nst1 < minlanes) return false;
    // Positions in lists of 16 bits.
    for (std::int64_t k = 1; k <= nst1; ++k)
      if (m_.ndet1(k) > std::int64_t{std::numeric_limits<std::uint16_t>::max()} + 1) return false;
    if (mode == 0 && lanesdeclined_) return false;
    if (!lanes_) lanes_ = std::make_unique<std::vector<lanegroup>>(makelanes());
    const std::vector<lanegroup>& groups = *lanes_;
    std::int64_t shared = 0, positions = 0;
    for (const lanegroup& g : groups) shared += g.shared, positions += g.ndet;
    // The step-1 side does not change from call to call: declined once, always.
    if (mode == 0 && shared * 4 < positions * 3) {
      lanes_.reset();
      lanesdeclined_ = true;
      return false;
    }

    const std::int64_t ngroups = static_cast<std::int64_t>(groups.size());
    std::vector<std::int64_t> cost(sz(ngroups * ncols));
    parallelfor(ngroups * ncols, threads_, [&](std::int64_t u) {
      const lanegroup& g = groups[sz(u / ncols)];
      const std::int64_t j = changed[sz(u % ncols)];
      std::int64_t c = 0;
      if (g.ndet > 0)
        for (std::int64_t J = 1; J <= m_.ndet2(j); ++J)
          c += unscreened(g.sorted.data(), g.ndet, c2(j, J)) + g.ndet / 16;
      cost[sz(u)] = c;
    });
    // Pieces of one group by lanecols columns; the last ones go in halves.
    struct piece {
      std::int64_t g, q0, nq, cost;
    };
    const auto make = [&](std::int64_t g, std::int64_t q0, std::int64_t nq) {
      piece p{g, q0, nq, 0};
      for (std::int64_t q = q0; q < q0 + nq; ++q) p.cost += cost[sz(g * ncols + q)];
      return p;
    };
    std::vector<piece> pieces;
    for (std::int64_t g = 0; g < ngroups; ++g)
      for (std::int64_t q0 = 0; q0 < ncols; q0 += lanecols)
        pieces.push_back(make(g, q0, std::min(lanecols, ncols - q0)));
    pieces =
        longestfirst(std::move(pieces), threads_, [&](const piece& p, std::vector<piece>& out) {
          for (std::int64_t q = p.q0; q < p.q0 + p.nq; q += lanecols / 2)
            out.push_back(make(p.g, q, std::min(lanecols / 2, p.q0 + p.nq - q)));
        });
    bufferpool buffers;
    parallelfor(static_cast<std::int64_t>(pieces.size()), threads_, [&](std::int64_t n) {
      const piece& p = pieces[sz(n)];
      lanepiece(groups[sz(p.g)], changed.data() + p.q0, p.nq, c2, t, buffers);
    });
    return true;
  }

  // t(k, j) for the states k of group g and the nj columns j of js, each lane its own
  // running sum in the plain order (J outer, I inner). The columns advance together
  // position by position: where their step-2 determinants are the same, they read the
  // same factor rows.
  void lanepiece(const lanegroup& g, const std::int64_t* js, std::int64_t nj, const citable& c2,
                 matrix& t, bufferpool& buffers) const {
    alignas(64) double acc[lanecols][lanes] = {};
    if (g.ndet > 0) {
      const std::int64_t room = g.room();
      const auto buffer = buffers.take((lanecols + 3) * room);
      std::uint16_t* const allranks = buffer->data() + lanecols * room;
      std::uint16_t* const ranks[2] = {allranks + room, allranks + 2 * room};
      for (std::int64_t x = 0; x < g.ndet; ++x)
        allranks[x] = static_cast<std::uint16_t>(g.rank[sz(x)]);
      std::uint16_t* own[lanecols];
      for (std::int64_t q = 0; q < nj; ++q) own[q] = buffer->data() + q * room;
      const std::uint16_t* idx[lanecols];
      std::int64_t count[lanecols], len[lanecols], n2[lanecols], maxn2 = 0;
      double cJ[lanecols];
      const double *fa[lanecols], *fb[lanecols];
      const lanedata data = g.data();
      for (std::int64_t q = 0; q < nj; ++q) {
        n2[q] = std::max<std::int32_t>(m_.ndet2(js[q]), 0);
        maxn2 = std::max(maxn2, n2[q]);
      }
      for (std::int64_t J = 0; J < maxn2; ++J) {
        for (std::int64_t q = 0; q < nj; ++q) {
          const std::int64_t j = js[q];
          len[q] = 0;
          if (J >= n2[q]) continue;
          cJ[q] = c2(j, J + 1);
          fa[q] = kept(alpha_, alpha_.step2.stringof[sz(j - 1)][sz(J)]);
          fb[q] = kept(beta_, beta_.step2.stringof[sz(j - 1)][sz(J)]);
          len[q] = unscreened(g.sorted.data(), g.ndet, cJ[q]);
          // The next determinant's factor rows are read at random: fetched while this
          // one's terms are added.
          if (J + 1 >= n2[q]) continue;
          for (const spinfactors* sp : {&alpha_, &beta_}) {
            const std::int32_t r = sp->step2.stringof[sz(j - 1)][sz(J + 1)];
            bool fetched = false;
            for (std::int64_t p = 0; p < q && !fetched; ++p)
              fetched = J + 1 < n2[p] && sp->step2.stringof[sz(js[p] - 1)][sz(J + 1)] == r;
            if (fetched) continue;
            const double* row = kept(*sp, r);
            for (std::int64_t x = 0; x < sp->have[sz(r)]; x += 8) __builtin_prefetch(row + x, 0, 2);
          }
        }
        partnerlists(g, nj, len, own, g.all.data(), allranks, ranks, idx, count);
        abreastsums<abreast>(
            nj, count,
            [&](auto live, const std::int64_t* order, std::int64_t from, std::int64_t to) {
              constexpr int n = decltype(live)::value;
              double* ss[n];
              const std::uint16_t* ii[n];
              double cc[n];
              const double *aa[n], *bb[n];
              lanedata dd[n];
              for (int i = 0; i < n; ++i) {
                const std::int64_t o = order[i];
                ss[i] = acc[o], ii[i] = idx[o] + from, cc[i] = cJ[o], aa[i] = fa[o], bb[i] = fb[o],
                dd[i] = data;
              }
              lanesweep<n>(ss, ii, to - from, cc, aa, bb, dd);
            });
      }
    }
    for (std::int64_t q = 0; q < nj; ++q)
      for (std::int64_t l = 0; l < g.nk; ++l) t(g.k0 + l, js[q]) = acc[q][l];
  }

  // Rows of determinant overlaps shared by the state pairs. A determinant overlap depends
  // on the two determinants alone, so a row of them for one step-2 determinant, over the
  // distinct step-1 determinants that it may need, serves every step-1 state and every
  // step-2 state that holds that determinant; a term then reads one overlap instead of
  // two factors, (ci1(k, I) x c2(j, J)) x detovl(J, I) + t(k, j) as before. The sums run
  // over blocks of step-2 determinant positions: the rows of the determinants met in a
  // block are filled, then every sum goes on over the block in the plain order. Worth it
  // where the step-2 states hold the same determinants, so that a row serves many sums;
  // returns false, having done nothing, where filling the rows would cost more than a
  // small part of the terms, where the rows would be mostly unfilled, or where a spin
  // computes its factors where they are needed.
  bool rowsums(const std::vector<std::int64_t>& changed, const citable& c2, matrix& t,
               const std::vector<std::int64_t>& cost) {
    const int mode = rowsmode.load();
    if (mode < 0 || !alpha_.stored || !beta_.stored || changed.empty()) return false;
    if (!dets_) dets_ = std::make_unique<detrows>(makedetrows());
    detrows& dr = *dets_;
    const std::int64_t nst1 = m_.nst1, ncols = static_cast<std::int64_t>(changed.size());
    const std::int64_t n1 = dr.step1.count;
    if (n1 == 0) return false;
    // Partner lists of 16 bits hold the determinants of a state and their ranks.
    for (std::int64_t k = 1; k <= nst1; ++k)
      if (m_.ndet1(k) > std::int64_t{std::numeric_limits<std::uint16_t>::max()} + 1) return false;

    // The overlaps each step-2 determinant needs with these coefficients: a prefix of the
    // needed-first order of the step-1 determinants, as for the factors.
    const std::vector<double> l2 =
        largestcoefficient(dr.step2.idof, dr.step2.count, c2, m_.nst2, m_.ndet2);
    std::vector<std::int64_t> need;
    sizeto(need, dr.step2.count, "overlap counts of the step-2 determinants");
    for (std::int64_t d = 0; d < dr.step2.count; ++d)
      need[sz(d)] = unscreened(dr.sorted1.data(), n1, l2[sz(d)]);

    // Blocks of positions, each with the determinants its columns hold there; as many
    // rows as fit the row budget, and at least one position per block.
    // The rows take what the budget leaves beside the kept factors, up to rowbudget.
    const std::int64_t spare =
        std::max<std::int64_t>(budget_ - alpha_.needbytes - beta_.needbytes, 0);
    const std::int64_t blockbytes =
        rowbytes.load() > 0 ? rowbytes.load() : std::min(rowbudget, spare);
    const std::int64_t maxrows =
        std::max<std::int64_t>(blockbytes / (n1 * static_cast<std::int64_t>(sizeof(double))), 1);
    std::int64_t maxn2 = 0;
    for (std::int64_t j : changed) maxn2 = std::max<std::int64_t>(maxn2, m_.ndet2(j));
    struct block {
      std::int64_t J0, J1, first;  // positions J0 to J1 - 1; its determinants from dets[first]
    };
    std::vector<block> blocks;
    std::vector<std::int32_t> dets, slot;
    sizeto(slot, dr.step2.count, "row places of the step-2 determinants", std::int32_t{-1});
    std::int64_t fill = 0, terms = 0, maxslots = 0;
    for (std::int64_t J = 0; J < maxn2;) {
      block b{J, J, static_cast<std::int64_t>(dets.size())};
      for (; J < maxn2; ++J) {
        std::int64_t fresh = 0;
        for (std::int64_t j : changed)
          if (J < m_.ndet2(j)) {
            const std::int32_t d = dr.step2.idof[sz(j - 1)][sz(J)];
            if (slot[sz(d)] == -1)
              slot[sz(d)] = -2 - static_cast<std::int32_t>(fresh++);  // new at this position
          }
        const std::int64_t held = static_cast<std::int64_t>(dets.size()) - b.first;
        if (J > b.J0 && held + fresh > maxrows) {
          for (std::int64_t j : changed)
            if (J < m_.ndet2(j)) {
              std::int32_t& x = slot[sz(dr.step2.idof[sz(j - 1)][sz(J)])];
              if (x < -1) x = -1;
            }
          break;
        }
        for (std::int64_t j : changed)
          if (J < m_.ndet2(j)) {
            const std::int32_t d = dr.step2.idof[sz(j - 1)][sz(J)];
            if (slot[sz(d)] < -1) {
              slot[sz(d)] = static_cast<std::int32_t>(dets.size() - sz(b.first));
              dets.push_back(d);
              fill += need[sz(d)];
            }
          }
      }
      b.J1 = J;
      for (std::size_t x = sz(b.first); x < dets.size(); ++x) slot[sz(dets[x])] = -1;
      maxslots = std::max<std::int64_t>(maxslots, static_cast<std::int64_t>(dets.size()) - b.first);
      blocks.push_back(b);
    }
    for (std::int64_t c : cost) terms += c;
    // Sparse rows cost a page for almost every overlap filled: only rows filled for the
    // most part are worth their pages.
    const bool dense = fill * 4 >= static_cast<std::int64_t>(dets.size()) * n1;
    if (mode == 0 && (fill * fillshare > terms || !dense)) return false;

    // Step-1 states as the rows see them, their keys in the needed-first order.
    if (dr.sides.empty()) {
      dr.sides.resize(sz(nst1));
      for (std::int64_t k = 1; k <= nst1; ++k) {
        const std::int64_t n = std::max<std::int32_t>(m_.ndet1(k), 0);
        auto& side = dr.sides[sz(k - 1)];
        sizeto(side, n, "step-1 determinants of the shared rows");
        for (std::int64_t I = 0; I < n; ++I)
          side[sz(I)] = {m_.ci1(k, I + 1), dr.step1.idof[sz(k - 1)][sz(I)]};
      }
    }
    // Left unset: a row's place is read only where it was filled for that block.
    std::unique_ptr<double[]> rows;
    try {
      rows = std::make_unique_for_overwrite<double[]>(sz(maxslots * n1));
    } catch (const std::bad_alloc&) {
      textio::storagefail("rows of determinant overlaps", bytesof<double>(maxslots * n1));
    }
    std::vector<double> sums;
    sizeto(sums, nst1 * ncols, "running state overlaps", 0.0);

    // Pieces of one step-1 state by width columns, longest first.
    struct piece {
      std::int64_t k, q0, cost;
    };
    std::vector<piece> pieces;
    for (std::int64_t q0 = 0; q0 < ncols; q0 += rowwidth)
      for (std::int64_t k = 1; k <= nst1; ++k) {
        std::int64_t c = 0;
        for (std::int64_t q = q0; q < std::min(q0 + rowwidth, ncols); q += width)
          c += cost[sz((q / width) * nst1 + k - 1)];
        pieces.push_back({k, q0, c});
      }
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const piece& x, const piece& y) { return x.cost > y.cost; });
    bufferpool buffers;

    for (const block& b : blocks) {
      const bool last = &b == &blocks.back();
      const std::int64_t count =
          (last ? static_cast<std::int64_t>(dets.size()) : (&b + 1)->first) - b.first;
      for (std::int64_t x = 0; x < count; ++x)
        slot[sz(dets[sz(b.first + x)])] = static_cast<std::int32_t>(x);
      parallelfor(count, threads_, [&](std::int64_t x) {
        const std::int32_t d2 = dets[sz(b.first + x)];
        const double* fa = kept(alpha_, dr.step2.alpha[sz(d2)]);
        const double* fb = kept(beta_, dr.step2.beta[sz(d2)]);
        double* row = rows.get() + x * n1;
        const std::int64_t n = need[sz(d2)];
        for (std::int64_t r = 0; r < n; ++r) {
          const detkeys& key = dr.keys1[sz(r)];
          row[key.det] = fa[key.akey] * fb[key.bkey];
        }
      });
      parallelfor(static_cast<std::int64_t>(pieces.size()), threads_, [&](std::int64_t n) {
        const piece& p = pieces[sz(n)];
        rowpiece(p.k, changed.data() + p.q0, std::min(rowwidth, ncols - p.q0), b.J0, b.J1, c2,
                 rows.get(), n1, slot.data(), sums.data() + (p.k - 1) * ncols + p.q0, buffers);
      });
      for (std::int64_t x = 0; x < count; ++x) slot[sz(dets[sz(b.first + x)])] = -1;
    }
    for (std::int64_t k = 1; k <= nst1; ++k)
      for (std::int64_t q = 0; q < ncols; ++q) t(k, changed[sz(q)]) = sums[sz((k - 1) * ncols + q)];
    return true;
  }

  // Sums s[q] of step-1 state k with the nj columns js over the step-2 positions J0 to
  // J1 - 1, through the rows of the block.
  void rowpiece(std::int64_t k, const std::int64_t* js, std::int64_t nj, std::int64_t J0,
                std::int64_t J1, const citable& c2, const double* rows, std::int64_t n1,
                const std::int32_t* slot, double* s, bufferpool& buffers) const {
    const step1side& side = sides_[sz(k - 1)];
    if (side.ndet == 0) return;
    const rowpartner* d = dets_->sides[sz(k - 1)].data();
    const std::int64_t room = side.room();
    const auto buffer = buffers.take((rowwidth + 4) * room);
    // Lists of 16 bits: half the bytes to move.
    std::uint16_t* const all = buffer->data() + rowwidth * room;
    std::uint16_t* const allranks = all + room;
    std::uint16_t* const ranks[2] = {all + 2 * room, all + 3 * room};
    for (std::int64_t I = 0; I < side.ndet; ++I) {
      all[I] = static_cast<std::uint16_t>(I);
      allranks[I] = static_cast<std::uint16_t>(side.rank[sz(I)]);
    }
    std::uint16_t* own[rowwidth];
    for (std::int64_t q = 0; q < nj; ++q) own[q] = buffer->data() + q * room;
    const std::uint16_t* idx[rowwidth];
    std::int64_t count[rowwidth], len[rowwidth];
    double cJ[rowwidth];
    const double* row[rowwidth];
    for (std::int64_t J = J0; J < J1; ++J) {
      for (std::int64_t q = 0; q < nj; ++q) {
        const std::int64_t j = js[q];
        count[q] = len[q] = 0;
        if (J < m_.ndet2(j)) {
          cJ[q] = c2(j, J + 1);
          row[q] = rows + static_cast<std::int64_t>(slot[dets_->step2.idof[sz(j - 1)][sz(J)]]) * n1;
          len[q] = unscreened(side.sorted.data(), side.ndet, cJ[q]);
        }
      }
      partnerlists(side, nj, len, own, all, allranks, ranks, idx, count);
      abreastsums<abreast>(
          nj, count, [&](auto live, const std::int64_t* order, std::int64_t from, std::int64_t to) {
            constexpr int n = decltype(live)::value;
            double acc[n], c[n];
            const std::uint16_t* ii[n];
            const double* r[n];
            for (int i = 0; i < n; ++i)
              acc[i] = s[order[i]], c[i] = cJ[order[i]], ii[i] = idx[order[i]],
              r[i] = row[order[i]];
            for (std::int64_t x = from; x < to; ++x) {
#pragma GCC unroll 4
              for (int i = 0; i < n; ++i) {
                const rowpartner& I = d[ii[i][x]];
                acc[i] = ((I.c1 * c[i]) * r[i][I.det]) + acc[i];
              }
            }
            for (int i = 0; i < n; ++i) s[order[i]] = acc[i];
          });
    }
  }

  // One step-1 state's side of t(k, j). Its determinants in needed-first order of their
  // coefficients' magnitudes give, for a step-2 coefficient, the count len of those that
  // escape the screening: the first len of that order, so those of rank below len. The
  // partners of a step-2 determinant are picked by rank in determinant order: exactly the
  // unscreened ones, in the plain order. Each skipped term is a screened one, which would
  // add a zero to a running sum that is never -0.0.
  struct step1side : rankscan {
    std::vector<partner> dets;  // in determinant order
    // The unscreened partners for a step-2 coefficient x, in determinant order, into idx
    // (room() entries); returns their count.
    std::int64_t partners(double x, std::int32_t* idx) const {
      if (ndet == 0) return 0;
      const std::int64_t len = unscreened(sorted.data(), ndet, x);
      if (len == ndet) {
        for (std::int64_t I = 0; I < ndet; ++I) idx[I] = static_cast<std::int32_t>(I);
        return ndet;
      }
      return pick(rank.data(), least.data(), static_cast<std::int64_t>(least.size()),
                  static_cast<std::int32_t>(len), idx);
    }
  };

  step1side makeside(std::int64_t k) const {
    step1side s;
    const std::int64_t n = std::max<std::int32_t>(m_.ndet1(k), 0);
    if (n == 0) return s;
    const double* c1 = &m_.ci1(k, 1);
    std::vector<double> magnitude;
    sizeto(magnitude, n, "order of the step-1 determinants");
    for (std::int64_t I = 0; I < n; ++I) magnitude[sz(I)] = std::fabs(c1[I]);
    static_cast<rankscan&>(s) = makescan(magnitude);
    sizeto(s.dets, n, "step-1 determinants of the state overlaps");
    for (std::int64_t I = 0; I < n; ++I) {
      const std::int32_t a = alpha_.step1.stringof[sz(k - 1)][sz(I)],
                         b = beta_.step1.stringof[sz(k - 1)][sz(I)];
      s.dets[sz(I)] = {c1[I], alpha_.stored ? alpha_.rank1[sz(a)] : a,
                       beta_.stored ? beta_.rank1[sz(b)] : b};
    }
    return s;
  }

  // The kept factors of step-2 string r, by rank of the step-1 string.
  const double* kept(const spinfactors& sp, std::int64_t r) const {
    return sp.have[sz(r)] > 0 ? sp.rows[sz(r)].data() : nullptr;
  }

  // Adds the term of an unscreened determinant pair (J, I) to s from kept factors:
  // (ci1(k, I) x c2(j, J)) x detovl(J, I) + s.
  static double addterm(double s, const partner& I, double cJ, const double* fa, const double* fb) {
    // Both keys in one load: the loads are what a term waits for.
    std::uint64_t keys;
    std::memcpy(&keys, reinterpret_cast<const char*>(&I) + offsetof(partner, akey), sizeof keys);
    return ((I.c1 * cJ) * (fa[static_cast<std::uint32_t>(keys)] * fb[keys >> 32])) + s;
  }

  // n running sums of one step-1 state side by side, each over its partners x = from to
  // to - 1 with its own step-2 determinant: the additions of one sum stay in order, those
  // of different sums overlap, and they read the state's determinants while they are in
  // the cache.
  template <int n>
  static void sidebyside(double* const* s, const partner* d, const std::int32_t* const* idx,
                         std::int64_t from, std::int64_t to, const double* cJ,
                         const double* const* fa, const double* const* fb) {
    // In locals, so that the sums stay in registers.
    double acc[n], c[n];
    const std::int32_t* ii[n];
    const double *a[n], *b[n];
    for (int i = 0; i < n; ++i)
      acc[i] = *s[i], c[i] = cJ[i], ii[i] = idx[i], a[i] = fa[i], b[i] = fb[i];
    for (std::int64_t x = from; x < to; ++x) {
#pragma GCC unroll 4
      for (int i = 0; i < n; ++i) acc[i] = addterm(acc[i], d[ii[i][x]], c[i], a[i], b[i]);
    }
    for (int i = 0; i < n; ++i) *s[i] = acc[i];
  }

  // t(k, j) for k = k0 to k0 + nk - 1 and the nj columns j of js, each its own running sum
  // in the plain order (J outer, I inner). The sums of one step-1 state advance side by
  // side over the columns, which hides the latency of the additions and reads the
  // state's determinants once for all of them.
  void stateoverlaps(std::int64_t k0, std::int64_t nk, const std::int64_t* js, std::int64_t nj,
                     const citable& c2, matrix& t) const {
    double s[kgroup][width] = {};
    std::vector<std::int32_t> idx[width];
    std::int64_t n2[width], count[width], maxn2 = 0;
    std::int64_t room = 0;
    for (std::int64_t i = 0; i < nk; ++i) room = std::max(room, sides_[sz(k0 + i - 1)].room());
    for (std::int64_t q = 0; q < nj; ++q) {
      n2[q] = std::max<std::int32_t>(m_.ndet2(js[q]), 0);
      maxn2 = std::max(maxn2, n2[q]);
      sizeto(idx[q], room, "partner lists of the step-1 determinants");
    }
    const bool allkept = alpha_.stored && beta_.stored;
    rowwork wa[width], wb[width];
    double cJ[width];
    const double *fa[width], *fb[width];
    for (std::int64_t J = 0; J < maxn2; ++J) {
      for (std::int64_t q = 0; q < nj; ++q) {
        if (J >= n2[q]) continue;
        const std::int64_t j = js[q];
        cJ[q] = c2(j, J + 1);
        const std::int64_t ra = alpha_.step2.stringof[sz(j - 1)][sz(J)],
                           rb = beta_.step2.stringof[sz(j - 1)][sz(J)];
        fa[q] = alpha_.stored ? kept(alpha_, ra) : nullptr;
        fb[q] = beta_.stored ? kept(beta_, rb) : nullptr;
        if (allkept && J + 1 < n2[q]) {
          // The next determinant's factor rows are read at random: fetched while this
          // one's terms are added.
          for (const auto& [sp, r] :
               {std::pair{&alpha_, alpha_.step2.stringof[sz(j - 1)][sz(J + 1)]},
                std::pair{&beta_, beta_.step2.stringof[sz(j - 1)][sz(J + 1)]}}) {
            const double* row = kept(*sp, r);
            for (std::int64_t x = 0; x < sp->have[sz(r)]; x += 8) __builtin_prefetch(row + x, 0, 2);
          }
        }
        if (!alpha_.stored) loadrow(wa[q], alpha_, ra);
        if (!beta_.stored) loadrow(wb[q], beta_, rb);
      }
      for (std::int64_t i = 0; i < nk; ++i) {
        const step1side& side = sides_[sz(k0 + i - 1)];
        for (std::int64_t q = 0; q < nj; ++q)
          count[q] = J < n2[q] ? side.partners(cJ[q], idx[q].data()) : 0;
        const partner* d = side.dets.data();
        if (allkept) {
          // The sums longest first, in sets of abreast; in a set each stretch runs those
          // not yet ended. Sorted so, the sums of a set have about the same length.
          abreastsums<abreast>(
              nj, count,
              [&](auto live, const std::int64_t* order, std::int64_t from, std::int64_t to) {
                constexpr int n = decltype(live)::value;
                double* ss[n];
                const std::int32_t* ii[n];
                double cc[n];
                const double *aa[n], *bb[n];
                for (int x = 0; x < n; ++x) {
                  const std::int64_t o = order[x];
                  ss[x] = &s[i][o], ii[x] = idx[o].data(), cc[x] = cJ[o], aa[x] = fa[o],
                  bb[x] = fb[o];
                }
                sidebyside<n>(ss, d, ii, from, to, cc, aa, bb);
              });
          continue;
        }
        // Some spin computes its factors here.
        for (std::int64_t q = 0; q < nj; ++q)
          for (std::int64_t x = 0; x < count[q]; ++x) {
            const partner& I = d[idx[q][sz(x)]];
            const double prod = I.c1 * cJ[q];
            const double a = alpha_.stored ? fa[q][I.akey] : factor(wa[q], alpha_, I.akey);
            const double b = beta_.stored ? fb[q][I.bkey] : factor(wb[q], beta_, I.bkey);
            s[i][q] = (prod * (a * b)) + s[i][q];
          }
      }
    }
    for (std::int64_t i = 0; i < nk; ++i)
      for (std::int64_t q = 0; q < nj; ++q) t(k0 + i, js[q]) = s[i][q];
  }

  const model& m_;
  unsigned threads_;
  std::int64_t budget_;
  bool built_ = false, decided_ = false;
  spinfactors alpha_, beta_;
  std::vector<step1side> sides_;
  struct columncache {
    bool valid = false;
    std::vector<double> c2;  // c2(j, .) of the last computation of column j
    std::vector<double> t;   // and its t(., j)
  };
  std::vector<columncache> columns_;

  // What the shared rows of determinant overlaps need, made when they are first used.
  struct detrows {
    determinants step1, step2;
    std::vector<double> sorted1;  // largest |ci1| of each step-1 determinant, needed-first order
    std::vector<detkeys> keys1;   // of the step-1 determinants in that order
    std::vector<std::vector<rowpartner>> sides;  // per step-1 state, in determinant order
  };
  std::unique_ptr<detrows> dets_;
  // The step-1 states in lanes, made when they are first used.
  std::unique_ptr<std::vector<lanegroup>> lanes_;
  bool lanesdeclined_ = false;
  // Columns of a piece of lanes, and the fewest step-1 states for which lanes are used
  // unasked.
  static constexpr std::int64_t lanecols = 4, minlanes = 4;
  // Bytes the rows of one block may take at most, and how many times the terms must
  // outnumber the overlaps to be filled for the rows to be used (measured: at 15 times
  // the rows were slower, the blocks' ends costing more than the terms saved).
  static constexpr std::int64_t rowbudget = std::int64_t{512} << 20, fillshare = 32;
  // Columns of a piece of the rows: more sums to sort into sets of abreast leave fewer to
  // run alone at the end of a set, and bring the columns' partner counts closer together.
  static constexpr std::int64_t rowwidth = 2 * width;

  detrows makedetrows() const {
    detrows dr;
    inorder(
        threads_,
        {[&] { dr.step1 = distinctdeterminants(alpha_.step1, beta_.step1, m_.nst1, m_.ndet1); },
         [&] { dr.step2 = distinctdeterminants(alpha_.step2, beta_.step2, m_.nst2, m_.ndet2); }});
    const std::vector<double> l1 =
        largestcoefficient(dr.step1.idof, dr.step1.count, m_.ci1, m_.nst1, m_.ndet1);
    const std::int64_t n1 = dr.step1.count;
    std::vector<std::int32_t> order;
    sizeto(order, n1, "order of the step-1 determinants");
    for (std::int64_t d = 0; d < n1; ++d) order[sz(d)] = static_cast<std::int32_t>(d);
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t x, std::int32_t y) {
      return neededfirst(l1[sz(x)], l1[sz(y)]);
    });
    sizeto(dr.sorted1, n1, "order of the step-1 determinants");
    sizeto(dr.keys1, n1, "order of the step-1 determinants");
    for (std::int64_t r = 0; r < n1; ++r) {
      const std::int32_t d = order[sz(r)];
      dr.sorted1[sz(r)] = l1[sz(d)];
      dr.keys1[sz(r)] = {d, alpha_.rank1[sz(dr.step1.alpha[sz(d)])],
                         beta_.rank1[sz(dr.step1.beta[sz(d)])]};
    }
    return dr;
  }

  // The nj sums of one step-1 state at one step-2 position, longest first, in sets of
  // abreast: f(live, order, from, to) takes the sums order[0] to order[live - 1] over
  // their partners from to to - 1; in a set each stretch runs the sums not yet ended.
  template <int set, class F>
  static void abreastsums(std::int64_t nj, const std::int64_t* count, const F& f) {
    static_assert(set >= 1 && set <= width, "sets within a piece");
    std::int64_t order[rowwidth];
    for (std::int64_t q = 0; q < nj; ++q) {
      std::int64_t p = q;
      for (; p > 0 && count[order[p - 1]] < count[q]; --p) order[p] = order[p - 1];
      order[p] = q;
    }
    for (std::int64_t q0 = 0; q0 < nj; q0 += set) {
      const std::int64_t n = std::min<std::int64_t>(set, nj - q0);
      std::int64_t from = 0;
      for (std::int64_t live = n; live > 0; --live) {
        const std::int64_t to = count[order[q0 + live - 1]];
        if (to <= from) continue;
        dispatch<set>(live, [&](auto c) { f(c, order + q0, from, to); });
        from = to;
      }
    }
  }

  // f(std::integral_constant<int, live>) for a live count from 1 to most.
  template <int most, class F>
  static void dispatch(std::int64_t live, const F& f) {
    if constexpr (most > 1) {
      if (live < most) return dispatch<most - 1>(live, f);
    }
    f(std::integral_constant<int, most>{});
  }
};

namespace {

// What the kept factors may take: about what the plain engine holds beyond the input
// (the largest determinant overlap table), plus the occupation tables, plus a little.
std::int64_t defaultbudget(const model& m) {
  std::int64_t occ = 0, n1 = 0, n2 = 0;
  for (std::int64_t i = 1; i <= m.nst1; ++i) {
    occ += std::max<std::int64_t>(m.ndet1(i), 0);
    n1 = std::max<std::int64_t>(n1, m.ndet1(i));
  }
  for (std::int64_t i = 1; i <= m.nst2; ++i) {
    occ += std::max<std::int64_t>(m.ndet2(i), 0);
    n2 = std::max<std::int64_t>(n2, m.ndet2(i));
  }
  const std::int64_t occbytes = occ * 2 * std::max<std::int64_t>(m.nhi, 0) * 4;
  return occbytes + n1 * n2 * 8 + (std::int64_t{16} << 20);
}

}  // namespace

fastengine::fastengine(const model& m, unsigned threads, std::int64_t budget)
    : state_(std::make_shared<state>(m, threads, budget < 0 ? defaultbudget(m) : budget)) {}

void fastengine::calccoups(citable& c2, matrix& t) { (*state_)(c2, t); }

bool fastengine::keepsfactors(bool alpha) const { return state_->stored(alpha); }

coupsroutine fastengine::routine() {
  return [engine = state_](citable& c2, matrix& t) { (*engine)(c2, t); };
}

}  // namespace zorvane
