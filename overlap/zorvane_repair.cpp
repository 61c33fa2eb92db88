/*
 * Finds states whose sign flipped between two steps and corrects their determinants. The functions
 * share repflag, so their order matters: the diagonal test seeds it, the CSF comparison may
 * override it, and the repair acts on what is left. The overlap matrix must be in sovl beforehand.
 * The repair negates a copy, so ci2 itself stays unchanged.
 */
#include "overlap/zorvane_repair.h"

#include <cmath>

namespace zorvane {

namespace {
constexpr double diagonalthreshold = 0.95;
constexpr double weightthreshold = 0.15;  // lost, new and sign-flip weights
constexpr double changethreshold = 0.2;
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
    auto instep2 = [&](std::int32_t num) {
      for (std::int64_t j = 1; j <= n2; ++j)
        if (m.csfn2(i, j) == num) return true;
      return false;
    };
    auto instep1 = [&](std::int32_t num) {
      for (std::int64_t j = 1; j <= n1; ++j)
        if (m.csfn1(i, j) == num) return true;
      return false;
    };
    m.wlost(i) = 0.0;
    for (std::int64_t j = 1; j <= n1; ++j)
      if (!instep2(m.csfn1(i, j))) m.wlost(i) = m.wlost(i) + (m.csfc1(i, j) * m.csfc1(i, j));
    m.wnew(i) = 0.0;
    for (std::int64_t j = 1; j <= n2; ++j)
      if (!instep1(m.csfn2(i, j))) m.wnew(i) = m.wnew(i) + (m.csfc2(i, j) * m.csfc2(i, j));
    // Withdraws a flag raised by the diagonal test; the flip rule below may still raise it again.
    if (m.wlost(i) > weightthreshold || m.wnew(i) > weightthreshold) m.repflag(i) = 0;

    m.wflip(i) = 0.0;
    m.wchange(i) = 0.0;
    bool flipseen = false;
    for (std::int64_t j = 1; j <= n2; ++j) {
      for (std::int64_t k = 1; k <= n1; ++k) {
        if (m.csfn2(i, j) != m.csfn1(i, k)) continue;
        const double a = m.csfc2(i, j), b = m.csfc1(i, k);
        m.wchange(i) = m.wchange(i) + std::fabs((a * a) - (b * b));
        if ((a * b) < 0.0) {
          flipseen = true;
          m.wflip(i) = m.wflip(i) + std::fabs(a * b);
        }
      }
    }
    if (m.wflip(i) > weightthreshold && flipseen) m.repflag(i) = 1;
    // Runs last and so overrides the flip rule. For a single shared CSF, 0.8 against -0.8 gives
    // flip 0.64 and change 0, so the flag stays; 0.9 against -0.6 gives flip 0.54 but change 0.45,
    // which clears it.
    if (m.wchange(i) > changethreshold) m.repflag(i) = 0;
  }
}

void repairdeterminants(model& m, const coupsroutine& coups) {
  m.ci2rep = m.ci2;
  const std::int64_t nmin = std::min(m.nst1, m.nst2);
  for (std::int64_t i = 1; i <= nmin; ++i) {
    if (!(m.repflag(i) & 1)) continue;
    for (std::int64_t J = 1; J <= m.ndet2(i); ++J) {
      for (std::int64_t K = 1; K <= m.ndet1(i); ++K) {
        // The test takes the current value: a later partner sees the negated one.
        if (m.detkey2(i, J) == m.detkey1(i, K) && (m.ci1(i, K) * m.ci2rep(i, J)) < 0.0)
          m.ci2rep(i, J) = -m.ci2rep(i, J);
      }
    }
  }
  coups(m.ci2rep, m.sovl2);

  double d = 0.0;
  // First diagonal sum less the second: 1.2 against 1.9 gives -0.7, so the second matrix is kept.
  for (std::int64_t i = 1; i <= nmin; ++i) d = (d + m.sovl(i, i)) - m.sovl2(i, i);
  // A tie or a NaN keeps the first matrix.
  if (d < 0.0) m.sovl = m.sovl2;
}

}  // namespace zorvane
