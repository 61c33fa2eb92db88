// The flexible polarizable water model TTM3-F: energy in kcal/mol and, on request, its
// gradient in kcal/mol/A, for nw molecules in water order (O, H1, H2 per molecule).
#pragma once

#include <cstddef>

#include "WATERMODELS/electrostatics.h"

namespace h2o {

class ttm3f {
public:
    ttm3f();
    ~ttm3f();

    const char* name() const;

    // Fills all 9 nw entries of grad when it is not null.
    double operator()(size_t nw, const double* crd, double* grad = nullptr);

private:
    ttm3f(const ttm3f&);
    ttm3f& operator=(const ttm3f&);

    void allocate(size_t nw);

    size_t m_nw;
    double* m_memory;
    ttm::electrostatics m_electrostatics;
    ttm::electrostatics::excluded_set_type m_excluded;
};

} // namespace h2o
