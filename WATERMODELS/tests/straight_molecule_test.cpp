// A straight, symmetric molecule (H-O-H at 180 degrees with equal bonds, the top of the
// barrier to linearity) is a valid geometry for every model: the M site falls on the
// oxygen and the bend angle sits on its cusp.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "WATERMODELS/qtip4pf.h"
#include "WATERMODELS/ttm2f.h"
#include "WATERMODELS/ttm3f.h"
#include "WATERMODELS/ttm4f.h"
#include "fixtures.h"

namespace {

using Coordinates = std::vector<double>;

struct Geometry {
    std::string name;
    Coordinates straight, off_line; // off_line: the oxygen 1e-6 A off the line
};

// O at the origin, the hydrogens on the x axis: H1 + H2 cancels exactly.
Coordinates straight_monomer(double dy)
{
    const double r = 0.9572;
    return {0.0, dy, 0.0, -r, 0.0, 0.0, r, 0.0, 0.0};
}

// A bent molecule hydrogen-bonded to a straight one lying along z.
Coordinates dimer_with_straight_molecule(double dy)
{
    return {-1.551007, -0.114520, 0.0, -1.934259, 0.762503, 0.0,     -0.599677, 0.040712, 0.0,
            1.5,       dy,        0.0, 1.5,       0.0,      -0.9572, 1.5,       0.0,      0.9572};
}

const std::vector<Geometry>& geometries()
{
    static const std::vector<Geometry> all = {
        {"monomer", straight_monomer(0.0), straight_monomer(1e-6)},
        {"dimer", dimer_with_straight_molecule(0.0), dimer_with_straight_molecule(1e-6)},
    };
    return all;
}

template <class Model>
class StraightMolecule : public ::testing::Test {
};

using Models = ::testing::Types<h2o::qtip4pf, h2o::ttm2f, h2o::ttm3f, h2o::ttm4f>;
TYPED_TEST_SUITE(StraightMolecule, Models);

// The energy is that of the neighbouring geometries; the gradient is finite and, on the
// cusp of the bend, the mean of the one-sided ones, as a central difference gives it.
TYPED_TEST(StraightMolecule, FiniteEnergyAndGradient)
{
    for (const Geometry& g : geometries()) {
        const std::size_t nw = g.straight.size() / 9;
        TypeParam model;
        std::vector<double> grad(9 * nw);
        const double E = model(nw, g.straight.data(), grad.data());
        ASSERT_TRUE(std::isfinite(E)) << g.name;
        EXPECT_EQ(model(nw, g.straight.data()), E) << g.name;
        // the oxygen's 1e-6 A shift changes the energy by at most 1e-6 times the slope
        EXPECT_NEAR(E, model(nw, g.off_line.data()), 1e-3) << g.name;
        Coordinates crd = g.straight;
        const std::vector<double> fd =
            fixtures::central_gradient([&] { return model(nw, crd.data()); }, crd, 1e-5);
        for (std::size_t i = 0; i < 9 * nw; ++i) {
            ASSERT_TRUE(std::isfinite(grad[i])) << g.name << " coordinate " << i;
            EXPECT_NEAR(grad[i], fd[i], 2e-5) << g.name << " coordinate " << i;
        }
    }
}

// With bonds of 0.9001 A the cosine of the angle rounds to -1 - 2^-52.
TYPED_TEST(StraightMolecule, CosineRoundedPastMinusOne)
{
    const double r = 0.9001;
    const Coordinates crd = {0.0, 0.0, 0.0, -r, 0.0, 0.0, r, 0.0, 0.0};
    TypeParam model;
    double grad[9];
    EXPECT_TRUE(std::isfinite(model(1, crd.data())));
    EXPECT_TRUE(std::isfinite(model(1, crd.data(), grad)));
    for (int i = 0; i < 9; ++i)
        EXPECT_TRUE(std::isfinite(grad[i])) << "coordinate " << i;
}

template <class Model>
class StraightTtmMonomer : public ::testing::Test {
};

using TtmModels = ::testing::Types<h2o::ttm2f, h2o::ttm3f, h2o::ttm4f>;
TYPED_TEST_SUITE(StraightTtmMonomer, TtmModels);

// A single molecule is the monomer surface alone, smooth through the straight line.
TYPED_TEST(StraightTtmMonomer, MeetsThePointOffTheLine)
{
    const Coordinates straight = straight_monomer(0.0), off = straight_monomer(1e-6);
    TypeParam model;
    double g_straight[9], g_off[9];
    const double E = model(1, straight.data(), g_straight);
    const double E_off = model(1, off.data(), g_off);
    EXPECT_NEAR(E, 32.5644676, 5e-8);
    EXPECT_NEAR(E_off, 32.5644676, 5e-8);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(g_straight[i], g_off[i], 2e-3) << "coordinate " << i;
}

} // namespace
