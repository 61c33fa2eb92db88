// What every TTM flexible polarizable model holds: its scratch buffer, the solver of
// the induced-dipole electrostatics and the exclusion set of intramolecular site pairs.
// One class template serves the three models, keyed by the model's table (constants,
// van der Waals form, smearing class, charge correction); each model is a thin class
// on top that names itself and its operation, so that its stop diagnostics name it.
#pragma once

#include <cstddef>
#include <memory>

#include "WATERMODELS/electrostatics.h"

namespace h2o::ttm_model {

// Where a model's operation runs, for its stop diagnostics.
struct call_site {
    const char* file;
    unsigned line;
    const char* function;
};

template <class Table>
class model {
public:
    model() = default;
    model(const model&) = delete;
    model& operator=(const model&) = delete;

protected:
    // One evaluation of the model on nw molecules (crd not null unless nw is 0); grad
    // is null or receives all 9 nw entries. A stop inside names the site `at`.
    double evaluate(std::size_t nw, const double* crd, double* grad, const call_site& at);

private:
    void allocate(std::size_t nw);

    std::size_t m_nw = 0;                 // capacity of the buffer in molecules
    std::unique_ptr<double[]> m_memory;   // 63 m_nw doubles, the blocks of an evaluation
    ttm::electrostatics m_electrostatics; // kept for the object's life, with its buffers
    ttm::electrostatics::excluded_set_type m_excluded;
};

} // namespace h2o::ttm_model
