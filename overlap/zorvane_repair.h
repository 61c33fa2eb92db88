// Sign repair of the state overlap calculator: CSF comparison of the two steps, the
// choice of states whose determinant signs are corrected, and the choice of the matrix.
#pragma once

#include "overlap/zorvane_engine.h"
#include "overlap/zorvane_model.h"

namespace zorvane {

// Diagonal test on sovl: sets below and the flags of states 1 to min(nst1, nst2).
void testdiagonal(model& m);

// Lost, new, sign-flip and weight-change weights of states 1 to ncsfst, and the flags
// they set or clear.
void comparecsfs(model& m);

// Negates the step-2 determinants of flagged states whose sign opposes the same
// determinant at step 1 (in ci2rep), recomputes the matrix into sovl2 and keeps it in
// sovl when its diagonal sum is larger.
void repairdeterminants(model& m, const coupsroutine& coups);

}  // namespace zorvane
