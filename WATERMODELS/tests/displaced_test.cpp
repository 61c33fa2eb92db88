#include "WATERMODELS/displaced.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "WATERMODELS/cholesky.h"
#include "WATERMODELS/electrostatics.h"
#include "WATERMODELS/qtip4pf.h"
#include "WATERMODELS/tests/fixtures.h"
#include "WATERMODELS/tests/team.h"
#include "WATERMODELS/ttm2f.h"
#include "WATERMODELS/ttm3f.h"
#include "WATERMODELS/ttm4f.h"
#include "WATERMODELS/workers.h"

namespace {

// The default team and the fast paths back.
struct all_threads : fixtures::default_team {
    ~all_threads()
    {
        ttm::cholesky::plain_oracle_for_testing(false);
        ttm::electrostatics::plain_loops_for_testing(false);
    }
};

bool same_bits(const std::vector<double>& x, const std::vector<double>& y)
{
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

const double EPS = 1e-5;

// One coordinate after the other, each energy from a fresh object.
template <class Model>
void displaced_one_by_one(std::size_t nw, std::vector<double> crd, std::vector<double>& fp,
                          std::vector<double>& fm)
{
    fp.assign(9 * nw, 0.0);
    fm.assign(9 * nw, 0.0);
    for (std::size_t i = 0; i < 9 * nw; ++i) {
        const double orig = crd[i];
        crd[i] = orig + EPS;
        fp[i] = Model()(nw, crd.data());
        crd[i] = orig - EPS;
        fm[i] = Model()(nw, crd.data());
        crd[i] = orig;
    }
}

// The two figures that wendrik prints for a model: the energy and the norm of the
// gradient difference.
template <class Model>
std::vector<double> printed_figures(std::size_t nw, std::vector<double> crd)
{
    Model pot;
    const double E = pot(nw, crd.data());
    std::vector<double> grd(9 * nw), fp(9 * nw), fm(9 * nw);
    pot(nw, crd.data(), grd.data());
    kit::displaced_energies<Model>(nw, crd.data(), EPS, fp.data(), fm.data());
    double diff = 0.0;
    for (std::size_t i = 0; i < 9 * nw; ++i) {
        const double grd_fd = ((fp[i] - fm[i]) * 0.5) / EPS;
        diff += (grd[i] - grd_fd) * (grd[i] - grd_fd);
    }
    return {E, std::sqrt(diff)};
}

template <class Model>
class Displaced : public ::testing::Test {
};

using Models = ::testing::Types<h2o::qtip4pf, h2o::ttm2f, h2o::ttm3f, h2o::ttm4f>;
TYPED_TEST_SUITE(Displaced, Models);

// Energies of a team are those of one object, for any team size and when threads are
// refused; the coordinates are left as they were.
TYPED_TEST(Displaced, TeamGivesTheEnergiesOfOneObject)
{
    all_threads restore;
    const std::size_t nw = 5;
    const std::vector<double> crd = fixtures::lattice_cluster(nw);
    std::vector<double> fp1, fm1;
    displaced_one_by_one<TypeParam>(nw, crd, fp1, fm1);
    for (const auto& c : fixtures::team_cases) {
        kit::workers::set_limit(c.threads);
        kit::workers::refuse_threads_after(c.granted);
        std::vector<double> x = crd, fp(9 * nw), fm(9 * nw);
        kit::displaced_energies<TypeParam>(nw, x.data(), EPS, fp.data(), fm.data());
        EXPECT_TRUE(same_bits(fp, fp1)) << "threads " << c.threads << ", granted " << c.granted;
        EXPECT_TRUE(same_bits(fm, fm1)) << "threads " << c.threads << ", granted " << c.granted;
        EXPECT_TRUE(same_bits(x, crd));
    }
}

// wendrik's figures from the fast solve on all threads are those of the plain solve on
// one thread, at a size where the factorisation has full tiles and panels.
TYPED_TEST(Displaced, PrintedFiguresAreThoseOfThePlainSolveOnOneThread)
{
    all_threads restore;
    const std::size_t nw = 12;
    const std::vector<double> crd = fixtures::lattice_cluster(nw);
    const std::vector<double> fast = printed_figures<TypeParam>(nw, crd);
    kit::workers::set_limit(1);
    ttm::cholesky::plain_oracle_for_testing(true);
    ttm::electrostatics::plain_loops_for_testing(true);
    const std::vector<double> plain = printed_figures<TypeParam>(nw, crd);
    EXPECT_EQ(ttm::cholesky::plain_oracle_mismatches(), 0u);
    EXPECT_TRUE(same_bits(fast, plain))
        << fast[0] << " " << fast[1] << " / " << plain[0] << " " << plain[1];
}

// A model whose storage runs out at one displaced geometry.
struct failing_model {
    static std::atomic<int> calls;
    double operator()(std::size_t, const double* crd)
    {
        ++calls;
        if (crd[7] > 100.0)
            throw std::bad_alloc();
        return crd[0];
    }
};
std::atomic<int> failing_model::calls{0};

// The failure reaches the caller, whatever the team, and the team stops early.
TEST(DisplacedFailure, StorageFailureOfAnObjectReachesTheCaller)
{
    all_threads restore;
    const std::size_t nw = 40;
    std::vector<double> crd(9 * nw, 0.0), fp(9 * nw), fm(9 * nw);
    for (unsigned threads : {1u, 4u, 0u}) {
        kit::workers::set_limit(threads);
        failing_model::calls = 0;
        EXPECT_THROW(
            kit::displaced_energies<failing_model>(nw, crd.data(), 1000.0, fp.data(), fm.data()),
            std::bad_alloc)
            << "threads " << threads;
        EXPECT_LT(failing_model::calls, int(2 * 9 * nw)) << "threads " << threads;
    }
}

} // namespace
