// Fast overlap engine: the same numbers as the plain one, bit for bit, in far less time.
//
// Every element keeps the plain order of operations; the speed comes from reuse and from
// doing independent elements side by side: the MO overlap matrix in register tiles across
// elements, and each determinant overlap factor (the determinant of the alpha or beta
// sub-matrix) computed once per distinct pair of occupation strings that an unscreened
// determinant pair needs, then reused by every state pair, both passes of the phase
// alignment and the second call of the sign repair. Work is spread over threads in
// independent pieces, so the result does not depend on the thread count.
#pragma once

#include <cstdint>

#include "overlap/zorvane_engine.h"
#include "overlap/zorvane_model.h"

namespace zorvane {

// Worker threads for a requested count: 0 means one per hardware thread.
unsigned workercount(unsigned threads);

// fillspq, bit for bit.
void fastspq(std::int32_t nmo, std::int32_t nbf, const matrix& cmo1, const matrix& cmo2,
             const matrix& aoovl, matrix& spq, unsigned threads = 0);
spqroutine fastspqroutine(unsigned threads = 0);

// finddet of the n x n matrix held row by row in A (row r at A + r * n), bit for bit;
// A is overwritten by the elimination.
double finddetrows(double* A, std::int64_t n);

// calccoups on the data of a model, bit for bit. The determinant overlap factors are
// kept between calls, so spq and the occupation tables must not change between them;
// the CI coefficients may (only their magnitudes decide which factors are needed).
coupsroutine fastcoups(const model& m, unsigned threads = 0);

}  // namespace zorvane
