#include "overlap/zorvane_repair.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane {

namespace {
constexpr double diagonalthreshold = 0.95;
constexpr double weightthreshold = 0.15;  // lost, new and sign-flip weights
constexpr double changethreshold = 0.2;

// The positions (1-based, ascending) at which each key occurs in a list: the partners
// that a search through the whole list finds, in the order it finds them, at the cost of
// a sort instead of a pass per search.
template <class Key>
class keyindex {
public:
  template <class At>
  keyindex(std::int64_t n, const At& at) {
    entries_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    for (std::int64_t j = 1; j <= n; ++j)
      entries_.emplace_back(at(j), static_cast<std::int32_t>(j));
    std::sort(entries_.begin(), entries_.end());
  }
  std::span<const std::pair<Key, std::int32_t>> find(const Key& key) const {
    const auto lo =
        std::lower_bound(entries_.begin(), entries_.end(), std::pair<Key, std::int32_t>(key, 0));
    auto hi = lo;
    while (hi != entries_.end() && hi->first == key) ++hi;
    return {lo, hi};
  }
  bool has(const Key& key) const { return !find(key).empty(); }

private:
  std::vector<std::pair<Key, std::int32_t>> entries_;
};

}  // namespace

void testdiagonal(model& m) {
  m.below = false;
  const std::int64_t nmin = std::min(m.nst1, m.nst2);
  for (std::int64_t i = 1; i <= nmin; ++i) {
    m.repflag(i) = 0;
    // A NaN is not below.
    if (m.sovl(i, i) < diagonalthreshold) {
      m.below = true;
      m.repflag(i) = 1;
    }
  }
}

void comparecsfs(model& m) {
  for (std::int64_t i = 1; i <= m.ncsfst; ++i) {
    const std::int64_t n1 = m.ncsf1(i), n2 = m.ncsf2(i);
    const keyindex<std::int32_t> step1(n1, [&](std::int64_t j) { return m.csfn1(i, j); });
    const keyindex<std::int32_t> step2(n2, [&](std::int64_t j) { return m.csfn2(i, j); });
    m.wlost(i) = 0.0;
    for (std::int64_t j = 1; j <= n1; ++j)
      if (!step2.has(m.csfn1(i, j))) m.wlost(i) = m.wlost(i) + (m.csfc1(i, j) * m.csfc1(i, j));
    m.wnew(i) = 0.0;
    for (std::int64_t j = 1; j <= n2; ++j)
      if (!step1.has(m.csfn2(i, j))) m.wnew(i) = m.wnew(i) + (m.csfc2(i, j) * m.csfc2(i, j));
    if (m.wlost(i) > weightthreshold || m.wnew(i) > weightthreshold) m.repflag(i) = 0;

    m.wflip(i) = 0.0;
    m.wchange(i) = 0.0;
    bool flipseen = false;
    for (std::int64_t j = 1; j <= n2; ++j) {
      for (const auto& [num, k] : step1.find(m.csfn2(i, j))) {
        const double a = m.csfc2(i, j), b = m.csfc1(i, k);
        m.wchange(i) = m.wchange(i) + std::fabs((a * a) - (b * b));
        if ((a * b) < 0.0) {
          flipseen = true;
          m.wflip(i) = m.wflip(i) + std::fabs(a * b);
        }
      }
    }
    if (m.wflip(i) > weightthreshold && flipseen) m.repflag(i) = 1;
    if (m.wchange(i) > changethreshold) m.repflag(i) = 0;
  }
}

void repairdeterminants(model& m, const coupsroutine& coups) {
  m.ci2rep = m.ci2;
  const std::int64_t nmin = std::min(m.nst1, m.nst2);
  for (std::int64_t i = 1; i <= nmin; ++i) {
    if (!(m.repflag(i) & 1)) continue;
    const keyindex<std::string_view> step1(
        m.ndet1(i), [&](std::int64_t K) { return std::string_view(m.detkey1(i, K)); });
    for (std::int64_t J = 1; J <= m.ndet2(i); ++J) {
      for (const auto& [key, K] : step1.find(m.detkey2(i, J))) {
        // The test takes the current value: a later partner sees the negated one.
        if ((m.ci1(i, K) * m.ci2rep(i, J)) < 0.0) m.ci2rep(i, J) = -m.ci2rep(i, J);
      }
    }
  }
  coups(m.ci2rep, m.sovl2);

  double d = 0.0;
  for (std::int64_t i = 1; i <= nmin; ++i) d = (d + m.sovl(i, i)) - m.sovl2(i, i);
  // A tie or a NaN keeps the first matrix.
  if (d < 0.0) m.sovl = m.sovl2;
}

}  // namespace zorvane
