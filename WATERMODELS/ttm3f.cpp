#include "WATERMODELS/ttm3f.h"

#include <cmath>

#include "WATERMODELS/smear.h"
#include "WATERMODELS/ttm-evaluation.h"

namespace h2o {

struct ttm3f_table {
    static constexpr double gammaM = 0.46;
    static constexpr double gamma1 = 1.0 - gammaM;
    static constexpr double gamma2 = gammaM / 2.0;

    // Only the M site carries an induced dipole.
    static constexpr double polfacO = 0.837, polfacH = 0.496, polfacM = 0.837;
    static constexpr double polarO = 0.0, polarH = 0.0, polarM = 1.444;

    // Charge change per A of O-H stretch, reference O-H length, change per radian.
    static constexpr double dms_param1 = 0.5, dms_param2 = 0.9578, dms_param3 = 0.012;
    // The solve of this model is not checked for convergence.
    static constexpr bool check_convergence = false;
    static constexpr bool ttm3 = true;

    using smear_type = ttm::smear_ttm3;

    // C/r^6 + D exp(-E r)
    static constexpr double vdwC = -722.98855, vdwD = 102118.29, vdwE = 3.7170376;

    static double vdw_energy(double dRijsq, double dRij)
    {
        const double r6 = (dRijsq * dRijsq) * dRijsq;
        return vdwC / r6 + vdwD * std::exp(-vdwE * dRij);
    }

    static double vdw_g(double dRijsq, double dRij)
    {
        const double r8 = ((dRijsq * dRijsq) * dRijsq) * dRijsq;
        return (6.0 * vdwC) / r8 + ((vdwD * vdwE) * std::exp(-vdwE * dRij)) / dRij;
    }
};

const char* ttm3f::name() const { return "TTM3-F"; }

double ttm3f::operator()(size_t nw, const double* crd, double* grad)
{
    TTM_REQUIRE(crd != 0 || nw == 0);
    return evaluate(nw, crd, grad, TTM_CALL_SITE);
}

} // namespace h2o
