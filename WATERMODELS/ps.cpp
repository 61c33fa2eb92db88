/*
 * Computes the energy of one water molecule and the geometry-dependent charges of its three atoms,
 * each with optional derivatives. Both functions take nine coordinates in the order O, H1, H2 and
 * reduce them to two O-H lengths and the cosine of the angle between them. They sum a tabulated
 * polynomial in the scaled deviations from a reference geometry, damp it with a Gaussian in the
 * stretches, and add closed-form terms. Derivatives are formed in these internal variables first
 * and then carried to Cartesian coordinates by the chain rule.
 */
#include "WATERMODELS/ps.h"

#include <cmath>
#include <cstddef>

#include "WATERMODELS/ps-tables.h"

namespace h2o::ps {

namespace {

using tables::idx1;
using tables::idx2;
using tables::idx3;
using tables::idxD0;
using tables::idxD1;
using tables::idxD2;
using tables::ndip;
using tables::nterms;

const double reoh = 0.958649;
const double b1 = 2.0;
const double roh = 0.9519607159623009;
const double alphaoh = 2.587949757553683;
const double deohA = 42290.92019288289;
const double phh1A = 16.94879431193463;
const double phh2 = 12.66426998162947;
const double f5z = 0.999677885;
const double fbasis = 0.15860145369897;
const double fcore = -1.6351695982132;
const double frest = 1.0;

const double deoh = f5z * deohA;
// Folding exp(phh2) into the prefactor makes the H-H repulsion equal f5z * phh1A at a distance of
// exactly 1.
const double phh1 = (f5z * phh1A) * std::exp(phh2);

const double b1D = 1.0;
const double a = 0.2999;
const double b = -0.6932;
const double c0 = 1.0099;
const double c1 = -0.1801;
const double c2 = 0.0892;

// The fit is in cm^-1, shifted so that the minimum is 0; results are in kcal/mol.
const double Eoffset = 0.44739574026257;
const double cm1_to_kcal = 0.002859143751006429;

// Sum of the four sets with their weights, built once on the first call.
double c5z[nterms];
bool c5z_ready = false;

void build_c5z()
{
    for (std::size_t k = 0; k < nterms; ++k)
        c5z[k] = ((tables::c5zA[k] * f5z + tables::cbasis[k] * fbasis) + tables::ccore[k] * fcore) +
                 tables::crest[k] * frest;
    c5z_ready = true;
}

// fmat[m][j] = x_m^(j-1) for j >= 1; column 0 is 0 so that the derivative of x^0,
// which reads column j-1 with the factor j-1, vanishes without a test.
void fill_powers(double fmat[3][16], double x1, double x2, double x3)
{
    const double x[3] = {x1, x2, x3};
    for (int m = 0; m < 3; ++m) {
        fmat[m][0] = 0.0;
        fmat[m][1] = 1.0;
        // For x = 0.1 the columns read 0, 1, 0.1, 0.01 and so on, so a table index of 3 means the
        // square. The largest index that fits is 15, the 14th power.
        for (int j = 2; j < 16; ++j)
            fmat[m][j] = fmat[m][j - 1] * x[m];
    }
}

double dot3(const double* u, const double* v) { return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]; }

} // namespace

// Energy in kcal/mol; dr is null or receives the nine gradient components in the order of rr. No
// two atoms may coincide when the gradient is wanted, and O may never coincide with an H, because
// the lengths are divisors.
double pot_nasa(const double* rr, double* dr)
{
    double ROH1[3], ROH2[3], RHH[3];
    for (int c = 0; c < 3; ++c) {
        ROH1[c] = rr[3 + c] - rr[c];
        ROH2[c] = rr[6 + c] - rr[c];
        // Points from H2 to H1, which is why the H-H force term enters with a plus sign for H1 and
        // a minus sign for H2.
        RHH[c] = rr[3 + c] - rr[6 + c];
    }
    const double dROH1 = std::sqrt(dot3(ROH1, ROH1));
    const double dROH2 = std::sqrt(dot3(ROH2, ROH2));
    const double dRHH = std::sqrt(dot3(RHH, RHH));
    const double costh = dot3(ROH1, ROH2) / (dROH1 * dROH2);

    if (!c5z_ready)
        build_c5z();

    const double exp1 = std::exp(-alphaoh * (dROH1 - roh));
    const double exp2 = std::exp(-alphaoh * (dROH2 - roh));
    // Two Morse terms without their constant: at a length of roh the exponential is 1 and each
    // bond contributes its minimum, -deoh.
    const double Va = deoh * ((exp2 - 2.0) * exp2 + (exp1 - 2.0) * exp1);

    const double Vb = phh1 * std::exp(-phh2 * dRHH);

    const double costhe = -0.24780227221366463;
    const double x1 = (dROH1 - reoh) / reoh;
    const double x2 = (dROH2 - reoh) / reoh;
    const double x3 = costh - costhe;
    double fmat[3][16];
    fill_powers(fmat, x1, x2, x3);
    // Equals 1 at the reference lengths and fades the polynomial out for stretched bonds, where
    // the fit must not dominate: one bond longer by 1 already gives exp(-2), about 0.14.
    const double efac =
        std::exp(-b1 * ((dROH2 - reoh) * (dROH2 - reoh) + (dROH1 - reoh) * (dROH1 - reoh)));

    // sum0 is the polynomial; sum1, sum2 and sum3 are its derivatives by x1, x2 and x3, not yet by
    // the lengths.
    double sum0 = 0.0, sum1 = 0.0, sum2 = 0.0, sum3 = 0.0;
    for (std::size_t k = 1; k < nterms; ++k) {
        const std::size_t i = idx1[k], j = idx2[k], l = idx3[k];
        // The indices are unsigned and start at 1; a 0 in the tables would wrap around here.
        const double im1 = double(i - 1), jm1 = double(j - 1), lm1 = double(l - 1);
        // Adding the term with i and j exchanged makes the energy the same when the two hydrogens
        // are swapped. Indices 2 and 1 give x1 + x2; equal indices count their product twice.
        const double s = c5z[k] * (fmat[0][i] * fmat[1][j] + fmat[0][j] * fmat[1][i]);
        sum0 += s * fmat[2][l];
        sum1 +=
            (c5z[k] * ((im1 * fmat[0][i - 1]) * fmat[1][j] + (jm1 * fmat[0][j - 1]) * fmat[1][i])) *
            fmat[2][l];
        sum2 +=
            (c5z[k] * ((jm1 * fmat[0][i]) * fmat[1][j - 1] + (im1 * fmat[0][j]) * fmat[1][i - 1])) *
            fmat[2][l];
        sum3 += (s * lm1) * fmat[2][l - 1];
    }

    // Entry 0 is the undamped constant and enters twice.
    const double Vc = 2.0 * c5z[0] + efac * sum0;
    const double e1 = (((Va + Vb) + Vc) + Eoffset) * cm1_to_kcal;
    if (dr == nullptr)
        return e1;

    // Radial derivatives already divided by their length for the Cartesian chain rule.
    const double two_alphaoh_deoh = 218823.04442285924;
    // The literal is 2 * alphaoh * deoh and has to follow any change of alphaoh, deohA or f5z. The
    // derivative is zero at roh, where the exponential is 1.
    const double dVa1 = ((two_alphaoh_deoh * exp1) * (1.0 - exp1)) / dROH1;
    const double dVa2 = ((two_alphaoh_deoh * exp2) * (1.0 - exp2)) / dROH2;
    const double dVb = (-phh2 * Vb) / dRHH;
    // Product rule on efac * sum0: the factor -4 is -2 * b1, so it is tied to b1, and sum1 is
    // divided by reoh because x1 is the stretch in units of reoh.
    const double dVcdr1 =
        ((((-4.0 * (dROH1 - reoh)) * efac) * sum0) + ((efac * sum1) / reoh)) / dROH1;
    const double dVcdr2 =
        ((((-4.0 * (dROH2 - reoh)) * efac) * sum0) + ((efac * sum2) / reoh)) / dROH2;
    const double dVcdcth = efac * sum3;

    const double r1r2 = dROH1 * dROH2;
    const double r1sq = dROH1 * dROH1;
    const double r2sq = dROH2 * dROH2;
    for (int c = 0; c < 3; ++c) {
        // The last bracket is the gradient of the cosine by the position of H1: the part of ROH2
        // across the bond, divided by both lengths.
        dr[3 + c] = ((dVa1 * ROH1[c] + dVb * RHH[c]) + dVcdr1 * ROH1[c]) +
                    dVcdcth * (ROH2[c] / r1r2 - (costh * ROH1[c]) / r1sq);
        dr[6 + c] = ((dVa2 * ROH2[c] - dVb * RHH[c]) + dVcdr2 * ROH2[c]) +
                    dVcdcth * (ROH1[c] / r1r2 - (costh * ROH2[c]) / r2sq);
        // Moving the whole molecule changes nothing, so the three gradients add up to zero.
        dr[c] = -(dr[3 + c] + dr[6 + c]);
    }
    for (int n = 0; n < 9; ++n)
        dr[n] *= cm1_to_kcal;
    return e1;
}

// Charges go to q3 in the order O, H1, H2; dq3 is null or receives 27 derivatives in a different
// order, set at the end. The three dms_param values are used only when ttm3 is on.
void dms_nasa(const double& dms_param1, const double& dms_param2, const double& dms_param3,
              const double* rr, double* q3, double* dq3, bool ttm3)
{
    // Bohr radius: the radial derivatives are formed per bohr and converted back.
    const double xx = 0.52917721092;
    // This is xx squared, and the next constant is reoh / xx; they change together with xx and
    // reoh.
    const double xx2 = 0.2800285205570702;
    const double reoh_bohr = 1.811584059588172;
    // Reference bend angle (radians) of the linear charge correction.
    const double ath0 = 1.82400520401573;
    const double costhe = -0.24780227221366463;

    double ROH1[3], ROH2[3];
    for (int c = 0; c < 3; ++c) {
        ROH1[c] = rr[3 + c] - rr[c];
        ROH2[c] = rr[6 + c] - rr[c];
    }
    const double dROH1 = std::sqrt(dot3(ROH1, ROH1));
    const double dROH2 = std::sqrt(dot3(ROH2, ROH2));
    const double pl1 = dot3(ROH1, ROH2) / (dROH1 * dROH2);

    const double efac =
        std::exp(-b1D * ((dROH1 - reoh) * (dROH1 - reoh) + (dROH2 - reoh) * (dROH2 - reoh)));
    double fmat[3][16];
    fill_powers(fmat, (dROH1 - reoh) / reoh, (dROH2 - reoh) / reoh, pl1 - costhe);
    // Second Legendre polynomial of the cosine: -0.5 at a right angle, 1 at cosine 1 or -1.
    const double pl2 = ((3.0 * (pl1 * pl1)) - 1.0) / 2.0;

    const bool derivs = dq3 != nullptr;
    double p1 = 0.0, p2 = 0.0;
    double dp1dr1 = 0.0, dp1dr2 = 0.0, dp1dcabc = 0.0;
    double dp2dr1 = 0.0, dp2dr2 = 0.0, dp2dcabc = 0.0;
    for (std::size_t k = 1; k < ndip; ++k) {
        const std::size_t i = idxD0[k], j = idxD1[k], l = idxD2[k];
        const double c = tables::coefD[k];
        // p2 is p1 with the two bonds exchanged, so swapping the hydrogens swaps their charges.
        // Indices 2, 1, 1 add c * x1 to p1 and c * x2 to p2.
        p1 += ((c * fmat[0][i]) * fmat[1][j]) * fmat[2][l];
        p2 += ((c * fmat[0][j]) * fmat[1][i]) * fmat[2][l];
        if (derivs) {
            const double im1 = double(i - 1), jm1 = double(j - 1), lm1 = double(l - 1);
            dp1dr1 += (((c * im1) * fmat[0][i - 1]) * fmat[1][j]) * fmat[2][l];
            dp1dr2 += (((c * jm1) * fmat[0][i]) * fmat[1][j - 1]) * fmat[2][l];
            dp1dcabc += (((c * lm1) * fmat[0][i]) * fmat[1][j]) * fmat[2][l - 1];
            dp2dr1 += (((c * jm1) * fmat[0][j - 1]) * fmat[1][i]) * fmat[2][l];
            dp2dr2 += (((c * im1) * fmat[0][j]) * fmat[1][i - 1]) * fmat[2][l];
            dp2dcabc += (((c * lm1) * fmat[0][j]) * fmat[1][i]) * fmat[2][l - 1];
        }
    }

    const double poly = (c0 + c1 * pl1) + c2 * pl2;
    // The exponent b is negative, so this grows as a bond shortens and needs lengths above zero.
    // The resulting term is symmetric in the bonds and shared by both hydrogens.
    const double rb_sum = std::pow(dROH1, b) + std::pow(dROH2, b);
    const double pc0 = ((a * rb_sum) * poly) * xx;

    double qH1 = (p1 * efac + tables::coefD[0]) + pc0;
    double qH2 = (p2 * efac + tables::coefD[0]) + pc0;
    // The oxygen takes the opposite of both hydrogen charges, which keeps the molecule neutral.
    double qO = -(qH1 + qH2);

    double dq1dr1 = 0.0, dq1dr2 = 0.0, dq1dcabc = 0.0;
    double dq2dr1 = 0.0, dq2dr2 = 0.0, dq2dcabc = 0.0;
    if (derivs) {
        const double defacdr1 = (((-2.0 * b1D) * (dROH1 - reoh)) * efac) * xx;
        const double defacdr2 = (((-2.0 * b1D) * (dROH2 - reoh)) * efac) * xx;
        // One factor xx belongs to pc0 itself, the other turns the derivative into one per bohr;
        // the division by xx below undoes the latter. The cosine has no length, so its derivatives
        // skip that step.
        const double dpc0dr1 = (((a * b) * std::pow(dROH1, b - 1.0)) * poly) * xx2;
        const double dpc0dr2 = (((a * b) * std::pow(dROH2, b - 1.0)) * poly) * xx2;
        const double dpc0dcabc = ((a * rb_sum) * (c1 + (3.0 * c2) * pl1)) * xx;

        dq1dr1 = (((efac * dp1dr1) / reoh_bohr + p1 * defacdr1) + dpc0dr1) / xx;
        dq1dr2 = (((efac * dp1dr2) / reoh_bohr + p1 * defacdr2) + dpc0dr2) / xx;
        dq1dcabc = efac * dp1dcabc + dpc0dcabc;
        dq2dr1 = (((efac * dp2dr1) / reoh_bohr + p2 * defacdr1) + dpc0dr1) / xx;
        dq2dr2 = (((efac * dp2dr2) / reoh_bohr + p2 * defacdr2) + dpc0dr2) / xx;
        dq2dcabc = efac * dp2dcabc + dpc0dcabc;
    }

    if (ttm3) {
        const double AxB[3] = {ROH1[1] * ROH2[2] - ROH1[2] * ROH2[1],
                               ROH1[2] * ROH2[0] - ROH1[0] * ROH2[2],
                               ROH1[0] * ROH2[1] - ROH1[1] * ROH2[0]};
        const double dAxB = std::sqrt(dot3(AxB, AxB));
        const double sinth = dAxB / (dROH1 * dROH2);
        // atan2 of sine and cosine stays accurate near a straight molecule, where an arccosine
        // loses digits. The reference angle ath0 is about 104.51 degrees, not the 104.35 that
        // costhe stands for.
        const double ang = std::atan2(sinth, pl1);
        const double t = dms_param3 * (ang - ath0);
        const double d1 = dms_param1 * (dROH1 - dms_param2) + t;
        const double d2 = dms_param1 * (dROH2 - dms_param2) + t;
        qH1 += d1;
        qH2 += d2;
        qO -= d1 + d2;
        // d(angle)/d(cos) = -1/sin. A straight molecule (sin = 0) is a cusp of the
        // angle, symmetric about the line: the mean of the one-sided derivatives, 0.
        dq1dr1 += dms_param1;
        // Each added stretch term depends on its own bond alone, so the cross derivatives dq1dr2
        // and dq2dr1 stay as they are.
        dq2dr2 += dms_param1;
        if (sinth > 0.0) {
            dq1dcabc -= dms_param3 / sinth;
            dq2dcabc -= dms_param3 / sinth;
        }
    }

    q3[0] = qO;
    q3[1] = qH1;
    q3[2] = qH2;
    if (!derivs)
        return;

    // Chain rule from (r1, r2, cos) to Cartesian coordinates, for one H charge;
    // out[0..2] by H1, out[3..5] by H2, out[6..8] by O.
    const double r1r2 = dROH1 * dROH2;
    const double r1sq = dROH1 * dROH1;
    const double r2sq = dROH2 * dROH2;
    auto cartesian = [&](double G1, double G2, double Gc, double out[9]) {
        // Collects everything along ROH1: the radial derivative and the part of the cosine's
        // gradient that removes its component along the bond.
        const double f1 = G1 / dROH1 - (pl1 * Gc) / r1sq;
        const double f2 = G2 / dROH2 - (pl1 * Gc) / r2sq;
        const double f12 = Gc / r1r2;
        for (int k = 0; k < 3; ++k) {
            out[k] = f1 * ROH1[k] + f12 * ROH2[k];
            out[3 + k] = f2 * ROH2[k] + f12 * ROH1[k];
            out[6 + k] = -(out[k] + out[3 + k]);
        }
    };
    double dH1[9], dH2[9];
    cartesian(dq1dr1, dq1dr2, dq1dcabc, dH1);
    cartesian(dq2dr1, dq2dr2, dq2dcabc, dH2);
    for (int A = 0; A < 3; ++A)
        for (int k = 0; k < 3; ++k) {
            // Here A is the displaced atom in the order H1, H2, O, and within its nine values the
            // charges also run H1, H2, O, unlike q3. So dq3[18] is the derivative of the H1 charge
            // by the x coordinate of O.
            dq3[9 * A + k] = dH1[3 * A + k];
            dq3[9 * A + 3 + k] = dH2[3 * A + k];
            dq3[9 * A + 6 + k] = -(dH1[3 * A + k] + dH2[3 * A + k]);
        }
}

} // namespace h2o::ps
