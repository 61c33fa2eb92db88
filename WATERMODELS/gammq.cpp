#include "WATERMODELS/gammq.h"

#include <algorithm>
#include <cmath>

#include "WATERMODELS/stop.h"

namespace ttm {

namespace {

constexpr double EPS = 2.220446049250313e-16;     // convergence of series and fraction
constexpr double FPMIN = 1.0020841800044864e-292; // smallest normal / EPS
constexpr int ASWITCH = 100;                      // from here on: quadrature
// Both expansions converge in a few hundred terms for every argument they are given
// (a below ASWITCH, x finite); the limit only keeps a fault from looping for ever.
constexpr int ITMAX = 100000;
constexpr int ngau = 18;

constexpr double cof[14] = {
    57.15623566586292,       -59.59796035547549,     14.136097974741746,     -0.4919138160976202,
    3.399464998481189e-05,   4.652362892704858e-05,  -9.837447530487956e-05, 0.0001580887032249125,
    -0.00021026444172410488, 0.00021743961811521265, -0.0001643181065367639, 8.441822398385275e-05,
    -2.6190838401581408e-05, 3.6899182659531625e-06};

// Nodes of the 36-point Gauss-Legendre rule in (-1, 0), shifted by 1, with their
// weights: the published table's literals.
constexpr double y[ngau] = {0.0021695375159141994, 0.011413521097787704, 0.027972308950302116,
                            0.051727015600492421,  0.082502225484340941, 0.12007019910960293,
                            0.16415283300752470,   0.21442376986779355,  0.27051082840644336,
                            0.33199876341447887,   0.39843234186401943,  0.46931971407375483,
                            0.54413605556657973,   0.62232745288031077,  0.70331500465597174,
                            0.78649910768313447,   0.87126389619061517,  0.95698180152629142};
constexpr double w[ngau] = {0.0055657196642445571, 0.012915947284065419, 0.020181515297735382,
                            0.027298621498568734,  0.034213810770299537, 0.040875750923643261,
                            0.047235083490265582,  0.053244713977759692, 0.058860144245324798,
                            0.064039797355015485,  0.068745323835736408, 0.072941885005653087,
                            0.076598410645870640,  0.079687828912071670, 0.082187266704339706,
                            0.084078218979661945,  0.085346685739338721, 0.085983275670394821};

// P(a, x) by its series; for x < a + 1.
double gser(const double& a, const double& x)
{
    const double gln = gammln(a);
    double ap = a;
    double del = 1.0 / a;
    double sum = del;
    bool converged = false;
    for (int n = 0; n < ITMAX && !converged; ++n) {
        ap = ap + 1.0;
        del = del * (x / ap);
        sum = sum + del;
        converged = !(std::fabs(sum) * EPS <= std::fabs(del));
    }
    KIT_REQUIRE(converged, "ttm::gammq");
    return sum * std::exp(std::log(x) * a - x - gln);
}

// Q(a, x) by its continued fraction (modified Lentz); for x >= a + 1.
double gcf(const double& a, const double& x)
{
    const double gln = gammln(a);
    double b = x + 1.0 - a;
    double c = 1.0 / FPMIN;
    double d = 1.0 / b;
    double h = d;
    bool converged = false;
    for (int i = 1; i <= ITMAX && !converged; ++i) {
        const double an = -i * (i - a);
        b = b + 2.0;
        d = an * d + b;
        if (std::fabs(d) < FPMIN)
            d = FPMIN;
        c = an / c + b;
        if (std::fabs(c) < FPMIN)
            c = FPMIN;
        d = 1.0 / d;
        const double del = c * d;
        h = h * del;
        converged = std::fabs(del - 1.0) <= EPS;
    }
    KIT_REQUIRE(converged, "ttm::gammq");
    return std::exp(std::log(x) * a - x - gln) * h;
}

// Quadrature of the integrand from x away from the peak for large a: Q directly
// above the peak, -P below it. Where the integrand underflows on the whole range the
// quadrature is a zero of either sign: Q = 0 above the peak, 1 below it.
double gammpapprox(const double& a, const double& x)
{
    const double gln = gammln(a);
    const double a1 = a - 1.0;
    const double lna1 = std::log(a1);
    const double sqrta1 = std::sqrt(a1);
    double xu;
    if (x > a1)
        xu = std::max(a1 + 11.5 * sqrta1, x + 6.0 * sqrta1);
    else
        xu = std::max(0.0, std::min(a1 - 7.5 * sqrta1, x - 5.0 * sqrta1));
    double sum = 0.0;
    for (int j = 0; j < ngau; ++j) {
        const double t = x + (xu - x) * y[j];
        sum += w[j] * std::exp((std::log(t) - lna1) * a1 - (t - a1));
    }
    const bool above = x > a1;
    if (sum == 0.0)
        return above ? 0.0 : 1.0;
    const double ans = std::exp((lna1 - 1.0) * a1 - gln) * ((xu - x) * sum);
    return above ? ans : 1.0 + ans;
}

} // namespace

double gammln(const double& xx)
{
    KIT_REQUIRE(xx > 0.0, "ttm::gammln");
    double x = xx;
    double yy = xx;
    double tmp = x + 5.2421875;
    tmp = (x + 0.5) * std::log(tmp) - tmp;
    double ser = 0.9999999999999971;
    for (int j = 0; j < 14; ++j) {
        yy = yy + 1.0;
        ser = ser + cof[j] / yy;
    }
    return tmp + std::log(ser * 2.5066282746310007 / x);
}

double gammq(const double& a, const double& x)
{
    KIT_REQUIRE(x >= 0.0 && a > 0.0, "ttm::gammq");
    if (x == 0.0)
        return 1.0;
    // Q(a, x) -> 0 as x grows without bound, and for finite x, Q -> 1 as a does; the
    // general branches meet inf - inf there (the continued fraction never ends on it).
    if (std::isinf(x))
        return 0.0;
    if (std::isinf(a))
        return 1.0;
    // The integer part of a decides (trunc keeps the test sound for any size of a).
    if (std::trunc(a) >= ASWITCH)
        return gammpapprox(a, x);
    if (x < a + 1.0)
        return 1.0 - gser(a, x);
    return gcf(a, x);
}

} // namespace ttm
