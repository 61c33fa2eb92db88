// Fast overlap engine: the numbers of the plain engine, bit for bit, in far less time.
//
// Every element keeps the plain order of operations; the speed comes from reuse, from
// skipping what the screening makes zero, and from doing independent elements side by
// side. The MO overlap matrix runs in register tiles across elements. Each determinant
// overlap factor (the determinant of the alpha or beta sub-matrix) is computed once per
// distinct pair of occupation strings that an unscreened determinant pair needs, with
// the elimination steps of the orbitals that every string holds done once per string,
// and is kept for every state pair, both passes of the phase alignment and the second
// call of the sign repair, as long as the kept factors fit a memory budget; a spin whose
// factors do not fit computes each one where a term needs it. A state overlap visits the
// unscreened determinant pairs only; where the step-1 states hold their determinants in
// one order, eight of them run in the lanes of a vector, sharing each position's
// determinant overlap; else, where the step-2 states share their determinants, a state
// overlap reads each determinant overlap from a row kept for its step-2 determinant and
// shared by every state pair that holds it. A state column whose coefficients are unchanged, or
// all negated, is taken over. Work is spread over threads in independent pieces, so the
// result does not depend on the thread count, nor on threads the system refuses.
#pragma once

#include <cstdint>
#include <memory>

#include "overlap/enginethreads.h"
#include "overlap/zorvane_engine.h"
#include "overlap/zorvane_model.h"

namespace zorvane {

namespace testhooks {
// Whether the scans for unscreened partners keep to the code for any machine.
void portablescans(bool on);
// Whether the state overlaps go through rows of determinant overlaps shared by the state
// pairs: 0 where they pay, 1 always (where every factor is kept), -1 never; and the bytes
// the rows of one block may take (0: the engine's own choice).
void sharedrows(int mode, std::int64_t blockbytes = 0);
// Whether the state overlaps run with several step-1 states in vector lanes: 0 where
// they pay, 1 wherever every factor is kept, -1 never.
void lanesums(int mode);
}  // namespace testhooks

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
  // budget: bytes the kept factors may take; negative for one fitted to the input (about
  // what the plain engine holds beyond it).
  explicit fastengine(const model& m, unsigned threads = 0, std::int64_t budget = -1);
  // calccoups on the data of the model, with the step-2 coefficients c2.
  void calccoups(citable& c2, matrix& t);
  // calccoups as the driver and the sign repair call it; shares this engine's factors
  // and may outlive it.
  coupsroutine routine();
  // Whether the factors of a spin are kept (known after the first call).
  bool keepsfactors(bool alpha) const;

private:
  class state;
  std::shared_ptr<state> state_;
};

}  // namespace zorvane
