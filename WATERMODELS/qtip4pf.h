// The flexible four-site water model q-TIP4P/F: energy in kcal/mol and gradient in
// kcal/mol/Å of nw molecules given as O, H1, H2 (9 coordinates per molecule, Å).
#pragma once

#include <cstddef>
#include <memory>

namespace ttm {

// Charge unit: q elementary charges are held as q*CHARGECON, so that q_a*q_b/r with r
// in Å is in kcal/mol.
inline constexpr double CHARGECON = 18.22261544733;

} // namespace ttm

namespace h2o {

class qtip4pf {
public:
    qtip4pf() = default;
    qtip4pf(const qtip4pf&) = delete;
    qtip4pf& operator=(const qtip4pf&) = delete;

    const char* name() const;

    // Energy only.
    double operator()(std::size_t nw, const double* crd);
    // Energy, and the complete gradient when grad is not null (every entry written).
    double operator()(std::size_t nw, const double* crd, double* grad);

private:
    void allocate(std::size_t nw);

    std::size_t m_nw = 0;            // molecules the scratch buffer was last obtained for
    std::unique_ptr<double[]> m_mem; // msite (3 nw) then dM (3 nw)
};

} // namespace h2o
