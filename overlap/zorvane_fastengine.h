// Fast overlap engine: the numbers of the plain engine, bit for bit, in far less time.
//
// Every element keeps the plain order of operations; the speed comes from reuse and from
// doing independent elements side by side. The MO overlap matrix runs in register tiles
// across elements. Each determinant overlap factor (the determinant of the alpha or beta
// sub-matrix) is computed once per distinct pair of occupation strings that an
// unscreened determinant pair needs, with the elimination steps of the orbitals that
// every string holds done once per string, and is reused by every state pair, both
// passes of the phase alignment and the second call of the sign repair; a state column
// whose coefficients are unchanged, or all negated, is taken over. Work is spread over
// threads in independent pieces, so the result does not depend on the thread count.
#pragma once

#include <cstdint>
#include <memory>

#include "overlap/zorvane_engine.h"
#include "overlap/zorvane_model.h"

namespace zorvane {

// Worker threads for a requested count: 0 means one per hardware thread.
unsigned enginethreads(unsigned threads);

// fillspq, bit for bit.
void fastfillspq(std::int32_t nmo, std::int32_t nbf, const matrix& cmo1, const matrix& cmo2,
                 const matrix& aoovl, matrix& spq, unsigned threads = 0);

// finddet of the n x n matrix held row by row in A (row r at A + r * n), bit for bit;
// A is overwritten by the elimination.
double finddetrows(double* A, std::int64_t n);

class fastengine {
public:
  // Takes the occupations, step-1 coefficients and spq of m, which must outlive it and
  // must not change between calls; the factors are kept from one call to the next. The
  // step-2 coefficients may change (only their magnitudes decide which factors are needed).
  explicit fastengine(const model& m, unsigned threads = 0);
  // calccoups on the data of the model, with the step-2 coefficients c2.
  void calccoups(citable& c2, matrix& t);
  // calccoups as the driver and the sign repair call it; shares this engine's factors
  // and may outlive it.
  coupsroutine routine();

private:
  class state;
  std::shared_ptr<state> state_;
};

}  // namespace zorvane
