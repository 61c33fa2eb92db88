// Step files, state count file, reports and outputs of the state overlap calculator.
#pragma once

#include <cstdint>
#include <string>

#include "overlap/zorvane_model.h"

namespace zorvane {

// The seven step files, in their order: MOs, CI and CSF expansions of step 1, then of
// step 2, then the AO overlap of both geometries.
void read_step_files(model& m);
// The optional state count file; then every per-state array covers all state counts.
void read_state_count(model& m);
// The MO overlap dump of spq.
void write_spqdump(const model& m);
// The two reports of the sign repair: CSF loss, and the flags and weights of each state.
void write_csfdiff(const model& m);
void write_repairreport(const model& m);
// The record format of the listing's header, built from the state counts.
std::string headerformat(std::int32_t nst1, std::int32_t nst2);
void write_listing(const model& m);
void write_energies(const model& m);

}  // namespace zorvane
