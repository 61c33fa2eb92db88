// The computing sequence of the state overlap calculator: MO overlap matrix, state
// overlap matrix and sign repair, with the plain or the fast overlap engine.
#pragma once

#include <cstdint>

#include "overlap/zorvane_engine.h"
#include "overlap/zorvane_model.h"

namespace zorvane {

enum class engine { plain, fast };
// spq and the MO overlap dump.
void calcspqmatrix(model& m, engine e = engine::fast, unsigned threads = 0);
// Diagonal test, and when some diagonal overlap is low the CSF comparison with its two
// reports and the determinant sign repair.
void repair_signs(model& m, const coupsroutine& coups);
// calcspqmatrix, calccoups and the sign repair with the chosen engine: the computing
// steps of the main sequence, for the test driver, the tests and the benchmark; budget:
// bytes of kept factors of the fast engine (negative: fitted to the input).
void compute_overlaps(model& m, engine e, unsigned threads, std::int64_t budget = -1);

}  // namespace zorvane
