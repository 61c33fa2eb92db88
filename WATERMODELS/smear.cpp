#include "WATERMODELS/smear.h"

#include <cmath>

#include "WATERMODELS/gammq.h"

namespace ttm {

namespace {

// Below this product of smearing polarizabilities the plain powers of 1/r are used
// (also for a NaN product).
constexpr double EPS = 2.220446049250313e-16;

constexpr double one_sixth = 0.16666666666666666;
constexpr double two_thirds = 0.6666666666666666;
constexpr double one_third = 0.3333333333333333;
constexpr double four_thirds = 1.3333333333333333;
constexpr double four_fifteenths = 0.26666666666666666;

// Common start of every smearing function: the powers of 1/r, and for a smeared pair
// (pol12 > EPS) the scaled distance rA = r / pol12^(1/6), rA^p and exp(-a rA^p).
// When rA^p underflows to 0 (r = 0, as for the M site of a straight symmetric
// molecule, or nearly so) the closed forms give 0 * inf; the smeared values then take
// their limits at r = 0. The ones that diverge there (ts3 for p = 3, ts2 and ts3 for
// p = 4) enter every energy and gradient term with enough components of the
// separation for the product to vanish, so they are given as 0.
struct pair_start {
    double dd, dri, drsqi;
    bool plain;
    double AA, rA, rAp, exp1;
    bool at_zero;
};

template <int p>
pair_start start_pair(const double& drsq, const double& pol12, const double& a)
{
    pair_start s{};
    s.dd = std::sqrt(drsq);
    s.dri = 1.0 / s.dd;
    s.drsqi = s.dri * s.dri;
    s.plain = !(pol12 > EPS);
    if (s.plain)
        return s;
    s.AA = std::pow(pol12, one_sixth);
    s.rA = s.dd / s.AA;
    if constexpr (p == 3)
        s.rAp = s.rA * s.rA * s.rA;
    else
        s.rAp = (s.rA * s.rA) * (s.rA * s.rA);
    s.exp1 = std::exp(-a * s.rAp);
    // Once exp1 underflows the closed forms reduce to the plain powers, bit for bit,
    // wherever they are finite; taken directly they also stay finite where rA^p or r
    // overflows (0 * inf).
    s.plain = s.exp1 == 0.0;
    s.at_zero = s.rAp == 0.0;
    return s;
}

void plain_powers(const pair_start& s, double& ts1, double& ts2)
{
    ts1 = s.dri * s.drsqi;
    ts2 = ts1 * s.drsqi;
}

// Limits at r = 0 of the smeared 1/r^3, 1/r^5 and 1/r^7 (see pair_start).
template <int p>
double zero_limit_ts1(const pair_start& s, const double& a)
{
    if constexpr (p == 3)
        return a / (s.AA * s.AA * s.AA);
    else
        return 0.0;
}

template <int p>
void zero_limits(const pair_start& s, const double& a, double& ts1, double& ts2)
{
    ts1 = zero_limit_ts1<p>(s, a);
    ts2 = 0.0;
}

// ts1 and ts2 of the pair that s starts, on every branch.
template <int p>
void smeared_ts1_ts2(const pair_start& s, const double& a, double& ts1, double& ts2)
{
    if (s.plain)
        return plain_powers(s, ts1, ts2);
    if (s.at_zero)
        return zero_limits<p>(s, a, ts1, ts2);
    ts1 = (1.0 - s.exp1) * s.dri * s.drsqi;
    if constexpr (p == 3)
        ts2 = (ts1 - s.exp1 * a / (s.AA * s.AA * s.AA)) * s.drsqi;
    else
        ts2 = (ts1 - four_thirds * a * s.exp1 * s.rAp * s.dri * s.drsqi) * s.drsqi;
}

} // namespace

smear::~smear() = default;

// Smeared 1/r and 1/r^3: the incomplete gamma function of order 1 - 1/p (2/3 or 3/4)
// carries the tail of the smeared potential.
template <int p>
void smear_form<p>::smear01(const double& drsq, const double& pol12, const double& a, double& ts0,
                            double& ts1) const
{
    const pair_start s = start_pair<p>(drsq, pol12, a);
    if (s.plain) {
        ts0 = s.dri;
        ts1 = s.dri * s.drsqi;
        return;
    }
    constexpr double order = p == 3 ? two_thirds : 0.75;
    constexpr double root = p == 3 ? one_third : 0.25;
    // Gamma(1 - 1/p): one value per form, not one per pair.
    static const double g = std::exp(gammln(order));
    const double a_root = std::pow(a, root);
    if (s.at_zero) {
        // ts0 -> a^(1/p) Gamma(1 - 1/p) / AA; ts1 -> a / AA^3 for p = 3, 0 for p = 4.
        ts0 = a_root * g / s.AA;
        ts1 = zero_limit_ts1<p>(s, a);
        return;
    }
    const double Q = gammq(order, s.rAp * a);
    ts0 = (Q * (a_root * s.rA * g) + (1.0 - s.exp1)) * s.dri;
    ts1 = s.dri * (1.0 - s.exp1) * s.drsqi;
}

template <int p>
void smear_form<p>::smear2(const double& drsq, const double& pol12, const double& a, double& ts1,
                           double& ts2) const
{
    smeared_ts1_ts2<p>(start_pair<p>(drsq, pol12, a), a, ts1, ts2);
}

template <int p>
void smear_form<p>::smear3(const double& drsq, const double& pol12, const double& a, double& ts1,
                           double& ts2, double& ts3) const
{
    const pair_start s = start_pair<p>(drsq, pol12, a);
    smeared_ts1_ts2<p>(s, a, ts1, ts2);
    if (s.plain) {
        ts3 = ts2 * s.drsqi;
    } else if (s.at_zero) {
        ts3 = 0.0;
    } else if constexpr (p == 3) {
        ts3 = (ts2 - s.exp1 * 0.6 * s.dd * a * a / pol12) * s.drsqi;
    } else {
        const double AA4 = (s.AA * s.AA) * (s.AA * s.AA);
        ts3 =
            (ts2 - s.dri * four_fifteenths * a * (4.0 * a * s.rAp - 1.0) * s.exp1 / AA4) * s.drsqi;
    }
}

template class smear_form<3>;
template class smear_form<4>;

// ---- p = 3 -------------------------------------------------------------------------

double smear_ttm3::aCC() const { return 0.175; }
// With the same value for all four interactions, dipoles within a molecule are smeared just like
// those of different molecules.
double smear_ttm3::aCD() const { return 0.175; }
double smear_ttm3::aDD_inter() const { return 0.175; }
double smear_ttm3::aDD_intra() const { return 0.175; }

double smear_ttm2::aCC() const { return 0.2; }
double smear_ttm2::aCD() const { return 0.2; }
double smear_ttm2::aDD_inter() const { return 0.3; }
double smear_ttm2::aDD_intra() const { return 0.3; }

// ---- p = 4 -------------------------------------------------------------------------

double smear_ttm4::aCC() const { return 0.4; }
double smear_ttm4::aCD() const { return 0.4; }
// A smaller parameter smears more. At rA = 1 the factor 1 - exp(-a) is 0.054 between molecules but
// 0.465 within one.
double smear_ttm4::aDD_inter() const { return 0.055; }
double smear_ttm4::aDD_intra() const { return 0.626; }

} // namespace ttm
