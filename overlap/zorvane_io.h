// Step files, state count file, reports and outputs of the state overlap calculator.
#pragma once

#include <cstdint>
#include <string>

#include "overlap/zorvane_engine.h"
#include "overlap/zorvane_model.h"

namespace zorvane {

// The seven step files, in their order: MOs, CI and CSF expansions of step 1, then of
// step 2, then the AO overlap of both geometries.
void read_step_files(model& m);
// The optional state count file; then every per-state array covers all state counts.
void read_state_count(model& m);
enum class engine { plain, fast };
// spq and the MO overlap dump.
void calcspqmatrix(model& m, engine e = engine::fast, unsigned threads = 0);
// Diagonal test, and when some diagonal overlap is low the CSF comparison with its two
// reports and the determinant sign repair.
void repair_signs(model& m, const coupsroutine& coups);
// calcspqmatrix, calccoups and the sign repair with the chosen engine: the computing
// steps of the main sequence, for the test driver, the tests and the benchmark.
void compute_overlaps(model& m, engine e, unsigned threads);
// The record format of the listing's header, built from the state counts.
std::string headerformat(std::int32_t nst1, std::int32_t nst2);
void write_listing(const model& m);
void write_energies(const model& m);

}  // namespace zorvane
