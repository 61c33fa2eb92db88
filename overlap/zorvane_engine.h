// Overlap engine of the state overlap calculator: MO overlap matrix, determinants of
// small matrices, determinant overlaps and the phase-aligned state overlap matrix.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "overlap/zorvane_model.h"

namespace zorvane {

// spq(p, q) for p, q = 1 to nmo: overlap of MO p of step 2 with MO q of step 1 through
// the block of aoovl with step-2 basis functions as rows and step-1 ones as columns.
// spq must already have at least nmo rows and columns.
void fillspq(std::int32_t nmo, std::int32_t nbf, const matrix& cmo1, const matrix& cmo2,
             const matrix& aoovl, matrix& spq);

// Determinant of the leading n x n block of M (columns ld apart); M is not changed.
double finddet(const double* M, std::int64_t n, std::int64_t ld);

// v[i - 1] for i = 1 to n1: the sum of a(i, j) x b(i, j) over j = 1 to n2, in that order;
// v must hold n1 elements.
void orbdotprod(std::int64_t n1, std::int64_t n2, const matrix& a, const matrix& b,
                std::span<double> v);

// Orbitals 1 to norb whose occupation is 1, ascending.
void occupied(const std::int32_t* occ, std::int64_t norb, std::vector<std::int64_t>& list);

// nalpha and nbeta: the electron counts of the first determinant of the first step-1
// state, core included; no determinant there counts as no electrons.
struct electrons {
  std::int64_t nalpha = 0, nbeta = 0;
};
electrons countelectrons(const statevec<std::int32_t>& ndet1, const occtable& alpha1,
                         const occtable& beta1, std::int64_t norb);

// State overlap matrix t (nst1 x nst2) from the determinant expansions; negates whole
// step-2 CI vectors of c2 until no diagonal element of t is negative.
void calccoups(std::int32_t nst1, std::int32_t nst2, const statevec<std::int32_t>& ndet1,
               const statevec<std::int32_t>& ndet2, const occtable& alpha1, const occtable& alpha2,
               const occtable& beta1, const occtable& beta2, std::int64_t norb, const matrix& spq,
               const citable& ci1, citable& c2, matrix& t);

// The state overlap routine as the driver and the sign repair call it: fills t from the
// step-2 coefficients c2 and phase-aligns c2. An engine with the same results to the bit
// can stand in for the plain one.
using coupsroutine = std::function<void(citable& c2, matrix& t)>;

// calccoups on the data of a model.
coupsroutine plaincoups(const model& m);

}  // namespace zorvane
