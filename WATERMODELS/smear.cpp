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

struct distance_powers {
    double dd, dri, drsqi;
};

inline distance_powers powers_of(const double& drsq)
{
    const double dd = std::sqrt(drsq);
    const double dri = 1.0 / dd;
    return {dd, dri, dri * dri};
}

} // namespace

smear::~smear() = default;

// ---- p = 3 -------------------------------------------------------------------------

double smear_ttm3::aCC() const { return 0.175; }
double smear_ttm3::aCD() const { return 0.175; }
double smear_ttm3::aDD_inter() const { return 0.175; }
double smear_ttm3::aDD_intra() const { return 0.175; }

void smear_ttm3::smear01(const double& drsq, const double& pol12, const double& a,
                         double& ts0, double& ts1) const
{
    const distance_powers r = powers_of(drsq);
    if (!(pol12 > EPS)) {
        ts0 = r.dri;
        ts1 = r.dri * r.drsqi;
        return;
    }
    const double AA = std::pow(pol12, one_sixth);
    const double rA = r.dd / AA;
    const double rA3 = rA * rA * rA;
    const double exp1 = std::exp(-a * rA3);

    const double g23 = std::exp(gammln(two_thirds));
    const double a_cubert = std::pow(a, one_third);
    const double Q = gammq(two_thirds, rA3 * a);
    ts0 = (Q * (a_cubert * rA * g23) + (1.0 - exp1)) * r.dri;
    ts1 = r.dri * (1.0 - exp1) * r.drsqi;
}

void smear_ttm3::smear2(const double& drsq, const double& pol12, const double& a,
                        double& ts1, double& ts2) const
{
    const distance_powers r = powers_of(drsq);
    if (!(pol12 > EPS)) {
        ts1 = r.dri * r.drsqi;
        ts2 = ts1 * r.drsqi;
        return;
    }
    const double AA = std::pow(pol12, one_sixth);
    const double rA = r.dd / AA;
    const double rA3 = rA * rA * rA;
    const double exp1 = std::exp(-a * rA3);

    ts1 = (1.0 - exp1) * r.dri * r.drsqi;
    ts2 = (ts1 - exp1 * a / (AA * AA * AA)) * r.drsqi;
}

void smear_ttm3::smear3(const double& drsq, const double& pol12, const double& a,
                        double& ts1, double& ts2, double& ts3) const
{
    const distance_powers r = powers_of(drsq);
    if (!(pol12 > EPS)) {
        ts1 = r.dri * r.drsqi;
        ts2 = ts1 * r.drsqi;
        ts3 = ts2 * r.drsqi;
        return;
    }
    const double AA = std::pow(pol12, one_sixth);
    const double rA = r.dd / AA;
    const double rA3 = rA * rA * rA;
    const double exp1 = std::exp(-a * rA3);

    ts1 = (1.0 - exp1) * r.dri * r.drsqi;
    ts2 = (ts1 - exp1 * a / (AA * AA * AA)) * r.drsqi;
    ts3 = (ts2 - exp1 * 0.6 * r.dd * a * a / pol12) * r.drsqi;
}

double smear_ttm2::aCC() const { return 0.2; }
double smear_ttm2::aCD() const { return 0.2; }
double smear_ttm2::aDD_inter() const { return 0.3; }
double smear_ttm2::aDD_intra() const { return 0.3; }

// ---- p = 4 -------------------------------------------------------------------------

double smear_ttm4::aCC() const { return 0.4; }
double smear_ttm4::aCD() const { return 0.4; }
double smear_ttm4::aDD_inter() const { return 0.055; }
double smear_ttm4::aDD_intra() const { return 0.626; }

void smear_ttm4::smear01(const double& drsq, const double& pol12, const double& a,
                         double& ts0, double& ts1) const
{
    const distance_powers r = powers_of(drsq);
    if (!(pol12 > EPS)) {
        ts0 = r.dri;
        ts1 = r.dri * r.drsqi;
        return;
    }
    const double AA = std::pow(pol12, one_sixth);
    const double rA = r.dd / AA;
    const double rA4 = (rA * rA) * (rA * rA);
    const double exp1 = std::exp(-a * rA4);

    const double g34 = std::exp(gammln(0.75));
    const double a_mrt = std::pow(a, 0.25);
    const double Q = gammq(0.75, rA4 * a);
    ts0 = (Q * (a_mrt * rA * g34) + (1.0 - exp1)) * r.dri;
    ts1 = r.dri * (1.0 - exp1) * r.drsqi;
}

void smear_ttm4::smear2(const double& drsq, const double& pol12, const double& a,
                        double& ts1, double& ts2) const
{
    const distance_powers r = powers_of(drsq);
    if (!(pol12 > EPS)) {
        ts1 = r.dri * r.drsqi;
        ts2 = ts1 * r.drsqi;
        return;
    }
    const double AA = std::pow(pol12, one_sixth);
    const double rA = r.dd / AA;
    const double rA4 = (rA * rA) * (rA * rA);
    const double exp1 = std::exp(-a * rA4);

    ts1 = (1.0 - exp1) * r.dri * r.drsqi;
    ts2 = (ts1 - four_thirds * a * exp1 * rA4 * r.dri * r.drsqi) * r.drsqi;
}

void smear_ttm4::smear3(const double& drsq, const double& pol12, const double& a,
                        double& ts1, double& ts2, double& ts3) const
{
    const distance_powers r = powers_of(drsq);
    if (!(pol12 > EPS)) {
        ts1 = r.dri * r.drsqi;
        ts2 = ts1 * r.drsqi;
        ts3 = ts2 * r.drsqi;
        return;
    }
    const double AA = std::pow(pol12, one_sixth);
    const double rA = r.dd / AA;
    const double rA4 = (rA * rA) * (rA * rA);
    const double exp1 = std::exp(-a * rA4);

    ts1 = (1.0 - exp1) * r.dri * r.drsqi;
    ts2 = (ts1 - four_thirds * a * exp1 * rA4 * r.dri * r.drsqi) * r.drsqi;
    const double AA4 = (AA * AA) * (AA * AA);
    ts3 = (ts2 - r.dri * four_fifteenths * a * (4.0 * a * rA4 - 1.0) * exp1 / AA4)
          * r.drsqi;
}

} // namespace ttm
