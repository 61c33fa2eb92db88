#include "overlap/zorvane_fastengine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

namespace zorvane {

unsigned enginethreads(unsigned threads) {
  if (threads > 0) return threads;
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Runs body(i) for i = 0 to n - 1 on up to `threads` threads, taking indices in turn.
template <class F>
void parallelfor(std::int64_t n, unsigned threads, const F& body) {
  const unsigned workers = static_cast<unsigned>(std::min<std::int64_t>(threads, std::max<std::int64_t>(n, 1)));
  if (workers <= 1) {
    for (std::int64_t i = 0; i < n; ++i) body(i);
    return;
  }
  std::atomic<std::int64_t> next{0};
  auto work = [&] {
    for (std::int64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) body(i);
  };
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

}  // namespace

void fastfillspq(std::int32_t nmo, std::int32_t nbf, const matrix& cmo1, const matrix& cmo2,
                 const matrix& aoovl, matrix& spq, unsigned threads) {
  // Blocks of rows p and columns q: every element keeps its own running sum over a
  // (outer) and b (inner), so the blocks change which elements share a loop, not the
  // order of any sum; the q loop runs across independent elements, over step-1
  // coefficients laid out in padded blocks of q.
  constexpr std::int64_t pblock = 4, qblock = 64;
  if (nmo <= 0) return;
  const std::int64_t np = (nmo + pblock - 1) / pblock, nq = (nmo + qblock - 1) / qblock;
  const std::int64_t nb = std::max<std::int32_t>(nbf, 0);
  std::vector<double> c1pad(static_cast<std::size_t>(nq * nb * qblock), 0.0);  // (q block, b, q)
  for (std::int64_t qb = 0; qb < nq; ++qb)
    for (std::int64_t b = 1; b <= nb; ++b)
      for (std::int64_t y = 0; y < qblock && qb * qblock + y < nmo; ++y)
        c1pad[static_cast<std::size_t>((qb * nb + (b - 1)) * qblock + y)] = cmo1(qb * qblock + y + 1, b);
  parallelfor(np * nq, enginethreads(threads), [&](std::int64_t task) {
    const std::int64_t p0 = 1 + (task / nq) * pblock, qb = task % nq, q0 = 1 + qb * qblock;
    const std::int64_t pn = std::min<std::int64_t>(pblock, nmo - p0 + 1), qn = std::min<std::int64_t>(qblock, nmo - q0 + 1);
    alignas(64) double s[pblock][qblock] = {};
    for (std::int64_t a = 1; a <= nb; ++a) {
      double c2[pblock] = {};
      for (std::int64_t x = 0; x < pn; ++x) c2[x] = cmo2(p0 + x, a);
      for (std::int64_t b = 1; b <= nb; ++b) {
        const double ao = aoovl(nbf + a, b);
        const double* c1 = c1pad.data() + (qb * nb + (b - 1)) * qblock;
        for (std::int64_t x = 0; x < pblock; ++x) {
          const double c2x = c2[x];
          for (std::int64_t y = 0; y < qblock; ++y) s[x][y] = s[x][y] + ((c1[y] * c2x) * ao);
        }
      }
    }
    for (std::int64_t x = 0; x < pn; ++x)
      for (std::int64_t y = 0; y < qn; ++y) spq(p0 + x, q0 + y) = s[x][y];
  });
}

fastengine::fastengine(const model& m, unsigned threads) : m_(m), threads_(enginethreads(threads)) {
  const std::int64_t norb = m.nhi;
  const electrons e = countelectrons(m.ndet1, m.alpha1, m.beta1, norb);
  nalpha_ = e.nalpha;
  nbeta_ = e.nbeta;
  auto intern = [&](const occtable& occ, const statevec<std::int32_t>& ndet, std::int32_t nst, strings& s) {
    std::map<std::vector<std::int64_t>, std::int32_t> seen;
    std::vector<std::int64_t> list;
    s.ids.assign(static_cast<std::size_t>(std::max<std::int32_t>(nst, 0)), {});
    for (std::int64_t i = 1; i <= nst; ++i) {
      auto& ids = s.ids[static_cast<std::size_t>(i - 1)];
      for (std::int64_t J = 1; J <= ndet(i); ++J) {
        occupied(occ.det(i, J), norb, list);
        auto [it, fresh] = seen.try_emplace(list, static_cast<std::int32_t>(s.lists.size()));
        if (fresh) s.lists.push_back(list);
        ids.push_back(it->second);
      }
    }
  };
  intern(m.alpha1, m.ndet1, m.nst1, alpha1_);
  intern(m.beta1, m.ndet1, m.nst1, beta1_);
  intern(m.alpha2, m.ndet2, m.nst2, alpha2_);
  intern(m.beta2, m.ndet2, m.nst2, beta2_);
  auto size = [](factors& f, const strings& s1, const strings& s2) {
    f.n1 = static_cast<std::int64_t>(s1.lists.size());
    f.n2 = static_cast<std::int64_t>(s2.lists.size());
    f.value.assign(static_cast<std::size_t>(f.n1 * f.n2), 0.0);
    f.known.assign(static_cast<std::size_t>(f.n1 * f.n2), 0);
  };
  size(fa_, alpha1_, alpha2_);
  size(fb_, beta1_, beta2_);
}

void fastengine::computefactors(const strings& s1, const strings& s2, std::int64_t nel, factors& f,
                                const std::vector<std::uint8_t>& need) {
  std::vector<std::int64_t> todo;
  for (std::int64_t x = 0; x < f.n1 * f.n2; ++x)
    if (need[static_cast<std::size_t>(x)] && !f.known[static_cast<std::size_t>(x)]) todo.push_back(x);
  const std::int64_t n = std::max<std::int64_t>(nel, 0);
  const matrix& spq = m_.spq;
  parallelfor(static_cast<std::int64_t>(todo.size()), threads_, [&](std::int64_t t) {
    thread_local std::vector<double> mat;
    mat.resize(static_cast<std::size_t>(n * n));
    const std::int64_t x = todo[static_cast<std::size_t>(t)];
    const auto& occ2 = s2.lists[static_cast<std::size_t>(x / f.n1)];
    const auto& occ1 = s1.lists[static_cast<std::size_t>(x % f.n1)];
    // Rows belong to the step-2 string, columns to the step-1 string.
    for (std::int64_t q = 1; q <= n; ++q)
      for (std::int64_t p = 1; p <= n; ++p)
        mat[static_cast<std::size_t>((q - 1) * n + (p - 1))] = spq(occ2[static_cast<std::size_t>(p - 1)], occ1[static_cast<std::size_t>(q - 1)]);
    f.value[static_cast<std::size_t>(x)] = finddet(mat.data(), n, n);
  });
  for (std::int64_t x : todo) f.known[static_cast<std::size_t>(x)] = 1;
}

void fastengine::calccoups(citable& c2, matrix& t) {
  const std::int32_t nst1 = m_.nst1, nst2 = m_.nst2;
  t = matrix(nst1, nst2);

  // Factor pairs that some unscreened determinant pair needs. Every step-2 determinant
  // meets every step-1 determinant in some state pair, and a rounded product grows with
  // the magnitudes of its factors, so a pair of strings is needed exactly when the
  // largest coefficients on the two strings give an unscreened product. A coefficient
  // that is not finite can make a NaN product: its strings need every partner.
  {
    struct largest {
      std::vector<double> value;
      std::vector<std::uint8_t> nonfinite;
    };
    auto scan = [](const strings& s, std::int32_t nst, const statevec<std::int32_t>& ndet, auto coef) {
      largest l{std::vector<double>(s.lists.size(), 0.0), std::vector<std::uint8_t>(s.lists.size(), 0)};
      for (std::int64_t i = 1; i <= nst; ++i)
        for (std::int64_t J = 1; J <= ndet(i); ++J) {
          const std::size_t id = static_cast<std::size_t>(s.ids[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(J - 1)]);
          const double c = coef(i, J);
          if (!std::isfinite(c)) l.nonfinite[id] = 1;
          else l.value[id] = std::max(l.value[id], std::fabs(c));
        }
      return l;
    };
    auto ci1 = [&](std::int64_t i, std::int64_t J) { return m_.ci1(i, J); };
    auto cc2 = [&](std::int64_t i, std::int64_t J) { return c2(i, J); };
    auto need = [&](const strings& s1, const strings& s2, const factors& f) {
      const largest l1 = scan(s1, nst1, m_.ndet1, ci1), l2 = scan(s2, nst2, m_.ndet2, cc2);
      std::vector<std::uint8_t> n(static_cast<std::size_t>(f.n1 * f.n2), 0);
      for (std::int64_t x2 = 0; x2 < f.n2; ++x2)
        for (std::int64_t x1 = 0; x1 < f.n1; ++x1) {
          const std::size_t i1 = static_cast<std::size_t>(x1), i2 = static_cast<std::size_t>(x2);
          n[static_cast<std::size_t>(x2 * f.n1 + x1)] =
              l1.nonfinite[i1] || l2.nonfinite[i2] || !(std::fabs(l1.value[i1] * l2.value[i2]) < 1.0e-5);
        }
      return n;
    };
    computefactors(alpha1_, alpha2_, nalpha_, fa_, need(alpha1_, alpha2_, fa_));
    computefactors(beta1_, beta2_, nbeta_, fb_, need(beta1_, beta2_, fb_));
  }

  // Columns whose coefficients are those of the last call, bit for bit, are taken over.
  std::vector<std::int64_t> fresh;
  for (std::int64_t j = 1; j <= nst2; ++j) {
    const std::size_t n = static_cast<std::size_t>(std::max<std::int32_t>(m_.ndet2(j), 0));
    bool same = lastc2_.size() == static_cast<std::size_t>(nst2) && lastc2_[static_cast<std::size_t>(j - 1)].size() == n;
    for (std::size_t J = 0; same && J < n; ++J)
      same = std::bit_cast<std::uint64_t>(lastc2_[static_cast<std::size_t>(j - 1)][J]) ==
             std::bit_cast<std::uint64_t>(c2(j, static_cast<std::int64_t>(J + 1)));
    if (same) {
      for (std::int64_t k = 1; k <= nst1; ++k) t(k, j) = lastt_(k, j);
    } else {
      fresh.push_back(j);
    }
  }
  constexpr int chains = 4;
  const std::int64_t kblocks = (std::max(nst1, 0) + chains - 1) / chains;
  parallelfor(static_cast<std::int64_t>(fresh.size()) * kblocks, threads_, [&](std::int64_t x) {
    const std::int64_t j = fresh[static_cast<std::size_t>(x / kblocks)], k0 = 1 + (x % kblocks) * chains;
    const int n = static_cast<int>(std::min<std::int64_t>(chains, nst1 - k0 + 1));
    double out[chains];
    elements(k0, n, j, c2, out);
    for (int c = 0; c < n; ++c) t(k0 + c, j) = out[c];
  });

  // Negating the coefficients of state k negates every term of column k, and so its sums
  // exactly, except that a zero sum stays +0.0 and a NaN is summed again.
  const std::int64_t nmin = std::min(nst1, nst2);
  bool flipped;
  do {
    flipped = false;
    for (std::int64_t k = 1; k <= nmin; ++k) {
      if (t(k, k) < 0.0) {
        flipped = true;
        for (std::int64_t J = 1; J <= m_.ndet2(k); ++J) c2(k, J) = -c2(k, J);
        for (std::int64_t r = 1; r <= nst1; ++r) {
          const double v = t(r, k);
          if (std::isnan(v)) {
            t(r, k) = element(r, k, c2);
          } else if (v != 0.0) {
            t(r, k) = -v;
          }
        }
      }
    }
  } while (flipped);

  lastc2_.assign(static_cast<std::size_t>(std::max(nst2, 0)), {});
  for (std::int64_t j = 1; j <= nst2; ++j)
    for (std::int64_t J = 1; J <= m_.ndet2(j); ++J) lastc2_[static_cast<std::size_t>(j - 1)].push_back(c2(j, J));
  lastt_ = t;
}

double fastengine::element(std::int64_t k, std::int64_t j, const citable& c2) const {
  double s;
  elements(k, 1, j, c2, &s);
  return s;
}

void fastengine::elements(std::int64_t k0, int chains, std::int64_t j, const citable& c2, double* out) const {
  // Each sum runs in the order of the plain engine, J outer and I inner, each term
  // (c1 c2) times the product of the alpha and beta factors; up to four independent sums
  // share the loop so that their additions overlap.
  struct chain {
    const std::int32_t* a1;
    const std::int32_t* b1;
    const double* c1;
    std::int64_t n1;
    double s;
  };
  chain ch[4];
  std::int64_t common = std::numeric_limits<std::int64_t>::max();
  for (int c = 0; c < chains; ++c) {
    const std::int64_t k = k0 + c;
    const std::int64_t n1 = std::max<std::int32_t>(m_.ndet1(k), 0);
    ch[c] = {alpha1_.ids[static_cast<std::size_t>(k - 1)].data(), beta1_.ids[static_cast<std::size_t>(k - 1)].data(),
             n1 > 0 ? &m_.ci1(k, 1) : nullptr, n1, 0.0};
    common = std::min(common, n1);
  }
  const auto& a2 = alpha2_.ids[static_cast<std::size_t>(j - 1)];
  const auto& b2 = beta2_.ids[static_cast<std::size_t>(j - 1)];
  auto term = [](const chain& x, std::int64_t I, double c2J, const double* fa, const double* fb) {
    const double prod = x.c1[I] * c2J;
    const double ovl = std::fabs(prod) < 1.0e-5 ? 0.0 : fa[x.a1[I]] * fb[x.b1[I]];
    return prod * ovl;
  };
  for (std::int64_t J = 1; J <= m_.ndet2(j); ++J) {
    const double c2J = c2(j, J);
    const double* fa = fa_.value.data() + a2[static_cast<std::size_t>(J - 1)] * fa_.n1;
    const double* fb = fb_.value.data() + b2[static_cast<std::size_t>(J - 1)] * fb_.n1;
    std::int64_t I = 0;
    if (chains == 4) {
      for (; I < common; ++I) {
        ch[0].s = term(ch[0], I, c2J, fa, fb) + ch[0].s;
        ch[1].s = term(ch[1], I, c2J, fa, fb) + ch[1].s;
        ch[2].s = term(ch[2], I, c2J, fa, fb) + ch[2].s;
        ch[3].s = term(ch[3], I, c2J, fa, fb) + ch[3].s;
      }
    }
    for (int c = 0; c < chains; ++c)
      for (std::int64_t i = I; i < ch[c].n1; ++i) ch[c].s = term(ch[c], i, c2J, fa, fb) + ch[c].s;
  }
  for (int c = 0; c < chains; ++c) out[c] = ch[c].s;
}

coupsroutine fastengine::routine() {
  return [this](citable& c2, matrix& t) { calccoups(c2, t); };
}

}  // namespace zorvane
