#include "overlap/zorvane_compute.h"

#include <algorithm>

#include "overlap/zorvane_fastengine.h"
#include "overlap/zorvane_io.h"
#include "overlap/zorvane_repair.h"

namespace zorvane {

void calcspqmatrix(model& m, engine e, unsigned threads) {
  const std::int64_t n = std::max<std::int64_t>({m.nmo, m.nhi, 0});
  // Orbitals of a determinant above nmo meet zero rows and columns.
  m.spq = matrix(n, n);
  if (e == engine::fast) {
    fastfillspq(m.nmo, m.nbf, m.cmo1, m.cmo2, m.aoovl, m.spq, threads);
  } else {
    fillspq(m.nmo, m.nbf, m.cmo1, m.cmo2, m.aoovl, m.spq);
  }
  write_spqdump(m);
}

void repair_signs(model& m, const coupsroutine& coups) {
  testdiagonal(m);
  if (!m.below) return;
  comparecsfs(m);
  write_csfdiff(m);
  write_repairreport(m);
  repairdeterminants(m, coups);
}

void compute_overlaps(model& m, engine e, unsigned threads, std::int64_t budget) {
  calcspqmatrix(m, e, threads);
  // The fast routine holds the engine's factors itself: the engine need not outlive it.
  const coupsroutine calccoups =
      e == engine::fast ? fastengine(m, threads, budget).routine() : plaincoups(m);
  calccoups(m.ci2, m.sovl);
  repair_signs(m, calccoups);
}

}  // namespace zorvane
