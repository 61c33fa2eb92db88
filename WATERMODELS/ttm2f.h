// The flexible polarizable water model TTM2.1-F: energy in kcal/mol and, on request, its
// gradient in kcal/mol/A, for nw molecules in water order (O, H1, H2 per molecule).
#pragma once

#include <cstddef>

#include "WATERMODELS/ttm-model.h"

namespace h2o {

// The model's constants and forms, in ttm2f.cpp.
struct ttm2f_table;

class ttm2f : private ttm_model::model<ttm2f_table> {
public:
    const char* name() const;

    // Fills all 9 nw entries of grad when it is not null.
    double operator()(size_t nw, const double* crd, double* grad = nullptr);
};

} // namespace h2o
