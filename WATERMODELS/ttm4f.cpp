/*
 * Defines TTM4-F as a table of constants plus an oxygen-oxygen series in even inverse powers of
 * the distance, and runs it through the shared evaluation procedure. A change to a coefficient's
 * power must be made in both vdw_energy and vdw_g.
 */
#include "WATERMODELS/ttm4f.h"

#include <cmath>

#include "WATERMODELS/smear.h"
#include "WATERMODELS/ttm-evaluation.h"

namespace h2o {

struct ttm4f_table {
    static constexpr double gammaM = 0.426706882;
    static constexpr double gamma1 = 1.0 - gammaM;
    static constexpr double gamma2 = gammaM / 2.0;

    static constexpr double polfacO = 1.31, polfacH = 0.294, polfacM = 1.31;
    static constexpr double polarO = 1.31, polarH = 0.294, polarM = 0.0;

    static constexpr double dms_param1 = 0.0, dms_param2 = 0.0, dms_param3 = 0.0;
    // Takes effect in gradient mode only: dipoles that did not converge stop the program before
    // the site gradient is folded onto the atoms.
    static constexpr bool check_convergence = true;
    static constexpr bool ttm3 = false;

    using smear_type = ttm::smear_ttm4;

    // Sum of A_n / r^n for n = 6, 8, ..., 16.
    static constexpr double A6 = -12650.3, A8 = 526347.0, A10 = -9642700.0;
    static constexpr double A12 = 87779200.0, A14 = -367476000.0, A16 = 572395000.0;

    // The distance itself goes unused, as even powers need only its square; the parameter stays
    // because the shared pair loop passes both.
    static double vdw_energy(double dRijsq, double)
    {
        const double x = 1.0 / dRijsq;
        // With x^3 factored out, the A16 term is x^3 x^5 = 1/r^16.
        return ttm_model::ipow(x, 3) *
               (((((A6 + A8 * x) + A10 * ttm_model::ipow(x, 2)) + A12 * ttm_model::ipow(x, 3)) +
                 A14 * ttm_model::ipow(x, 4)) +
                A16 * ttm_model::ipow(x, 5));
    }

    static double vdw_g(double dRijsq, double)
    {
        const double x = 1.0 / dRijsq;
        // Each term is n A_n / r^(n + 2), so x^4 is factored out: n = 6 gives 6 A6 / r^8.
        return ttm_model::ipow(x, 4) *
               ((((((6.0 * A6) + (8.0 * A8) * x) + (10.0 * A10) * ttm_model::ipow(x, 2)) +
                  (12.0 * A12) * ttm_model::ipow(x, 3)) +
                 (14.0 * A14) * ttm_model::ipow(x, 4)) +
                (16.0 * A16) * ttm_model::ipow(x, 5));
    }
};

const char* ttm4f::name() const { return "TTM4-F"; }

double ttm4f::operator()(size_t nw, const double* crd, double* grad)
{
    TTM_REQUIRE(crd != 0 || nw == 0);
    return evaluate(nw, crd, grad, TTM_CALL_SITE);
}

} // namespace h2o
