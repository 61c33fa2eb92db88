/*
 * Runs three water models through the same typed tests, each called as a function of molecule
 * count, coordinates and an optional gradient, on clusters that are rebuilt identically in every
 * run. Coordinates and gradients hold nine doubles per molecule, in the order O, H, H. Physical
 * checks such as separation, finite differences and hydrogen exchange allow a tolerance, while
 * checks on reused objects, stored figures and the fast solve demand equal bits. For the last of
 * these, figures() flips switches that belong to no model object, so default_solve has to put them
 * back before another test runs.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "WATERMODELS/cholesky.h"
#include "WATERMODELS/electrostatics.h"
#include "WATERMODELS/ps.h"
#include "WATERMODELS/tests/fixtures.h"
#include "WATERMODELS/ttm2f.h"
#include "WATERMODELS/ttm3f.h"
#include "WATERMODELS/ttm4f.h"
#include "WATERMODELS/workers.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer by a macro, Clang through __has_feature. That query sits in its own
// nested #if because a preprocessor without __has_feature could not parse it as part of a combined
// condition.
const bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool address_sanitizer = true;
#else
const bool address_sanitizer = false;
#endif
#else
const bool address_sanitizer = false;
#endif

using Coordinates = std::vector<double>;

// One molecule with O at o, O-H lengths r1, r2 and angle theta (degrees), its plane
// turned by the angles a and b, so that clusters built from it have no special axes.
void add_molecule(Coordinates& crd, const double o[3], double r1, double r2, double theta, double a,
                  double b)
{
    const double t = theta * M_PI / 180.0;
    // The hydrogens start in the xz plane, half the angle to either side of the z axis, so the
    // angle between the bonds is theta even when r1 and r2 differ.
    const double h[2][3] = {{r1 * std::sin(t / 2), 0.0, r1 * std::cos(t / 2)},
                            {-r2 * std::sin(t / 2), 0.0, r2 * std::cos(t / 2)}};
    crd.insert(crd.end(), o, o + 3);
    for (const auto& p : h) {
        // A turn about z by a, then one about x by b, which leaves x1 as it is. Rotations keep the
        // bond lengths and the angle.
        const double x1 = std::cos(a) * p[0] - std::sin(a) * p[1];
        const double y1 = std::sin(a) * p[0] + std::cos(a) * p[1];
        const double y2 = std::cos(b) * y1 - std::sin(b) * p[2];
        const double z2 = std::sin(b) * y1 + std::cos(b) * p[2];
        crd.push_back(o[0] + x1);
        crd.push_back(o[1] + y2);
        crd.push_back(o[2] + z2);
    }
}

// n molecules on a ring of neighbour distance roo, each one distorted and turned
// differently; a deterministic generator, so that failures can be reproduced.
Coordinates ring_cluster(int n, double roo)
{
    Coordinates crd;
    // Neighbours on a circle are 2 R sin(pi/n) apart, so n = 2 with roo = 2.9 gives R = 1.45. A
    // single molecule has no neighbour and sits on the axis. The distance is measured in the
    // plane: the alternating z offset of 0.3 lengthens it to about 2.96 for the dimer.
    const double radius = n == 1 ? 0.0 : roo / (2.0 * std::sin(M_PI / n));
    for (int k = 0; k < n; ++k) {
        const double phi = 2.0 * M_PI * k / n;
        const double o[3] = {radius * std::cos(phi), radius * std::sin(phi),
                             0.3 * ((k % 2) ? 1.0 : -1.0)};
        // Both bonds, the angle and the orientation depend on k, so no two molecules are alike; k
        // = 4 has bonds of 0.99 and 0.942 and an angle of 109 degrees.
        add_molecule(crd, o, 0.95 + 0.01 * k, 0.97 - 0.007 * k, 103.0 + 1.5 * k, 0.4 + 1.1 * k,
                     0.9 - 0.7 * k);
    }
    return crd;
}

Coordinates monomer() { return ring_cluster(1, 0.0); }

struct Cluster {
    std::string name;
    Coordinates crd;
};

const std::vector<Cluster>& clusters()
{
    static const std::vector<Cluster> all = {
        {"dimer", ring_cluster(2, 2.9)},
        {"trimer", ring_cluster(3, 2.85)},
        {"pentamer", ring_cluster(5, 2.8)},
    };
    return all;
}

std::size_t molecules(const Coordinates& crd) { return crd.size() / 9; }

template <class Model>
class TtmModel : public ::testing::Test {
};

using Models = ::testing::Types<h2o::ttm2f, h2o::ttm3f, h2o::ttm4f>;

class ModelNames {
public:
    template <class T>
    static std::string GetName(int)
    {
        T model;
        std::string name = model.name();
        // googletest accepts only letters, digits and underscores in these names, so TTM2.1-F
        // becomes TTM2_1_F.
        for (char& c : name)
            if (c == '.' || c == '-')
                c = '_';
        return name;
    }
};

TYPED_TEST_SUITE(TtmModel, Models, ModelNames);

TYPED_TEST(TtmModel, Name)
{
    const std::string expected = std::is_same_v<TypeParam, h2o::ttm2f>   ? "TTM2.1-F"
                                 : std::is_same_v<TypeParam, h2o::ttm3f> ? "TTM3-F"
                                                                         : "TTM4-F";
    TypeParam model;
    EXPECT_EQ(model.name(), expected);
}

// An object owns its buffers and its solver: a copy would release them twice.
TYPED_TEST(TtmModel, CannotBeCopied)
{
    // Checked at compile time: a model that became copyable would stop the build instead of
    // failing a test.
    static_assert(!std::is_copy_constructible_v<TypeParam>);
    static_assert(!std::is_copy_assignable_v<TypeParam>);
}

TYPED_TEST(TtmModel, NoMoleculesGiveZeroAndLeaveTheGradientAlone)
{
    TypeParam model;
    double grad[3] = {7.0, 8.0, 9.0};
    // A null coordinate pointer is allowed only together with a count of zero; NullCoordinatesStop
    // covers the other counts.
    EXPECT_EQ(model(0, nullptr), 0.0);
    EXPECT_EQ(model(0, nullptr, grad), 0.0);
    EXPECT_EQ(grad[0], 7.0);
    EXPECT_EQ(grad[2], 9.0);
}

TYPED_TEST(TtmModel, SingleMoleculeIsThePartridgeSchwenkeMonomer)
{
    const Coordinates crd = monomer();
    double ps_grad[9], grad[9];
    const double e_ps = h2o::ps::pot_nasa(crd.data(), ps_grad);
    TypeParam model;
    // The energy has to be exactly that of the monomer surface, with no remainder from the
    // interaction terms; the gradient may differ by 1e-12.
    EXPECT_EQ(model(1, crd.data()), e_ps);
    EXPECT_EQ(model(1, crd.data(), grad), e_ps);
    for (int n = 0; n < 9; ++n)
        EXPECT_NEAR(grad[n], ps_grad[n], 1e-12) << "entry " << n;
}

TYPED_TEST(TtmModel, FarApartDimerTendsToTwoMonomers)
{
    struct Case {
        double separation, tolerance;
    };
    // Dipole-dipole energy falls as r^-3: about 1e-3 kcal/mol at 30 A.
    const Case cases[] = {{30.0, 5e-3}, {100.0, 1e-4}, {1000.0, 1e-7}};
    const Coordinates a = monomer();
    // Infinity lets the first separation pass; after that the difference must shrink at each step
    // as well as meet its tolerance. By the r^-3 law, 1e-3 at 30 A falls to about 2.7e-5 at 100 A
    // and 2.7e-8 at 1000 A.
    double previous = INFINITY;
    for (const Case& c : cases) {
        Coordinates crd = a;
        const double o[3] = {c.separation, 0.3, -0.2};
        add_molecule(crd, o, 0.93, 0.99, 101.0, 2.0, -1.0);
        const double e2 = h2o::ps::pot_nasa(crd.data() + 9, nullptr);
        TypeParam model;
        const double diff =
            std::fabs(model(2, crd.data()) - (h2o::ps::pot_nasa(a.data(), nullptr) + e2));
        EXPECT_LT(diff, c.tolerance) << "separation " << c.separation;
        EXPECT_LT(diff, previous) << "separation " << c.separation;
        previous = diff;
    }
}

TYPED_TEST(TtmModel, GradientMatchesCentralDifferencesAndSumsToZero)
{
    const double h = 1e-5;
    for (const Cluster& c : clusters()) {
        const std::size_t nw = molecules(c.crd);
        TypeParam model;
        std::vector<double> grad(9 * nw);
        model(nw, c.crd.data(), grad.data());
        Coordinates crd = c.crd;
        for (std::size_t i = 0; i < 9 * nw; ++i) {
            const double orig = crd[i];
            crd[i] = orig + h;
            const double fp = model(nw, crd.data());
            crd[i] = orig - h;
            const double fm = model(nw, crd.data());
            // The saved value is put back, since subtracting and adding h could leave a rounding
            // error in the coordinate for the steps that follow.
            crd[i] = orig;
            EXPECT_NEAR(grad[i], (fp - fm) / (2 * h), 2e-5) << c.name << " coordinate " << i;
        }
        // Shifting the whole cluster along an axis leaves the energy unchanged, so the gradient
        // entries of that axis cancel. The rounding left over grows with the size of the terms,
        // hence a tolerance relative to the sum of their magnitudes.
        for (int k = 0; k < 3; ++k) {
            double sum = 0.0, scale = 0.0;
            for (std::size_t a = 0; a < 3 * nw; ++a) {
                sum += grad[3 * a + k];
                scale += std::fabs(grad[3 * a + k]);
            }
            EXPECT_NEAR(sum, 0.0, 1e-10 * scale) << c.name << " axis " << k;
        }
    }
}

TYPED_TEST(TtmModel, EnergyDoesNotDependOnTheGradientArgument)
{
    for (const Cluster& c : clusters()) {
        const std::size_t nw = molecules(c.crd);
        TypeParam model;
        // The two buffers start from different contents: a model that added to the gradient
        // instead of overwriting it would return g1 and g2 unequal.
        std::vector<double> g1(9 * nw, 0.0), g2(9 * nw, -1e300);
        const double e0 = model(nw, c.crd.data());
        const double e1 = model(nw, c.crd.data(), g1.data());
        const double e2 = model(nw, c.crd.data(), g2.data());
        EXPECT_EQ(e0, e1) << c.name;
        EXPECT_EQ(e0, e2) << c.name;
        EXPECT_EQ(g1, g2) << c.name;
    }
}

TYPED_TEST(TtmModel, SmallerCallAfterALargerOneEqualsAFreshObject)
{
    const Coordinates big = ring_cluster(5, 2.8);
    for (const Cluster& c : clusters()) {
        const std::size_t nw = molecules(c.crd);
        TypeParam used, fresh;
        std::vector<double> gbig(9 * 5), gu(9 * nw), gf(9 * nw);
        // Leaves the object's buffers sized and filled for five molecules, so that a smaller call
        // reading stale entries would differ from the fresh object.
        used(5, big.data(), gbig.data());
        const double eu = used(nw, c.crd.data(), gu.data());
        const double ef = fresh(nw, c.crd.data(), gf.data());
        EXPECT_EQ(eu, ef) << c.name;
        EXPECT_EQ(gu, gf) << c.name;
        EXPECT_EQ(used(nw, c.crd.data()), fresh(nw, c.crd.data())) << c.name;
    }
}

TYPED_TEST(TtmModel, ExchangingHydrogensKeepsTheEnergy)
{
    for (const Cluster& c : clusters()) {
        Coordinates swapped = c.crd;
        // Only every other molecule is changed, its hydrogens being at offsets 3 to 5 and 6 to 8.
        // The exchange reorders the sums, so the energies are compared with a tolerance and not
        // bit for bit.
        for (std::size_t n = 0; n < molecules(c.crd); n += 2)
            for (int k = 0; k < 3; ++k)
                std::swap(swapped[9 * n + 3 + k], swapped[9 * n + 6 + k]);
        TypeParam model;
        const double e = model(molecules(c.crd), c.crd.data());
        EXPECT_NEAR(model(molecules(c.crd), swapped.data()), e, 1e-10 * std::fabs(e)) << c.name;
    }
}

TYPED_TEST(TtmModel, FailedBufferLeavesAUsableObject)
{
    const Coordinates crd = ring_cluster(3, 2.85);
    // A count whose buffer size would wrap around, and one no machine can hold (the
    // address sanitizer ends such an allocation itself instead of throwing).
    std::vector<std::size_t> absurd = {SIZE_MAX / 8};
    if (!address_sanitizer)
        absurd.push_back(std::size_t(1) << 50);
    for (std::size_t nw : absurd) {
        TypeParam model, fresh;
        std::vector<double> g(27), gf(27);
        // The object already holds working buffers when the oversized call fails, so the later
        // comparison shows whether the failure damaged them.
        model(3, crd.data(), g.data());
        // The array holds three molecules only: the exception must come before coordinates beyond
        // them are read.
        EXPECT_THROW(model(nw, crd.data()), std::bad_alloc) << nw;
        EXPECT_EQ(model(3, crd.data(), g.data()), fresh(3, crd.data(), gf.data())) << nw;
        EXPECT_EQ(g, gf) << nw;
    }
}

// Energy and three gradient entries of the trimer, bit for bit as the models' fixed
// orders of operations give them: any change to the order of a sum shows here.
template <class Model>
std::array<double, 4> trimer_figures()
{
    const Coordinates crd = ring_cluster(3, 2.85);
    std::vector<double> grad(27);
    Model model;
    const double e = model(3, crd.data(), grad.data());
    // Entry 0 is x of the first oxygen, 13 is y of the second molecule's first hydrogen and 26 is
    // z of the last hydrogen, so each molecule, atom position and axis is sampled once.
    return {e, grad[0], grad[13], grad[26]};
}

TEST(TtmModelBits, TrimerEnergyAndGradientKeepTheirBits)
{
    struct Case {
        const char* name;
        std::array<double, 4> figures, expected;
    };
    // Hexadecimal literals give each double exactly, so no decimal conversion stands between the
    // stored and the computed bits.
    const Case cases[] = {
        {"TTM2.1-F",
         trimer_figures<h2o::ttm2f>(),
         {0x1.06e85c6a9b13ap+3, 0x1.b66511f55e3dep+1, 0x1.fa9f45e7f9417p+0, -0x1.1473ebf5dbe88p+3}},
        {"TTM3-F",
         trimer_figures<h2o::ttm3f>(),
         {0x1.d8dd3a52d5577p+2, 0x1.1d58477c48318p+2, 0x1.5a5be0ada98dcp+1, -0x1.2223c596e93fbp+2}},
        {"TTM4-F",
         trimer_figures<h2o::ttm4f>(),
         {0x1.84cc109197d3ep+3, -0x1.f0c4efe94f55fp+2, 0x1.014771ad55299p+1,
          -0x1.8b8db2e1900d9p+3}},
    };
    for (const Case& c : cases)
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_EQ(c.figures[k], c.expected[k]) << c.name << " figure " << k;
}

// Restores the default solve and team after a test that changes them.
struct default_solve {
    // As a destructor this also runs when a model call throws; otherwise the plain solve and the
    // thread limit would carry over into later tests. A limit of 0 means all cores.
    ~default_solve()
    {
        ttm::cholesky::plain_oracle_for_testing(false);
        ttm::electrostatics::plain_loops_for_testing(false);
        kit::workers::set_limit(0);
    }
};

bool same_bits(const std::vector<double>& x, const std::vector<double>& y)
{
    // Comparing bytes tells 0.0 from -0.0 and accepts identical NaNs, neither of which == does.
    // The sizes are compared first so that memcmp cannot run past the shorter vector.
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

// Energy (and gradient) of one call, from the fast solve on all threads, or from the
// plain pair loops and the plain solution with the fast factor checked element by
// element against the plain form's operations, on `threads` threads.
template <class Model>
std::vector<double> figures(std::size_t nw, const Coordinates& crd, bool plain, bool gradient,
                            unsigned threads = 1)
{
    // Declared before the model and thus destroyed after it, so the settings stay in force for the
    // model's whole life.
    default_solve restore;
    // The fast path changes no setting and ignores `threads`: it relies on the defaults that
    // earlier calls restored.
    if (plain) {
        kit::workers::set_limit(threads);
        ttm::cholesky::plain_oracle_for_testing(true);
        ttm::electrostatics::plain_loops_for_testing(true);
    }
    Model model;
    // The energy is element 0 and the gradient follows from element 1, so one same_bits call
    // compares both.
    std::vector<double> out(1 + (gradient ? 9 * nw : 0));
    out[0] = model(nw, crd.data(), gradient ? out.data() + 1 : nullptr);
    if (plain) {
        EXPECT_EQ(ttm::cholesky::plain_oracle_mismatches(), 0u) << nw << " molecules";
    }
    return out;
}

// A compact 64-molecule cluster: the factorisation has many panels and a team.
TYPED_TEST(TtmModel, FastSolveGivesThePlainEnergyAndGradient)
{
    const std::size_t nw = 64;
    const Coordinates crd = fixtures::lattice_cluster(nw);
    for (bool gradient : {false, true}) {
        EXPECT_TRUE(same_bits(figures<TypeParam>(nw, crd, false, gradient),
                              figures<TypeParam>(nw, crd, true, gradient)))
            << "gradient " << gradient;
    }
}

// The matrix of a 256-molecule cluster (128 under the sanitizers, whose plain
// factorisation would take too long): factor, dipoles and energy bit for bit.
TEST(TtmClusterMatrix, FastSolveGivesThePlainEnergy)
{
    const std::size_t nw = address_sanitizer ? 128 : 256;
    const Coordinates crd = fixtures::lattice_cluster(nw);
    // The last argument, 0, gives the plain form all cores, where the 64-molecule test keeps it on
    // one thread.
    EXPECT_TRUE(same_bits(figures<h2o::ttm2f>(nw, crd, false, false),
                          figures<h2o::ttm2f>(nw, crd, true, false, 0)));
}

// The diagnostic names source unit, function and condition.
TEST(TtmModelDeathTest, NullCoordinatesStop)
{
    h2o::ttm2f m2;
    h2o::ttm3f m3;
    h2o::ttm4f m4;
    // EXPECT_DEATH matches a regular expression, so the bars, parentheses and asterisks of the
    // message are escaped; [0-9]+ leaves the line number open.
    const std::string tail = ": Assertion `crd != 0 \\|\\| nw == 0' failed";
    auto pattern = [&](const std::string& unit) {
        return unit + "\\.cpp:[0-9]+: double h2o::" + unit +
               "::operator\\(\\)\\(size_t, const double\\*, double\\*\\)" + tail;
    };
    EXPECT_DEATH(m2(1, nullptr), pattern("ttm2f"));
    EXPECT_DEATH(m3(2, nullptr), pattern("ttm3f"));
    EXPECT_DEATH(m4(3, nullptr), pattern("ttm4f"));
}

} // namespace
