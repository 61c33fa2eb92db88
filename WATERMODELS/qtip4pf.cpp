#include "WATERMODELS/qtip4pf.h"

#include <cmath>

#include "WATERMODELS/stop.h"

namespace h2o {

namespace {

// Charges are held in CHARGECON units, here about -20.278, so a plain product over r is already in
// kcal/mol.
constexpr double qM = -1.1128 * ttm::CHARGECON;
// Minus half of qM on each hydrogen keeps the molecule neutral; the oxygen carries no charge.
const double qH = -qM / 2;

constexpr double rOHeq = 0.9419;              // Å
constexpr double aHOHeq = 1.8744836166419099; // 107.4 degrees, in radians
constexpr double epsilon = 0.1852;            // kcal/mol
constexpr double sigma = 3.1589;              // Å
constexpr double alpha_r = 2.287;             // 1/Å
constexpr double D_r = 116.09;                // kcal/mol
constexpr double k_theta = 87.85;             // kcal/mol/rad^2

// M = gammaM*O + gamma1*(H1 + H2)
constexpr double gammaM = 0.73612;
// gammaM + 2*gamma1 must stay 1 (0.73612 + 0.26388), otherwise M would not follow a translation of
// the molecule.
constexpr double gamma1 = 0.13194;

constexpr double sigma_sq = sigma * sigma;
constexpr double four_epsilon = 4 * epsilon;
// Differentiating 4 epsilon (s^12 - s^6) with s = sigma/r brings down the powers 12 and 6, hence
// 24 epsilon in the gradient.
constexpr double twentyfour_epsilon = 24 * epsilon;
constexpr double qM_sq = qM * qM;
constexpr double D_r_alpha_r = D_r * alpha_r;
constexpr double half_k_theta = k_theta / 2;
constexpr double c7_12 = 7.0 / 12.0;
// Four times 7/12, from differentiating the quartic stretch term.
constexpr double c7_3 = 7.0 / 3.0;

inline double dist(const double* a, const double* b)
{
    const double dx = a[0] - b[0];
    const double dy = a[1] - b[1];
    const double dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void compute_M_site_crd(const double* O, const double* H1, const double* H2, double* M)
{
    for (int k = 0; k < 3; ++k)
        M[k] = O[k] * gammaM + (H1[k] + H2[k]) * gamma1;
}

// Intramolecular energy of one molecule w = O, H1, H2; grad (9 values) is assigned
// when given.
double monomer(const double* w, double* grad)
{
    double d1[3], d2[3];
    for (int k = 0; k < 3; ++k) {
        d1[k] = w[3 + k] - w[k];
        d2[k] = w[6 + k] - w[k];
    }
    const double r1 = std::sqrt(d1[0] * d1[0] + d1[1] * d1[1] + d1[2] * d1[2]);
    const double r2 = std::sqrt(d2[0] * d2[0] + d2[1] * d2[1] + d2[2] * d2[2]);
    const double d12 = d1[0] * d2[0] + d1[1] * d2[1] + d1[2] * d2[2];
    const double cos_theta = d12 * ((1.0 / r1) / r2);

    const double x1 = (r1 - rOHeq) * alpha_r;
    const double x2 = (r2 - rOHeq) * alpha_r;

    // Morse potential expanded to fourth order: D_r x^2 (1 - x + 7/12 x^2).
    const double V1 = ((x1 * x1) * (1.0 - (1.0 - c7_12 * x1) * x1)) * D_r;
    const double V2 = ((x2 * x2) * (1.0 - (1.0 - c7_12 * x2) * x2)) * D_r;

    // A straight molecule can round cos(theta) past -1 (a NaN stays NaN).
    const double cos_in_range = cos_theta < -1.0 ? -1.0 : cos_theta > 1.0 ? 1.0 : cos_theta;
    const double theta = std::acos(cos_in_range);
    const double d_theta = theta - aHOHeq;

    const double E = (V1 + V2) + (half_k_theta * d_theta) * d_theta;

    if (grad) {
        const double sin_theta = std::sqrt(1.0 - cos_theta * cos_theta);
        // Derivative of the bend energy with respect to cos(theta). At 180 degrees the
        // bend energy has a cusp, symmetric about the line: its gradient there is taken
        // as the mean of the one-sided ones, which is 0 (as a central difference gives).
        const double f = sin_theta > 0.0 ? (-k_theta * d_theta) / sin_theta : 0.0;

        const double dV1 = (D_r_alpha_r * x1) * (2.0 - (3.0 - c7_3 * x1) * x1);
        const double dV2 = (D_r_alpha_r * x2) * (2.0 - (3.0 - c7_3 * x2) * x2);

        const double t0 = ((1.0 / r1) / r2) * f;
        const double t1 = dV1 / r1 - ((cos_theta * f) / r1) / r1;
        const double t2 = dV2 / r2 - ((cos_theta * f) / r2) / r2;

        for (int k = 0; k < 3; ++k) {
            const double gH1 = d2[k] * t0 + d1[k] * t1;
            const double gH2 = d1[k] * t0 + d2[k] * t2;
            grad[3 + k] = gH1;
            grad[6 + k] = gH2;
            grad[k] = -(gH1 + gH2);
        }
    }

    return E;
}

// Coulomb pair of sites A (molecule i) and B (molecule j): adds the term to Eelec
// and -g1*dR to gA, +g1*dR to gB. The inverse distance serves the energy and the
// gradient factor.
inline void coulomb_grad(const double* A, const double* B, double qAqB, double& Eelec, double* gA,
                         double* gB)
{
    double dR[3];
    for (int k = 0; k < 3; ++k)
        dR[k] = A[k] - B[k];
    const double r = std::sqrt(dR[0] * dR[0] + dR[1] * dR[1] + dR[2] * dR[2]);
    const double r1 = 1.0 / r;
    const double E1 = qAqB * r1;
    const double g1 = (E1 * r1) * r1;
    Eelec += E1;
    for (int k = 0; k < 3; ++k) {
        gA[k] -= g1 * dR[k];
        gB[k] += g1 * dR[k];
    }
}

// Both operations add the same terms in the same order; only the gradient operation
// forms the Coulomb terms as charge product times 1/r, reusing 1/r for the forces.
template <bool gradient>
double evaluate(std::size_t nw, const double* crd, double* msite, double* dM, double* grad)
{
    double Eint = 0.0;
    for (std::size_t i = 0; i < nw; ++i) {
        const double* w = crd + 9 * i;
        compute_M_site_crd(w, w + 3, w + 6, msite + 3 * i);
        Eint += monomer(w, gradient ? grad + 9 * i : nullptr);
    }

    if constexpr (gradient)
        for (std::size_t n = 0; n < 3 * nw; ++n)
            dM[n] = 0.0;

    double Evdw = 0.0;
    double Eelec = 0.0;
    auto coulomb = [&](const double* A, const double* B, double qAqB, double* gA, double* gB) {
        if constexpr (gradient)
            coulomb_grad(A, B, qAqB, Eelec, gA, gB);
        else
            Eelec += qAqB / dist(A, B);
    };
    for (std::size_t i = 0; i < nw; ++i) {
        const double* Mi = msite + 3 * i;
        for (std::size_t j = 0; j < nw; ++j) {
            if (j == i)
                continue;
            for (int h = 3; h <= 6; h += 3)
                coulomb(Mi, crd + 9 * j + h, qH * qM, gradient ? dM + 3 * i : nullptr,
                        gradient ? grad + 9 * j + h : nullptr);
        }
        for (std::size_t j = i + 1; j < nw; ++j) {
            for (int hi = 3; hi <= 6; hi += 3)
                for (int hj = 3; hj <= 6; hj += 3)
                    coulomb(crd + 9 * i + hi, crd + 9 * j + hj, qH * qH,
                            gradient ? grad + 9 * i + hi : nullptr,
                            gradient ? grad + 9 * j + hj : nullptr);

            const double* Oi = crd + 9 * i;
            const double* Oj = crd + 9 * j;
            double dR[3];
            for (int k = 0; k < 3; ++k)
                dR[k] = Oi[k] - Oj[k];
            const double Rsq = dR[0] * dR[0] + dR[1] * dR[1] + dR[2] * dR[2];
            const double s = sigma_sq / Rsq;
            const double dR6 = (s * s) * s;
            Evdw += (dR6 * four_epsilon) * (dR6 - 1.0);
            if constexpr (gradient) {
                const double g_vdw = ((dR6 * twentyfour_epsilon) * (2.0 * dR6 - 1.0)) / Rsq;
                for (int k = 0; k < 3; ++k) {
                    grad[9 * i + k] -= g_vdw * dR[k];
                    grad[9 * j + k] += g_vdw * dR[k];
                }
            }

            coulomb(Mi, msite + 3 * j, qM_sq, gradient ? dM + 3 * i : nullptr,
                    gradient ? dM + 3 * j : nullptr);
        }
    }

    // M is a fixed linear combination of O, H1 and H2.
    if constexpr (gradient)
        for (std::size_t i = 0; i < nw; ++i)
            for (int k = 0; k < 3; ++k) {
                const double d = dM[3 * i + k];
                grad[9 * i + k] += gammaM * d;
                grad[9 * i + 3 + k] += gamma1 * d;
                grad[9 * i + 6 + k] += gamma1 * d;
            }

    return (Eint + Evdw) + Eelec;
}

} // namespace

const char* qtip4pf::name() const { return "q-TIP4P/F"; }

void qtip4pf::allocate(std::size_t nw)
{
    if (nw == 0 || nw < m_nw)
        return;
    // Released first, so that a failed allocation leaves a consistent empty object.
    m_mem.reset();
    m_nw = 0;
    m_mem.reset(new double[6 * nw]);
    m_nw = nw;
}

double qtip4pf::operator()(std::size_t nw, const double* crd)
{
    KIT_REQUIRE(crd || nw == 0, "h2o::qtip4pf::operator()");
    allocate(nw);
    if (nw == 0)
        return 0.0;
    return evaluate<false>(nw, crd, m_mem.get(), nullptr, nullptr);
}

double qtip4pf::operator()(std::size_t nw, const double* crd, double* grad)
{
    if (!grad)
        return (*this)(nw, crd);
    KIT_REQUIRE(crd || nw == 0, "h2o::qtip4pf::operator()");
    allocate(nw);
    if (nw == 0)
        return 0.0;
    return evaluate<true>(nw, crd, m_mem.get(), m_mem.get() + 3 * nw, grad);
}

} // namespace h2o
