/*
 * Compares h2o::qtip4pf with a second evaluation of the same model, written out in long double
 * from its definition, and checks its gradient against finite differences. The remaining tests
 * cover the calling contract: zero molecules, a null gradient, null coordinates, reuse of one
 * object for different sizes, and a failed allocation. Coordinates are flat, nine per molecule in
 * the order O, H, H.
 */
#include "WATERMODELS/qtip4pf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "fixtures.h"

namespace {

// The equilibrium angle in radians; monomer_energy repeats it in long double and must stay equal
// to it.
constexpr double theta_eq = 107.4 * 3.14159265358979323846 / 180.0;

std::vector<double> equilibrium_monomer()
{
    // Both bonds have the rest length of the stretch term and enclose theta_eq, so every
    // intramolecular term vanishes. The oxygen sits off the origin so that absolute positions
    // cannot matter unnoticed.
    const double r = 0.9419;
    return {0.1,
            -0.2,
            0.3,
            0.1 + r,
            -0.2,
            0.3,
            0.1 + r * std::cos(theta_eq),
            -0.2 + r * std::sin(theta_eq),
            0.3};
}

TEST(Qtip4pf, Name) { EXPECT_STREQ(h2o::qtip4pf().name(), "q-TIP4P/F"); }

// An object owns its buffer: a copy would release it twice.
TEST(Qtip4pf, CannotBeCopied)
{
    // Checked at compile time, so making the class copyable breaks the build instead of failing a
    // test.
    static_assert(!std::is_copy_constructible_v<h2o::qtip4pf>);
    static_assert(!std::is_copy_assignable_v<h2o::qtip4pf>);
}

TEST(Qtip4pf, ChargeUnit)
{
    EXPECT_EQ(ttm::CHARGECON, 18.22261544733);
    // The square converts e^2 per Å to kcal/mol. Charges scaled by CHARGECON can therefore be
    // multiplied and divided by a distance directly.
    EXPECT_NEAR(ttm::CHARGECON * ttm::CHARGECON, 332.0637137412699, 1e-12);
}

TEST(Qtip4pf, NoMoleculesTouchesNothing)
{
    h2o::qtip4pf pot;
    // With no molecules, null coordinates are accepted and the buffer must keep these values.
    double grad[3] = {7, 8, 9};
    EXPECT_EQ(pot(0, nullptr), 0.0);
    EXPECT_EQ(pot(0, nullptr, grad), 0.0);
    EXPECT_EQ(grad[0], 7);
    EXPECT_EQ(grad[2], 9);
}

TEST(Qtip4pf, EquilibriumMonomer)
{
    h2o::qtip4pf pot;
    const std::vector<double> w = equilibrium_monomer();
    std::vector<double> grad(9, 99.0);
    // The energy is quadratic in the deviation from equilibrium, so rounding in the coordinates
    // barely shows. The gradient is linear in it and gets the wider bound of 1e-10.
    EXPECT_NEAR(pot(1, w.data()), 0.0, 1e-20);
    EXPECT_NEAR(pot(1, w.data(), grad.data()), 0.0, 1e-20);
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_NEAR(grad[i], 0.0, 1e-10) << i;
}

// Intramolecular energy written from the closed forms, in long double.
long double monomer_energy(const double* w)
{
    long double d1[3], d2[3];
    for (int k = 0; k < 3; ++k) {
        // The cast comes first so that the subtraction itself is done in long double.
        d1[k] = (long double)w[3 + k] - w[k];
        d2[k] = (long double)w[6 + k] - w[k];
    }
    const long double r1 = std::sqrt(d1[0] * d1[0] + d1[1] * d1[1] + d1[2] * d1[2]);
    const long double r2 = std::sqrt(d2[0] * d2[0] + d2[1] * d2[1] + d2[2] * d2[2]);
    const long double th = std::acos((d1[0] * d2[0] + d1[1] * d2[1] + d1[2] * d2[2]) / (r1 * r2));
    // The Morse curve D (1 - e^-x)^2 expanded to fourth order, D (x^2 - x^3 + 7/12 x^4), with x
    // the scaled stretch.
    auto morse4 = [](long double r) {
        const long double x = 2.287L * (r - 0.9419L);
        return 116.09L * x * x * (1 - x + 7 * x * x / 12);
    };
    const long double dth = th - 107.4L * 3.14159265358979323846L / 180;
    return morse4(r1) + morse4(r2) + 87.85L / 2 * dth * dth;
}

long double site_distance(const long double* a, const long double* b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

// q-TIP4P/F energy from its definition: charges -1.1128 e on M and half of it on each
// H, M at 0.73612 O + 0.13194 (H1 + H2), oxygen Lennard-Jones.
long double reference_energy(const std::vector<double>& crd)
{
    const std::size_t nw = crd.size() / 9;
    const long double C = 18.22261544733L;
    const long double q[4] = {0, 0.5564L * C, 0.5564L * C, -1.1128L * C}; // O H H M
    // Twelve numbers per molecule: O, H, H and then the massless site M, which is placed from the
    // other three. Its weights add up to 0.73612 + 2 * 0.13194 = 1, so M moves along with the
    // molecule.
    std::vector<long double> s(12 * nw);
    long double E = 0;
    for (std::size_t m = 0; m < nw; ++m) {
        for (int a = 0; a < 3; ++a)
            for (int k = 0; k < 3; ++k)
                s[12 * m + 3 * a + k] = crd[9 * m + 3 * a + k];
        for (int k = 0; k < 3; ++k)
            s[12 * m + 9 + k] =
                0.73612L * crd[9 * m + k] + 0.13194L * (crd[9 * m + 3 + k] + crd[9 * m + 6 + k]);
        E += monomer_energy(&crd[9 * m]);
    }
    for (std::size_t m = 0; m < nw; ++m)
        for (std::size_t n = m + 1; n < nw; ++n) {
            // Site 0, the oxygen, carries no charge, so the loops start at 1 and give nine charge
            // pairs per pair of molecules. Charges within one molecule do not interact.
            for (int a = 1; a < 4; ++a)
                for (int b = 1; b < 4; ++b)
                    E += q[a] * q[b] / site_distance(&s[12 * m + 3 * a], &s[12 * n + 3 * b]);
            const long double sr6 = std::pow(3.1589L / site_distance(&s[12 * m], &s[12 * n]), 6);
            E += 4 * 0.1852L * (sr6 * sr6 - sr6);
        }
    return E;
}

std::vector<double> distorted_monomer()
{
    return {0.0, 0.0, 0.0, 1.02, 0.05, -0.03, -0.31, 0.88, 0.12};
}

TEST(Qtip4pf, EnergyAgreesWithDefinition)
{
    struct test_case {
        const char* name;
        std::vector<double> crd;
    };
    const test_case cases[] = {
        {"distorted monomer", distorted_monomer()},
        {"dimer", fixtures::water_cluster(2, 1)},
        {"trimer", fixtures::water_cluster(3, 2)},
        {"five molecules", fixtures::water_cluster(5, 3)},
    };
    for (const test_case& c : cases) {
        h2o::qtip4pf pot;
        const std::size_t nw = c.crd.size() / 9;
        const double ref = static_cast<double>(reference_energy(c.crd));
        // Absolute near zero and relative for large energies, so the one bound fits the monomer
        // and the clusters.
        EXPECT_NEAR(pot(nw, c.crd.data()), ref, 1e-10 * (1 + std::fabs(ref))) << c.name;
        std::vector<double> grad(9 * nw);
        EXPECT_NEAR(pot(nw, c.crd.data(), grad.data()), ref, 1e-10 * (1 + std::fabs(ref)))
            << c.name;
    }
}

TEST(Qtip4pf, GradientMatchesFiniteDifferences)
{
    for (std::size_t nw : {1, 2, 3, 4, 7}) {
        std::vector<double> crd = fixtures::water_cluster(nw, 10 + nw);
        h2o::qtip4pf pot;
        // An entry the call fails to write stays NaN, and every comparison with it fails.
        std::vector<double> grad(9 * nw, std::nan(""));
        const double E = pot(nw, crd.data(), grad.data());
        EXPECT_NEAR(E, pot(nw, crd.data()), 1e-12 * (1 + std::fabs(E))) << nw;
        // The lambda holds crd by reference, so displacements made in that vector reach the
        // energy.
        const std::vector<double> fd =
            fixtures::central_gradient([&] { return pot(nw, crd.data()); }, crd, 1e-5);
        double sum[3] = {0, 0, 0};
        for (std::size_t i = 0; i < 9 * nw; ++i) {
            EXPECT_NEAR(grad[i], fd[i], 1e-5 * (1 + std::fabs(fd[i]))) << nw << " entry " << i;
            // Shifting the whole cluster changes nothing, so the gradient summed over atoms must
            // vanish on each axis.
            sum[i % 3] += grad[i];
        }
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(sum[k], 0.0, 1e-9) << nw << " net force axis " << k;
    }
}

TEST(Qtip4pf, NullGradientIsTheEnergyOperation)
{
    for (std::size_t nw : {1, 3, 6}) {
        const std::vector<double> crd = fixtures::water_cluster(nw, 20 + nw);
        h2o::qtip4pf pot;
        const double a = pot(nw, crd.data());
        const double b = pot(nw, crd.data(), nullptr);
        // Compares bit patterns, which is stricter than ==: 0.0 and -0.0 would differ.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << nw;
    }
}

TEST(Qtip4pf, HydrogenExchangeLeavesEnergy)
{
    std::vector<double> crd = fixtures::water_cluster(3, 5);
    h2o::qtip4pf pot;
    const double E = pot(3, crd.data());
    // Offset 9 selects the second molecule; its two hydrogens trade places, one axis at a time.
    for (int k = 0; k < 3; ++k)
        std::swap(crd[9 + 3 + k], crd[9 + 6 + k]);
    EXPECT_NEAR(pot(3, crd.data()), E, 1e-12 * std::fabs(E));
}

TEST(Qtip4pf, CallsAreIndependent)
{
    const std::vector<double> big = fixtures::water_cluster(4, 7);
    const std::vector<double> small = fixtures::water_cluster(2, 8);
    h2o::qtip4pf fresh_big, fresh_small, reused;
    std::vector<double> g1(36), g2(36);
    const double Ebig = fresh_big(4, big.data(), g1.data());
    const double Esmall = fresh_small(2, small.data());
    // One object goes through sizes 2, 4, 2, 4 and must match the fresh objects exactly, so
    // neither growth nor leftovers of a larger system may show in a result.
    EXPECT_EQ(reused(2, small.data()), Esmall);
    EXPECT_EQ(reused(4, big.data(), g2.data()), Ebig);
    EXPECT_EQ(g1, g2);
    EXPECT_EQ(reused(2, small.data()), Esmall);
    EXPECT_EQ(reused(4, big.data()), fresh_big(4, big.data()));
}

TEST(Qtip4pf, FailedBufferLeavesUsableObject)
{
    h2o::qtip4pf pot;
    const std::vector<double> w = distorted_monomer();
    const double E = pot(1, w.data());
    // Space for this many molecules cannot be obtained, and w holds only one, so the exception has
    // to come before any coordinate beyond it is read.
    const std::size_t absurd = static_cast<std::size_t>(-1) / 8;
    EXPECT_THROW(pot(absurd, w.data()), std::bad_alloc);
    EXPECT_EQ(pot(1, w.data()), E);
}

TEST(Qtip4pfDeathTest, NullCoordinatesStop)
{
    h2o::qtip4pf pot;
    double grad[9];
    // The condition permits null only together with nw == 0, the case tested above.
    EXPECT_DEATH(pot(1, nullptr), "h2o::qtip4pf::operator\\(\\).*crd \\|\\| nw == 0");
    EXPECT_DEATH(pot(1, nullptr, grad), "h2o::qtip4pf::operator\\(\\).*crd \\|\\| nw == 0");
    EXPECT_DEATH(pot(1, nullptr, nullptr), "crd \\|\\| nw == 0");
}

} // namespace
