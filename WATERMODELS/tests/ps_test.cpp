/*
 * Checks pot_nasa (energy and gradient of one water molecule) and dms_nasa (its three charges and
 * their derivatives), together with the coefficient tables. The table tests rebuild the exponent
 * order from its rule and probe selected coefficients. The others evaluate the functions at a
 * reference geometry and at the distorted geometries, testing symmetry, charge conservation,
 * repeatability and agreement with central differences. Coordinates and charges run O, H1, H2, but
 * dq3 runs H1, H2, O.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "WATERMODELS/ps-tables.h"
#include "WATERMODELS/ps.h"

namespace {

using h2o::ps::dms_nasa;
using h2o::ps::pot_nasa;
namespace tables = h2o::ps::tables;

using Geometry = std::array<double, 9>;

struct Case {
    std::string name;
    Geometry rr;
};

// O at the origin, both hydrogens at r1, r2 in the xz plane with the given angle,
// then the whole molecule tilted and shifted so that no coordinate is special.
Geometry molecule(double r1, double r2, double theta_deg)
{
    const double t = theta_deg * M_PI / 180.0;
    // The hydrogens lie on either side of the z axis, each at half the angle, so the angle between
    // the bonds is exactly theta_deg.
    const double h1[3] = {r1 * std::sin(t / 2), 0.0, r1 * std::cos(t / 2)};
    const double h2[3] = {-r2 * std::sin(t / 2), 0.0, r2 * std::cos(t / 2)};
    const double ca = std::cos(0.3), sa = std::sin(0.3);
    const double shift[3] = {0.7, -1.2, 2.5};
    Geometry g{};
    auto place = [&](int at, const double p[3]) {
        // Rotates by 0.3 rad about x, then by the same angle about z. Both steps are rigid, so r1,
        // r2 and the angle survive.
        const double x = p[0], y = ca * p[1] - sa * p[2], z = sa * p[1] + ca * p[2];
        g[3 * at] = (ca * x - sa * y) + shift[0];
        g[3 * at + 1] = (sa * x + ca * y) + shift[1];
        g[3 * at + 2] = z + shift[2];
    };
    const double o[3] = {0.0, 0.0, 0.0};
    place(0, o);
    place(1, h1);
    place(2, h2);
    return g;
}

// Bond length and angle, in degrees, of the geometry for which the reference numbers below hold;
// changing either invalidates them.
const double reoh = 0.958649;
const double thetae = 104.3475;

Geometry reference_geometry()
{
    const double t = thetae * M_PI / 180.0;
    return {0.0,
            0.0,
            0.0,
            reoh * std::sin(t / 2),
            0.0,
            reoh * std::cos(t / 2),
            -reoh * std::sin(t / 2),
            0.0,
            reoh * std::cos(t / 2)};
}

// Built on the first call and then shared by the tests. The last entry is given directly as
// coordinates, with no symmetry between its two bonds.
const std::vector<Case>& distorted()
{
    static const std::vector<Case> cases = {
        {"near equilibrium", molecule(0.9572, 0.9572, 104.52)},
        {"asymmetric stretch", molecule(0.90, 1.05, 101.0)},
        {"compressed wide", molecule(0.85, 0.88, 125.0)},
        {"stretched narrow", molecule(1.20, 1.10, 85.0)},
        {"far from minimum", molecule(1.45, 0.80, 150.0)},
        {"unequal general", {0.1, -0.2, 0.05, 0.93, 0.31, -0.12, -0.45, 0.62, 0.41}},
    };
    return cases;
}

Geometry swap_hydrogens(const Geometry& g)
{
    return {g[0], g[1], g[2], g[6], g[7], g[8], g[3], g[4], g[5]};
}

struct DmsParams {
    std::string name;
    double p1, p2, p3;
    bool ttm3;
};

// The reference charge test picks these by position, plain first and corrected second, so the
// order matters.
const std::vector<DmsParams> dms_variants = {
    {"plain", 0.0, 0.0, 0.0, false},
    {"ttm3 correction", 0.5, 0.9578, 0.012, true},
};

// ---------------------------------------------------------------------------------
// Tables

int degree(std::size_t i, std::size_t j, std::size_t l)
{
    // Table indices start at 1 and the exponent is the index less one: (3, 2, 1) has degree 2 + 1
    // + 0 = 3.
    return int(i - 1) + int(j - 1) + int(l - 1);
}

TEST(PsTables, PotentialExponentsFollowTheBlockRule)
{
    // Blocks run by rising s = i + j, then rising i with i >= j, and inside a block l counts up.
    // The length of l shrinks as s grows: (1, 1) has 15 entries, (2, 1) has 14, (2, 2) and (3, 1)
    // have 13 each. In total this gives 245 entries, the last being (9, 1, 7) at index 244.
    std::vector<std::array<std::size_t, 3>> expected;
    for (std::size_t s = 2; s <= 10; ++s)
        for (std::size_t i = 1; i < s; ++i) {
            const std::size_t j = s - i;
            if (i < j || (i - 1) + (j - 1) > 8)
                continue;
            for (std::size_t l = 1; l <= 15 - (i - 1) - (j - 1); ++l)
                expected.push_back({i, j, l});
        }
    // The sizes must agree before going on, since the loop uses the table's length to index
    // expected.
    ASSERT_EQ(expected.size(), tables::nterms);
    for (std::size_t k = 0; k < tables::nterms; ++k) {
        EXPECT_EQ(tables::idx1[k], expected[k][0]) << "entry " << k;
        EXPECT_EQ(tables::idx2[k], expected[k][1]) << "entry " << k;
        EXPECT_EQ(tables::idx3[k], expected[k][2]) << "entry " << k;
    }
}

TEST(PsTables, DipoleExponentsOrderedByDegreeThenIThenJ)
{
    std::vector<std::array<std::size_t, 3>> expected;
    // Within one degree, i varies slowest and l follows from the other two: degree 1 gives
    // (1,1,2), (1,2,1), (2,1,1). Degrees 0 to 6 hold 84 triples in all.
    for (int d = 0; d <= 6; ++d)
        for (std::size_t i = 1; i <= 7; ++i)
            for (std::size_t j = 1; j <= 7; ++j)
                for (std::size_t l = 1; l <= 7; ++l)
                    if (degree(i, j, l) == d)
                        expected.push_back({i, j, l});
    ASSERT_EQ(expected.size(), tables::ndip);
    for (std::size_t k = 0; k < tables::ndip; ++k) {
        EXPECT_EQ(tables::idxD0[k], expected[k][0]) << "entry " << k;
        EXPECT_EQ(tables::idxD1[k], expected[k][1]) << "entry " << k;
        EXPECT_EQ(tables::idxD2[k], expected[k][2]) << "entry " << k;
    }
}

TEST(PsTables, CoefficientSetsHaveTheirNonZeroPattern)
{
    int nrest = 0;
    for (std::size_t k = 0; k < tables::nterms; ++k) {
        const int d = degree(tables::idx1[k], tables::idx2[k], tables::idx3[k]);
        EXPECT_NE(tables::c5zA[k], 0.0) << "c5zA entry " << k;
        // For cbasis and ccore the test works both ways: nonzero up to degree 6 and zero above it.
        // For crest the degree is only an upper bound, because some low entries are zero too.
        EXPECT_EQ(tables::cbasis[k] != 0.0, d <= 6) << "cbasis entry " << k;
        EXPECT_EQ(tables::ccore[k] != 0.0, d <= 6) << "ccore entry " << k;
        if (tables::crest[k] != 0.0) {
            ++nrest;
            EXPECT_LE(d, 4) << "crest entry " << k;
        }
    }
    // Degree at most 4 with i >= j allows 5 + 4 + 6 + 4 + 3 = 22 triples, grouped by i + j from 2
    // to 6. Four of them are zero, as the next test lists, which leaves 18.
    EXPECT_EQ(nrest, 18);
}

TEST(PsTables, TellingRows)
{
    struct Row {
        std::size_t k;
        double c5zA, cbasis, ccore, crest;
    };
    // Rows 0 and 1 are (1,1,1) and (1,1,2); rows 15 and 29 open the blocks (2,1) and (2,2). Row
    // 244 has degree 14, far above 6, so just c5zA is nonzero there.
    const Row rows[] = {
        {0, 42278.462684916, 0.00069770019624764, 0.024332191647159, 0.0},
        {1, 0.045859382909906, -24.209870001642, -29.749090113656, -4.743093017},
        {2, 9480.4986183058, 18.113927151562, 18.638980892831, -14.42213256},
        {15, -3538.7509130093, -77.178474355102, -356.93557878741, -279.620998},
        {29, -2337.168330177, -6.0800589055949, -31.688002530217, -78.57133648},
        {244, -220949.39343618, 0.0, 0.0, 0.0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(tables::c5zA[r.k], r.c5zA) << "entry " << r.k;
        EXPECT_EQ(tables::cbasis[r.k], r.cbasis) << "entry " << r.k;
        EXPECT_EQ(tables::ccore[r.k], r.ccore) << "entry " << r.k;
        EXPECT_EQ(tables::crest[r.k], r.crest) << "entry " << r.k;
    }
    // crest vanishes at these low-order triples although they are within its degree.
    for (std::size_t k = 0; k < tables::nterms; ++k) {
        const auto t = std::make_tuple(tables::idx1[k], tables::idx2[k], tables::idx3[k]);
        // The lookup goes by exponents, not by position; under the block rule these are entries 0,
        // 79, 90 and 101.
        if (t == std::make_tuple(1u, 1u, 1u) || t == std::make_tuple(3u, 3u, 1u) ||
            t == std::make_tuple(4u, 2u, 1u) || t == std::make_tuple(5u, 1u, 1u)) {
            EXPECT_EQ(tables::crest[k], 0.0) << "entry " << k;
        }
    }
    EXPECT_EQ(tables::coefD[0], -0.002168968608673);
    EXPECT_EQ(tables::coefD[83], 0.15141050914514);
}

// ---------------------------------------------------------------------------------
// Values

TEST(PsReference, EnergyAtReferenceGeometry)
{
    const Geometry rr = reference_geometry();
    // The energy is small but not zero here. The second check is the tighter one: 5e-9 in cm^-1
    // corresponds to about 1.4e-11 in the unit of the first.
    EXPECT_NEAR(pot_nasa(rr.data(), nullptr), 0.0010995748, 5e-11);
    // The same in cm^-1.
    EXPECT_NEAR(pot_nasa(rr.data(), nullptr) / 0.002859143751006429, 0.3845818589, 5e-9);
}

TEST(PsReference, ChargesAtReferenceGeometry)
{
    struct Expect {
        DmsParams p;
        double qH, qO;
    };
    // The molecule is neutral and symmetric, so qO is -2 qH up to the last printed digit: 2 *
    // 0.3305908718 = 0.6611817436.
    const Expect cases[] = {
        {dms_variants[0], 0.3305908718, -0.6611817436},
        {dms_variants[1], 0.3309817986, -0.6619635973},
    };
    const Geometry rr = reference_geometry();
    for (const Expect& c : cases) {
        double q3[3];
        dms_nasa(c.p.p1, c.p.p2, c.p.p3, rr.data(), q3, nullptr, c.p.ttm3);
        EXPECT_NEAR(q3[0], c.qO, 5e-11) << c.p.name;
        EXPECT_NEAR(q3[1], c.qH, 5e-11) << c.p.name;
        EXPECT_NEAR(q3[2], c.qH, 5e-11) << c.p.name;
    }
}

TEST(PsCharges, SumToZero)
{
    for (const DmsParams& p : dms_variants)
        for (const Case& c : distorted()) {
            // dq3[9*A + 3*C + k] is the derivative of charge C by coordinate k of atom A, so 27
            // entries cover 3 atoms, 3 charges and 3 axes. The sum over C below does not depend on
            // the order of the charges.
            double q3[3], dq3[27];
            dms_nasa(p.p1, p.p2, p.p3, c.rr.data(), q3, dq3, p.ttm3);
            EXPECT_NEAR(q3[0] + q3[1] + q3[2], 0.0, 1e-15) << c.name << ", " << p.name;
            // Derivatives of the total charge vanish for every coordinate.
            for (int A = 0; A < 3; ++A)
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(dq3[9 * A + k] + dq3[9 * A + 3 + k] + dq3[9 * A + 6 + k], 0.0,
                                1e-14)
                        << c.name << ", " << p.name << ", atom " << A << " axis " << k;
        }
}

TEST(PsSymmetry, ExchangingHydrogens)
{
    for (const Case& c : distorted()) {
        const Geometry sw = swap_hydrogens(c.rr);
        double g[9], gs[9];
        const double e = pot_nasa(c.rr.data(), g);
        const double es = pot_nasa(sw.data(), gs);
        EXPECT_NEAR(e, es, 1e-12 * std::fabs(e)) << c.name;
        for (int n = 0; n < 3; ++n) {
            // Swapping the inputs must swap the hydrogen parts of the gradient and leave the
            // oxygen part alone, hence the crossed offsets 3 and 6.
            EXPECT_NEAR(g[n], gs[n], 1e-9) << c.name << " O " << n;
            EXPECT_NEAR(g[3 + n], gs[6 + n], 1e-9) << c.name << " H1 " << n;
            EXPECT_NEAR(g[6 + n], gs[3 + n], 1e-9) << c.name << " H2 " << n;
        }
        for (const DmsParams& p : dms_variants) {
            double q[3], qs[3];
            dms_nasa(p.p1, p.p2, p.p3, c.rr.data(), q, nullptr, p.ttm3);
            dms_nasa(p.p1, p.p2, p.p3, sw.data(), qs, nullptr, p.ttm3);
            EXPECT_NEAR(q[0], qs[0], 1e-13) << c.name << ", " << p.name;
            EXPECT_NEAR(q[1], qs[2], 1e-13) << c.name << ", " << p.name;
            EXPECT_NEAR(q[2], qs[1], 1e-13) << c.name << ", " << p.name;
        }
    }
}

TEST(PsConsistency, OptionalOutputsAndRepeatedCalls)
{
    for (const Case& c : distorted()) {
        double g[9];
        const double e0 = pot_nasa(c.rr.data(), nullptr);
        const double e1 = pot_nasa(c.rr.data(), g);
        const double e2 = pot_nasa(c.rr.data(), nullptr);
        // Exact equality is meant: asking for the gradient must not alter the energy, and the call
        // after it must not see anything left over from it.
        EXPECT_EQ(e0, e1) << c.name;
        EXPECT_EQ(e0, e2) << c.name;
        // Gradient entries are assigned, whatever they held.
        double g2[9];
        // A gradient that were added to the buffer would be lost in 1e300, and the comparison with
        // g would fail.
        for (double& v : g2)
            v = 1e300;
        pot_nasa(c.rr.data(), g2);
        for (int n = 0; n < 9; ++n)
            EXPECT_EQ(g[n], g2[n]) << c.name << " entry " << n;

        for (const DmsParams& p : dms_variants) {
            double q0[3], q1[3], dq3[27];
            dms_nasa(p.p1, p.p2, p.p3, c.rr.data(), q0, nullptr, p.ttm3);
            dms_nasa(p.p1, p.p2, p.p3, c.rr.data(), q1, dq3, p.ttm3);
            for (int n = 0; n < 3; ++n)
                EXPECT_EQ(q0[n], q1[n]) << c.name << ", " << p.name;
        }
        // The correction parameters are not read without ttm3.
        double qa[3], qb[3], da[27], db[27];
        // Flag off in both calls with different parameters, so the results must agree to the last
        // bit, derivatives included.
        dms_nasa(0.0, 0.0, 0.0, c.rr.data(), qa, da, false);
        dms_nasa(0.5, 0.9578, 0.012, c.rr.data(), qb, db, false);
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(qa[n], qb[n]) << c.name;
        for (int n = 0; n < 27; ++n)
            EXPECT_EQ(da[n], db[n]) << c.name;
    }
}

// ---------------------------------------------------------------------------------
// Derivatives against central differences

const double h = 1e-5;

TEST(PsDerivatives, GradientMatchesCentralDifferences)
{
    for (const Case& c : distorted()) {
        double g[9];
        pot_nasa(c.rr.data(), g);
        for (int n = 0; n < 9; ++n) {
            Geometry p = c.rr, m = c.rr;
            p[n] += h;
            m[n] -= h;
            // The truncation error falls with h squared, while rounding in the energies is
            // magnified by 1 / (2h); the step of 1e-5 balances the two.
            const double fd = (pot_nasa(p.data(), nullptr) - pot_nasa(m.data(), nullptr)) / (2 * h);
            // Relative for large components, absolute below 1, so that a component near zero does
            // not demand an impossible precision.
            EXPECT_NEAR(g[n], fd, 1e-6 * std::max(1.0, std::fabs(fd)))
                << c.name << " coordinate " << n;
        }
    }
}

TEST(PsDerivatives, ChargeDerivativesMatchCentralDifferences)
{
    // rr counts O, H1, H2; dq3 counts H1, H2, O for both atoms and charges.
    const int rr_atom[3] = {1, 2, 0};
    // Both maps turn a dq3 index into the O, H1, H2 order. For A = 2, C = 0, k = 1, the code
    // shifts p[1], the y of O, and compares the change of q3[1], the charge of H1, with dq3[19].
    const int q3_charge[3] = {1, 2, 0};
    for (const DmsParams& prm : dms_variants)
        for (const Case& c : distorted()) {
            double q3[3], dq3[27];
            dms_nasa(prm.p1, prm.p2, prm.p3, c.rr.data(), q3, dq3, prm.ttm3);
            for (int A = 0; A < 3; ++A)
                for (int k = 0; k < 3; ++k) {
                    Geometry p = c.rr, m = c.rr;
                    p[3 * rr_atom[A] + k] += h;
                    m[3 * rr_atom[A] + k] -= h;
                    double qp[3], qm[3];
                    dms_nasa(prm.p1, prm.p2, prm.p3, p.data(), qp, nullptr, prm.ttm3);
                    dms_nasa(prm.p1, prm.p2, prm.p3, m.data(), qm, nullptr, prm.ttm3);
                    for (int C = 0; C < 3; ++C) {
                        const double fd = (qp[q3_charge[C]] - qm[q3_charge[C]]) / (2 * h);
                        EXPECT_NEAR(dq3[9 * A + 3 * C + k], fd, 1e-8)
                            << c.name << ", " << prm.name << ": charge " << C << " by atom " << A
                            << " axis " << k;
                    }
                }
        }
}

} // namespace
