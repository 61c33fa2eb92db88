/*
 * Supplies the constants and the oxygen-oxygen term that make the shared evaluation procedure the
 * TTM2.1-F model. The call operator checks its input and hands over to evaluate, which calls
 * vdw_energy for each oxygen pair and vdw_g only when a gradient is wanted.
 */
#include "WATERMODELS/ttm2f.h"

#include <cmath>

#include "WATERMODELS/smear.h"
#include "WATERMODELS/ttm-evaluation.h"

namespace h2o {

struct ttm2f_table {
    static constexpr double gammaM = 0.426706882;
    static constexpr double gamma1 = 1.0 - gammaM;
    // Keeps gamma1 + 2 gamma2 = 1, which the charge derivatives in monomers() rely on.
    static constexpr double gamma2 = gammaM / 2.0;

    static constexpr double polfacO = 0.837, polfacH = 0.496, polfacM = 0.837;
    static constexpr double polarO = 0.837, polarH = 0.496, polarM = 0.0;

    static constexpr double dms_param1 = 0.0, dms_param2 = 0.0, dms_param3 = 0.0;
    static constexpr bool check_convergence = true;
    static constexpr bool ttm3 = false;

    using smear_type = ttm::smear_ttm2;

    // A/r^12 + B/r^10 + C/r^6 + D exp(-E r)
    static constexpr double vdwA = -1329565.985, vdwB = 363256.0798, vdwC = -2147.141323;
    static constexpr double vdwD = 10000000000000.0, vdwE = 13.2;

    static double vdw_energy(double dRijsq, double dRij)
    {
        const double x = 1.0 / dRijsq;
        const double expon = std::exp(-vdwE * dRij);
        return ((vdwA * ttm_model::ipow(x, 6) + vdwB * ttm_model::ipow(x, 5)) +
                vdwC * ttm_model::ipow(x, 3)) +
               vdwD * expon;
    }

    static double vdw_g(double dRijsq, double dRij)
    {
        const double x = 1.0 / dRijsq;
        const double expon = std::exp(-vdwE * dRij);
        // Must match vdw_energy term by term as -(1/r) dE/dr: A/r^12 gives 12 A/r^14, which is 12
        // A x^7.
        return (((12.0 * vdwA) * ttm_model::ipow(x, 7) + (10.0 * vdwB) * ttm_model::ipow(x, 6)) +
                (6.0 * vdwC) * ttm_model::ipow(x, 4)) +
               ((vdwD * vdwE) * expon) / dRij;
    }
};

const char* ttm2f::name() const { return "TTM2.1-F"; }

double ttm2f::operator()(size_t nw, const double* crd, double* grad)
{
    // Expanded here so that a stop names this operator; a null crd is accepted only for nw = 0.
    TTM_REQUIRE(crd != 0 || nw == 0);
    return evaluate(nw, crd, grad, TTM_CALL_SITE);
}

} // namespace h2o
