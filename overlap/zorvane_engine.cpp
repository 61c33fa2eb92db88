/*
 * Plain form of the overlap calculation, one element at a time. Basis function overlaps are first
 * transformed into the MO matrix spq. For each pair of determinants calccoups then picks the rows
 * and columns of the occupied orbitals, multiplies the alpha and beta determinants from finddet,
 * and sums these products weighted by the CI coefficients. Indices are 1-based, and the order of
 * operations fixes the rounding that a bit-identical engine has to reproduce.
 */
#include "overlap/zorvane_engine.h"

#include <cmath>
#include <utility>
#include <vector>

namespace zorvane {

// Sums over both basis sets for every element, so the work grows as nmo squared times nbf squared:
// 12 MOs in 17 functions take 144 x 289 = 41616 terms.
void fillspq(std::int32_t nmo, std::int32_t nbf, const matrix& cmo1, const matrix& cmo2,
             const matrix& aoovl, matrix& spq) {
  for (std::int64_t p = 1; p <= nmo; ++p) {
    for (std::int64_t q = 1; q <= nmo; ++q) {
      double s = 0.0;
      for (std::int64_t a = 1; a <= nbf; ++a) {
        for (std::int64_t b = 1; b <= nbf; ++b) {
          // Step-2 functions follow the step-1 ones in aoovl: with nbf = 17, a = 1 and b = 3 read
          // element (18, 3).
          s = s + ((cmo1(q, b) * cmo2(p, a)) * aoovl(nbf + a, b));
        }
      }
      spq(p, q) = s;
    }
  }
}

// Gaussian elimination on a packed copy. Order 0 gives 1.0, the empty product, so a spin without
// electrons leaves the other factor unchanged. For rows (0, 2) and (3, 4) the zero pivot forces a
// swap, and the result is -1 x 3 x 2 = -6.
double finddet(const double* M, std::int64_t n, std::int64_t ld) {
  if (n <= 0) return 1.0;
  std::vector<double> A(static_cast<std::size_t>(n * n));
  auto a = [&](std::int64_t r, std::int64_t c) -> double& {
    return A[static_cast<std::size_t>((c - 1) * n + (r - 1))];
  };
  for (std::int64_t c = 1; c <= n; ++c)
    for (std::int64_t r = 1; r <= n; ++r) a(r, c) = M[(c - 1) * ld + (r - 1)];

  double sign = 1.0;
  for (std::int64_t k = 1; k <= n - 1; ++k) {
    // Only an exact zero pivot is swapped away; a NaN pivot is eliminated with.
    if (a(k, k) == 0.0) {
      std::int64_t r = k + 1;
      while (r <= n && !(a(r, k) != 0.0)) ++r;
      // The rest of the column is zero too, so the matrix is singular.
      if (r > n) return 0.0;
      for (std::int64_t c = 1; c <= n; ++c) std::swap(a(r, c), a(k, c));
      sign = -sign;
    }
    for (std::int64_t r = k + 1; r <= n; ++r) {
      const double f = a(r, k) / a(k, k);
      // Column k below the pivot keeps its old values, because no later step uses them.
      for (std::int64_t c = k + 1; c <= n; ++c) a(r, c) = a(r, c) - (f * a(k, c));
    }
  }
  double det = sign;
  for (std::int64_t k = 1; k <= n; ++k) det = det * a(k, k);
  return det;
}

void orbdotprod(std::int64_t n1, std::int64_t n2, const matrix& a, const matrix& b,
                std::span<double> v) {
  for (std::int64_t i = 1; i <= n1; ++i) {
    double s = 0.0;
    for (std::int64_t j = 1; j <= n2; ++j) s = s + (a(i, j) * b(i, j));
    v[static_cast<std::size_t>(i - 1)] = s;
  }
}

// Only the value 1 counts; any other value is skipped. Occupations 1 0 1 give the list 1, 3.
void occupied(const std::int32_t* occ, std::int64_t norb, std::vector<std::int64_t>& list) {
  list.clear();
  for (std::int64_t k = 1; k <= norb; ++k)
    if (occ[k - 1] == 1) list.push_back(k);
}

electrons countelectrons(const statevec<std::int32_t>& ndet1, const occtable& alpha1,
                         const occtable& beta1, std::int64_t norb) {
  electrons e;
  // Guards the lookup of determinant 1 of state 1, which needs at least one state and one
  // determinant.
  if (alpha1.states() >= 1 && ndet1.states() >= 1 && ndet1(1) >= 1) {
    for (std::int64_t k = 1; k <= norb; ++k) {
      e.nalpha += alpha1(1, 1, k);
      e.nbeta += beta1(1, 1, k);
    }
  }
  return e;
}

void calccoups(std::int32_t nst1, std::int32_t nst2, const statevec<std::int32_t>& ndet1,
               const statevec<std::int32_t>& ndet2, const occtable& alpha1, const occtable& alpha2,
               const occtable& beta1, const occtable& beta2, std::int64_t norb, const matrix& spq,
               const citable& ci1, citable& c2, matrix& t) {
  t = matrix(nst1, nst2);
  const auto [nalpha, nbeta] = countelectrons(ndet1, alpha1, beta1, norb);
  const std::int64_t na = std::max<std::int64_t>(nalpha, 0), nb = std::max<std::int64_t>(nbeta, 0);
  std::vector<std::int64_t> occa1, occb1, occa2, occb2;
  std::vector<double> amat(static_cast<std::size_t>(na * na)),
      bmat(static_cast<std::size_t>(nb * nb));
  std::vector<double> detovl;
  // Only states present in both steps have a diagonal element; with 2 and 3 states, the third
  // step-2 vector is never flipped.
  const std::int64_t nmin = std::min(nst1, nst2);

  bool flipped;
  // A flip changes c2, so the whole matrix is computed again. Negating vector k turns t(k, k) =
  // -0.98 into 0.98 and leaves the screening as it was, so a second pass finds nothing more to
  // flip.
  do {
    flipped = false;
    for (std::int64_t j = 1; j <= nst2; ++j) {
      for (std::int64_t k = 1; k <= nst1; ++k) {
        const std::int64_t n2 = ndet2(j), n1 = ndet1(k);
        // detovl(J, I): step-2 determinant J with step-1 determinant I.
        detovl.assign(
            static_cast<std::size_t>(std::max<std::int64_t>(n2, 0) * std::max<std::int64_t>(n1, 0)),
            0.0);
        auto ovl = [&](std::int64_t J, std::int64_t I) -> double& {
          return detovl[static_cast<std::size_t>((I - 1) * n2 + (J - 1))];
        };
        for (std::int64_t J = 1; J <= n2; ++J) {
          occupied(alpha2.det(j, J), norb, occa2);
          occupied(beta2.det(j, J), norb, occb2);
          for (std::int64_t I = 1; I <= n1; ++I) {
            // A NaN product is not below the threshold and is computed.
            if (std::fabs(ci1(k, I) * c2(j, J)) < 1.0e-5) {
              ovl(J, I) = 0.0;
              continue;
            }
            // Each list must hold at least na or nb orbitals, since the loops below index that
            // far.
            occupied(alpha1.det(k, I), norb, occa1);
            occupied(beta1.det(k, I), norb, occb1);
            // Rows belong to the step-2 determinant, columns to the step-1 one.
            for (std::int64_t q = 1; q <= na; ++q)
              for (std::int64_t p = 1; p <= na; ++p)
                amat[static_cast<std::size_t>((q - 1) * na + (p - 1))] =
                    spq(occa2[p - 1], occa1[q - 1]);
            for (std::int64_t q = 1; q <= nb; ++q)
              for (std::int64_t p = 1; p <= nb; ++p)
                bmat[static_cast<std::size_t>((q - 1) * nb + (p - 1))] =
                    spq(occb2[p - 1], occb1[q - 1]);
            ovl(J, I) = finddet(amat.data(), na, na) * finddet(bmat.data(), nb, nb);
          }
        }
        double s = 0.0;
        // Screened pairs contribute a zero term.
        for (std::int64_t J = 1; J <= n2; ++J)
          for (std::int64_t I = 1; I <= n1; ++I) s = ((ci1(k, I) * c2(j, J)) * ovl(J, I)) + s;
        t(k, j) = s;
      }
    }
    // NaN and -0.0 are not below zero.
    for (std::int64_t k = 1; k <= nmin; ++k) {
      if (t(k, k) < 0.0) {
        flipped = true;
        // Changes the caller's coefficients, which stay aligned after the return.
        for (std::int64_t J = 1; J <= ndet2(k); ++J) c2(k, J) = -c2(k, J);
      }
    }
  } while (flipped);
}

// Holds the model by reference: it must outlive the routine, and each call sees its current spq
// and coefficients. Orbitals run from 1 to nhi, so the core is included.
coupsroutine plaincoups(const model& m) {
  return [&m](citable& c2, matrix& t) {
    calccoups(m.nst1, m.nst2, m.ndet1, m.ndet2, m.alpha1, m.alpha2, m.beta1, m.beta2, m.nhi, m.spq,
              m.ci1, c2, t);
  };
}

}  // namespace zorvane
