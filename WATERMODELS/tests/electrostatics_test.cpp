/*
 * Checks the energies, dipoles, potentials, gradients and polarizability tensor that
 * ttm::electrostatics gives for water clusters and a few hand-made sites. The first half compares
 * them with formulas written out from the smearing functions, with finite differences and with a
 * fixed-point iteration. The second half is about state: one object is called again after small
 * changes, failed allocations or other site counts, and must match bit for bit a fresh object that
 * runs the plain pair loops. Most tests build a system with water_sites and call through energy or
 * results, so a change to either reaches nearly all of them. The global operator new is replaced
 * part way down, with a counter that lets one test make a chosen allocation fail.
 */
#include "WATERMODELS/electrostatics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "WATERMODELS/tests/team.h"
#include "WATERMODELS/workers.h"
#include "fixtures.h"

namespace {

using excluded_set = ttm::electrostatics::excluded_set_type;

// Sites O, H1, H2, M per molecule with the pairs of each molecule excluded, and
// charges, smearing polarizabilities and polarizabilities per site kind.
struct system {
    // One entry per site in charge, polfac and polar, three in xyz. natom() looks at charge alone,
    // so whoever shortens a system must resize all four together.
    std::vector<double> charge, polfac, polar, xyz;
    // Pairs are stored with the smaller index first; add_fields_at looks them up as (min, max) and
    // would miss a pair stored the other way round.
    excluded_set excluded;
    std::size_t natom() const { return charge.size(); }
};

// Both arrays are indexed by the place of the site within its molecule: O, H1, H2, M.
struct site_kinds {
    double polfac[4], polar[4];
};

// Turns the nine coordinates per molecule from the fixture into four sites per molecule, so
// molecule n owns sites 4n to 4n+3. The same nw and seed give the same coordinates and charges
// whatever the kinds, which lets a test vary only the model parameters.
system water_sites(std::size_t nw, unsigned seed, const site_kinds& kinds)
{
    const std::vector<double> crd = fixtures::water_cluster(nw, seed);
    system s;
    // charges of O, H1, H2, M (scaled), slightly different per molecule
    for (std::size_t n = 0; n < nw; ++n) {
        // M takes minus the sum of the hydrogen charges, so each molecule is neutral. For n = 2
        // the charges are 0, 10.6, 9.1 and -19.7.
        const double qH1 = 10.0 + 0.3 * n, qH2 = 9.5 - 0.2 * n;
        const double q[4] = {0.0, qH1, qH2, -(qH1 + qH2)};
        for (int a = 0; a < 4; ++a) {
            s.charge.push_back(q[a]);
            s.polfac.push_back(kinds.polfac[a]);
            s.polar.push_back(kinds.polar[a]);
        }
        for (int k = 0; k < 9; ++k)
            s.xyz.push_back(crd[9 * n + k]);
        // M is a weighted mean of the three atoms. The weights 0.57 + 2 * 0.215 add up to 1, so M
        // shifts with the molecule when the whole molecule is translated.
        for (int k = 0; k < 3; ++k)
            s.xyz.push_back(0.57 * crd[9 * n + k] +
                            0.215 * (crd[9 * n + 3 + k] + crd[9 * n + 6 + k]));
        // Gives the six pairs with i < j inside the molecule; for n = 1 these are the pairs among
        // sites 4 to 7.
        for (std::size_t i = 4 * n; i < 4 * n + 4; ++i)
            for (std::size_t j = i + 1; j < 4 * n + 4; ++j)
                s.excluded.insert({i, j});
    }
    return s;
}

// The sets differ in which sites can be polarized: M has zero polarizability in the first and the
// last, while in the ttm3 set M is the only site that has any. Tests that run over all three
// therefore meet zero entries in different places.
const site_kinds kinds_ttm2 = {{0.837, 0.496, 0.496, 0.837}, {0.837, 0.496, 0.496, 0.0}};
const site_kinds kinds_ttm3 = {{0.837, 0.496, 0.496, 0.837}, {0.0, 0.0, 0.0, 1.444}};
const site_kinds kinds_ttm4 = {{1.31, 0.294, 0.294, 1.31}, {1.31, 0.294, 0.294, 0.0}};

struct model_case {
    const char* name;
    // Held through the base class so that one loop can run all smearings. Tests take references or
    // raw pointers from it, so the vector of cases must outlive those.
    std::shared_ptr<ttm::smear> smr;
    site_kinds kinds;
};

std::vector<model_case> model_cases()
{
    return {{"ttm2", std::make_shared<ttm::smear_ttm2>(), kinds_ttm2},
            {"ttm3", std::make_shared<ttm::smear_ttm3>(), kinds_ttm3},
            {"ttm4", std::make_shared<ttm::smear_ttm4>(), kinds_ttm4}};
}

// The data pointers are taken anew at each call, so a change made to s between calls is seen by
// the next one. grad is either null or has room for 3 * natom() values.
double energy(ttm::electrostatics& es, const system& s, const ttm::smear& smr,
              double* grad = nullptr)
{
    return es(s.natom(), s.charge.data(), s.polfac.data(), s.polar.data(), s.xyz.data(), s.excluded,
              smr, grad);
}

TEST(Electrostatics, NewObject)
{
    ttm::electrostatics es;
    EXPECT_EQ(es.size(), 0u);
    EXPECT_FALSE(es.dipoles_converged());
}

// An object owns its buffers: a copy would release them twice.
TEST(Electrostatics, CannotBeCopied)
{
    static_assert(!std::is_copy_constructible_v<ttm::electrostatics>);
    static_assert(!std::is_copy_assignable_v<ttm::electrostatics>);
}

TEST(Electrostatics, NoSites)
{
    ttm::electrostatics es;
    const ttm::smear_ttm2 smr;
    system s = water_sites(2, 1, kinds_ttm2);
    EXPECT_NE(energy(es, s, smr), 0.0); // a buffer to release
    // Values that a call without sites must leave alone: there is no gradient entry to write, so
    // grad[0] is still 7 afterwards.
    double grad[3] = {7, 8, 9};
    const excluded_set none;
    // Null arrays are allowed here because the site count is zero. The object held eight sites
    // from the call before, so the zeros and the size checked below show that the old state is
    // gone.
    EXPECT_EQ(es(0, nullptr, nullptr, nullptr, nullptr, none, smr, grad), 0.0);
    EXPECT_EQ(es.E_elec(), 0.0);
    EXPECT_EQ(es.E_ind(), 0.0);
    EXPECT_TRUE(es.dipoles_converged());
    EXPECT_EQ(es.size(), 0u);
    EXPECT_EQ(grad[0], 7);
}

// Without a partner there is no field, hence no dipole and no energy, yet the gradient must be
// overwritten with zeros. The tensor is then the site's own polarizability on the diagonal, which
// is entries 0, 4 and 8 of the nine.
TEST(Electrostatics, OneSite)
{
    ttm::electrostatics es;
    const ttm::smear_ttm4 smr;
    const double q = 3, pf = 1.2, pol = 1.5, xyz[3] = {1, 2, 3};
    double grad[3] = {7, 8, 9};
    EXPECT_EQ(es(1, &q, &pf, &pol, xyz, {}, smr, grad), 0.0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(es.dipoles()[k], 0.0);
        EXPECT_EQ(grad[k], 0.0);
    }
    const double* pt = es.polarizability_tensor(1);
    for (int e = 0; e < 9; ++e)
        EXPECT_DOUBLE_EQ(pt[e], e % 4 == 0 ? 1.5 : 0.0) << e;
}

TEST(Electrostatics, TwoSitesWithoutPolarizability)
{
    for (const model_case& m : model_cases()) {
        ttm::electrostatics es;
        const double q[2] = {1.5 * 18.2, -0.7 * 18.2}, pf[2] = {0.9, 1.1}, pol[2] = {0, 0};
        const double xyz[6] = {0.1, 0.2, 0.3, 1.0, -0.5, 1.2};
        double grad[6];
        const double E = es(2, q, pf, pol, xyz, {}, *m.smr, grad);
        // Points from the second site to the first, here (-0.9, 0.7, -0.9) with Rsq = 2.11. The
        // sign matters for the gradient check below.
        const double R[3] = {0.1 - 1.0, 0.2 + 0.5, 0.3 - 1.2};
        const double Rsq = R[0] * R[0] + R[1] * R[1] + R[2] * R[2];
        double ts0, ts1;
        m.smr->smear01(Rsq, pf[0] * pf[1], m.smr->aCC(), ts0, ts1);
        EXPECT_DOUBLE_EQ(E, q[0] * q[1] * ts0) << m.name;
        EXPECT_EQ(es.E_ind(), 0.0) << m.name;
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(es.dipoles()[k], 0.0) << m.name;
            EXPECT_EQ(es.dipoles()[3 + k], 0.0) << m.name;
            // With E = q0 q1 ts0, ts1 takes the part that 1/r^3 has for bare charges, so the
            // derivative at the first site is -q0 q1 ts1 R. The second site gets the opposite, and
            // the two add up to zero.
            EXPECT_DOUBLE_EQ(grad[k], -q[0] * q[1] * ts1 * R[k]) << m.name;
            EXPECT_DOUBLE_EQ(grad[3 + k], q[0] * q[1] * ts1 * R[k]) << m.name;
        }
    }
}

// A single molecule has only excluded pairs. Its charges then make no potential or field, so
// nothing starts the induction and each dipole stays exactly zero. The gradient starts at 99 to
// show that it is overwritten.
TEST(Electrostatics, AllPairsExcluded)
{
    for (const model_case& m : model_cases()) {
        ttm::electrostatics es;
        const system s = water_sites(1, 3, m.kinds);
        std::vector<double> grad(12, 99.0);
        EXPECT_EQ(energy(es, s, *m.smr, grad.data()), 0.0) << m.name;
        EXPECT_EQ(es.E_elec(), 0.0) << m.name;
        EXPECT_EQ(es.E_ind(), 0.0) << m.name;
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(es.phi()[i], 0.0) << m.name;
        for (std::size_t r = 0; r < 12; ++r) {
            EXPECT_EQ(es.dipoles()[r], 0.0) << m.name;
            EXPECT_EQ(grad[r], 0.0) << m.name;
        }
    }
}

// Field at site i of the other sites' dipoles mu (smeared with the dipole-dipole
// parameters), added to field; with charges, also the charges' potential and field.
void add_fields_at(std::size_t i, const system& s, const ttm::smear& smr, const double* mu,
                   bool with_charges, double* field, double& phi)
{
    // Adds to field and phi without clearing them, so the caller sets the starting values; the
    // tensor test uses this to put in a uniform external field.
    for (std::size_t j = 0; j < s.natom(); ++j) {
        if (j == i)
            continue;
        double R[3], Rsq = 0;
        for (int k = 0; k < 3; ++k) {
            R[k] = s.xyz[3 * i + k] - s.xyz[3 * j + k];
            Rsq += R[k] * R[k];
        }
        const double pol12 = s.polfac[i] * s.polfac[j];
        const bool excl = s.excluded.count({std::min(i, j), std::max(i, j)}) > 0;
        // Exclusion removes only what the charges do. The dipoles of an excluded pair still act on
        // each other, with the aDD_intra parameter in place of aDD_inter.
        if (with_charges && !excl) {
            double ts0, ts1;
            smr.smear01(Rsq, pol12, smr.aCC(), ts0, ts1);
            phi += s.charge[j] * ts0;
            for (int k = 0; k < 3; ++k)
                field[k] += s.charge[j] * ts1 * R[k];
        }
        double ts1, ts2;
        smr.smear2(Rsq, pol12, excl ? smr.aDD_intra() : smr.aDD_inter(), ts1, ts2);
        double Rmu = 0;
        for (int k = 0; k < 3; ++k)
            Rmu += R[k] * mu[3 * j + k];
        // The dipole tensor applied to mu_j. If ts1 were 1/8 and ts2 1/32, as for bare dipoles at
        // distance 2, a dipole m along R would give 3/32 * 2 * 2m - m/8 = m/4, the usual 2m/r^3.
        for (int k = 0; k < 3; ++k)
            field[k] += 3 * ts2 * R[k] * Rmu - ts1 * mu[3 * j + k];
    }
}

// Dipoles satisfy mu_i = alpha_i (Efq_i + sum_j T_ij mu_j), with the fields written
// out here from the smearing functions.
TEST(Electrostatics, DipolesAreSelfConsistent)
{
    for (const model_case& m : model_cases()) {
        ttm::electrostatics es;
        const system s = water_sites(3, 4, m.kinds);
        // Called without a gradient on purpose: phi() then holds the potential of the charges
        // alone, which is what add_fields_at computes. After a gradient call the comparison of phi
        // below would not hold.
        const double E = energy(es, s, *m.smr);
        EXPECT_EQ(E, es.E_elec() + es.E_ind()) << m.name;
        const std::size_t n = s.natom();
        const double* mu = es.dipoles();
        double Eelec = 0;
        for (std::size_t i = 0; i < n; ++i) {
            double field[3] = {0, 0, 0}, phi = 0;
            add_fields_at(i, s, *m.smr, mu, true, field, phi);
            EXPECT_NEAR(es.phi()[i], phi, 1e-12 * (1 + std::fabs(phi))) << m.name << " site " << i;
            // The factor 0.5 is needed because the sum over sites meets each pair twice, once from
            // either end.
            Eelec += 0.5 * phi * s.charge[i];
            for (int k = 0; k < 3; ++k) {
                const double expected = s.polar[i] * field[k];
                EXPECT_NEAR(mu[3 * i + k], expected, 1e-10 * (1 + std::fabs(expected)))
                    << m.name << " site " << i << " axis " << k;
            }
        }
        EXPECT_NEAR(es.E_elec(), Eelec, 1e-10 * std::fabs(Eelec)) << m.name;
        // a site without polarizability carries no dipole
        for (std::size_t i = 0; i < n; ++i) {
            if (s.polar[i] == 0.0) {
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(mu[3 * i + k], 0.0) << m.name << " site " << i;
            }
        }
        // Guards against a pass for the wrong reason: if all dipoles were zero, the energy sum and
        // the zero-dipole checks would say little.
        EXPECT_NE(es.E_ind(), 0.0) << m.name;
    }
}

// The gradient is compared with differences over coordinates, and phi() after a gradient call with
// differences over charges. The latter works because that potential is the derivative of the full
// energy, induction included, with respect to each charge.
TEST(Electrostatics, GradientAndPotentialMatchFiniteDifferences)
{
    for (const model_case& m : model_cases()) {
        for (std::size_t nw : {2, 3}) {
            ttm::electrostatics es;
            system s = water_sites(nw, 10 + nw, m.kinds);
            // Filled with NaN so that an entry the call fails to write cannot pass: a comparison
            // with NaN is false.
            std::vector<double> grad(3 * s.natom(), std::nan(""));
            const double E = energy(es, s, *m.smr, grad.data());
            EXPECT_EQ(E, es.E_elec() + es.E_ind());
            const std::vector<double> phi(es.phi(), es.phi() + s.natom());

            // The differences run on a second object, so es keeps the state of the call under
            // test. The lambdas capture s by reference and central_gradient changes its vectors in
            // place, which is why s is not const.
            ttm::electrostatics probe;
            const std::vector<double> fd =
                fixtures::central_gradient([&] { return energy(probe, s, *m.smr); }, s.xyz, 1e-5);
            for (std::size_t i = 0; i < fd.size(); ++i)
                EXPECT_NEAR(grad[i], fd[i], 1e-6 * (1 + std::fabs(fd[i])))
                    << m.name << " nw=" << nw << " coordinate " << i;

            const std::vector<double> dq = fixtures::central_gradient(
                [&] { return energy(probe, s, *m.smr); }, s.charge, 1e-5);
            for (std::size_t i = 0; i < dq.size(); ++i)
                EXPECT_NEAR(phi[i], dq[i], 1e-7 * (1 + std::fabs(dq[i])))
                    << m.name << " nw=" << nw << " charge " << i;
        }
    }
}

TEST(Electrostatics, PotentialWithoutGradientIsThatOfTheCharges)
{
    const ttm::smear_ttm2 smr;
    const system s = water_sites(2, 5, kinds_ttm2);
    ttm::electrostatics plain, with_grad;
    energy(plain, s, smr);
    std::vector<double> grad(3 * s.natom());
    energy(with_grad, s, smr, grad.data());
    // Sums absolute differences, so that deviations of opposite sign cannot cancel. The potential
    // must depend on whether a gradient was asked for, since the induced dipoles contribute to it
    // only then.
    double differ = 0;
    for (std::size_t i = 0; i < s.natom(); ++i)
        differ += std::fabs(plain.phi()[i] - with_grad.phi()[i]);
    EXPECT_GT(differ, 1e-3);
}

// Goes from 12 sites to 8 and back on one object. Energies and gradients are compared exactly, not
// within a tolerance, because reuse of the buffer must not alter a single result.
TEST(Electrostatics, BufferFollowsSiteCount)
{
    const ttm::smear_ttm4 smr;
    const system big = water_sites(3, 6, kinds_ttm4);
    const system small = water_sites(2, 7, kinds_ttm4);
    ttm::electrostatics fresh, reused;
    std::vector<double> g1(3 * big.natom()), g2(3 * big.natom());
    const double E = energy(fresh, big, smr, g1.data());
    EXPECT_EQ(energy(reused, big, smr, g2.data()), E);
    EXPECT_EQ(energy(reused, big, smr, g2.data()), E);
    EXPECT_EQ(g1, g2);
    // The dipoles must stay at the same address when the site count is unchanged, even if the next
    // call asks for no gradient.
    const double* first = reused.dipoles();
    energy(reused, big, smr);
    EXPECT_EQ(reused.dipoles(), first);
    ttm::electrostatics fresh_small;
    EXPECT_EQ(energy(reused, small, smr), energy(fresh_small, small, smr));
    EXPECT_EQ(reused.size(), small.natom());
    EXPECT_EQ(energy(reused, big, smr, g2.data()), E);
    EXPECT_EQ(g1, g2);
}

// Everything a call leaves readable, and the gradient unless without it, as bits.
std::vector<double> results(ttm::electrostatics& es, const system& s, const ttm::smear& smr,
                            bool with_gradient = true)
{
    // The gradient comes first, so out.data() can serve as the output array. The argument of
    // push_back is evaluated before the vector grows, so the call writes into storage that is
    // still valid. For 12 sites the result has 36 + 3 + 36 + 12 = 87 values, or 51 without the
    // gradient.
    std::vector<double> out(with_gradient ? 3 * s.natom() : 0);
    out.push_back(energy(es, s, smr, with_gradient ? out.data() : nullptr));
    out.push_back(es.E_ind());
    out.push_back(es.E_elec());
    out.insert(out.end(), es.dipoles(), es.dipoles() + 3 * s.natom());
    out.insert(out.end(), es.phi(), es.phi() + s.natom());
    return out;
}

// Stricter than ==: 0.0 and -0.0 count as different, and two NaNs with the same bits as equal. The
// size test comes first so that memcmp never reads past the shorter vector.
bool same_bits(const std::vector<double>& x, const std::vector<double>& y)
{
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

// What a fresh object gives with the plain pair loops.
std::vector<double> plain_results(const system& s, const ttm::smear& smr, bool with_gradient = true)
{
    // The switch is static, so it affects every object while it is on. It is set and cleared
    // within this function, which lets callers put results(used, ...) and plain_results(...) in
    // one expression: whichever is evaluated first, the used object does not run with the switch
    // on.
    ttm::electrostatics::plain_loops_for_testing(true);
    ttm::electrostatics fresh;
    std::vector<double> out = results(fresh, s, smr, with_gradient);
    ttm::electrostatics::plain_loops_for_testing(false);
    return out;
}

// One object called on one system after another, each a small change of the last (as
// the finite-difference check makes them), gives what a fresh object gives with the
// plain loops.
TEST(Electrostatics, CallAfterAChangeGivesThePlainResults)
{
    for (const model_case& m : model_cases()) {
        const system base = water_sites(12, 3, m.kinds);
        const ttm::smear_ttm4 other_smear;
        struct step {
            const char* what;
            std::function<void(system&)> change;
            const ttm::smear* smr;
            // Asks for the polarizability tensor between the base call and the changed call, to
            // show that computing it does not disturb what the next energy call relies on.
            bool tensor_before;
        };
        // With 12 molecules the sites run from 0 to 47. The moves touch x of site 21, y of site 0
        // and z of site 47, so the first altered site lies in the middle, at the start and at the
        // end. In the ttm4 case the other smearing is a second object of the same type.
        const std::vector<step> steps = {
            {"same again", [](system&) {}, m.smr.get(), false},
            {"middle site moved", [](system& s) { s.xyz[3 * 21] += 1e-5; }, m.smr.get(), false},
            {"first site moved", [](system& s) { s.xyz[1] -= 1e-5; }, m.smr.get(), false},
            {"last site moved", [](system& s) { s.xyz.back() += 1e-5; }, m.smr.get(), false},
            {"polfac changed", [](system& s) { s.polfac[30] *= 1.01; }, m.smr.get(), false},
            {"polar changed", [](system& s) { s.polar[9] = 0.5; }, m.smr.get(), false},
            {"charge changed", [](system& s) { s.charge[17] += 0.25; }, m.smr.get(), false},
            {"pair no longer excluded",
             [](system& s) {
                 // Sites 29 and 30 are the two hydrogens of molecule 7, which owns sites 28 to 31.
                 // The pair must exist in the base system for the erase to change anything.
                 s.excluded.erase({29, 30});
             },
             m.smr.get(), false},
            {"other smearing", [](system&) {}, &other_smear, false},
            {"after the tensor", [](system&) {}, m.smr.get(), true},
        };
        ttm::electrostatics used;
        results(used, base, *m.smr);
        for (const step& st : steps) {
            // Each step starts from a copy of base, so changes do not pile up. The object returns
            // to base after each step, which also tests undoing the change.
            system s = base;
            st.change(s);
            if (st.tensor_before)
                used.polarizability_tensor(used.size());
            EXPECT_TRUE(same_bits(results(used, s, *st.smr), plain_results(s, *st.smr)))
                << m.name << ": " << st.what;
            // and back to the base system
            EXPECT_TRUE(same_bits(results(used, base, *m.smr), plain_results(base, *m.smr)))
                << m.name << ": back from " << st.what;
        }
    }
}

// Enough sites for the pair loops to use a team: its size, and refused threads, change
// no bit against the plain loops, from a fresh object and from one that keeps terms.
TEST(Electrostatics, TeamSizeChangesNoBit)
{
    fixtures::default_team restore;
    for (const model_case& m : model_cases()) {
        // 70 molecules make 280 sites. Site 150 is a hydrogen of molecule 37, so the move lies
        // well inside the site range.
        const system s = water_sites(70, 11, m.kinds);
        system moved = s;
        moved.xyz[3 * 150 + 1] += 1e-5;
        const std::vector<double> plain = plain_results(s, *m.smr);
        const std::vector<double> plain_moved = plain_results(moved, *m.smr);
        for (const auto& c : fixtures::team_cases) {
            // Limit and refusal are set before the object is made, so both of its calls run under
            // the same case. The second call, on the moved system, is the one that can use terms
            // kept from the first.
            kit::workers::set_limit(c.threads);
            kit::workers::refuse_threads_after(c.granted);
            ttm::electrostatics es;
            EXPECT_TRUE(same_bits(results(es, s, *m.smr), plain))
                << m.name << ", threads " << c.threads << ", granted " << c.granted;
            EXPECT_TRUE(same_bits(results(es, moved, *m.smr), plain_moved))
                << m.name << ", threads " << c.threads << ", granted " << c.granted;
        }
        // Reset to -1 before the next model, whose plain results are computed ahead of any set-up
        // of its own.
        kit::workers::refuse_threads_after(-1);
    }
}

// Column b of the tensor is the total dipole induced by a unit uniform field along
// b; found here by fixed-point iteration of mu_i = alpha_i (e_b + sum_j T_ij mu_j).
TEST(Electrostatics, PolarizabilityTensor)
{
    for (const model_case& m : model_cases()) {
        system s = water_sites(2, 8, m.kinds);
        ttm::electrostatics es;
        energy(es, s, *m.smr);
        const double* pt = es.polarizability_tensor(s.natom());
        const std::size_t n = s.natom();
        for (int b = 0; b < 3; ++b) {
            // Starts from zero dipoles, so the first round gives mu_i = alpha_i e_b and each later
            // round adds the response to the dipoles before it. 500 rounds bring the remainder
            // below the 1e-10 tolerance.
            std::vector<double> mu(3 * n, 0.0), next(3 * n);
            for (int iter = 0; iter < 500; ++iter) {
                for (std::size_t i = 0; i < n; ++i) {
                    double field[3] = {0, 0, 0};
                    field[b] = 1;
                    double unused = 0;
                    // Charges are left out because the tensor describes the response to an outside
                    // field alone. The fields are built from mu while the new dipoles go to next,
                    // so the order of the sites does not matter.
                    add_fields_at(i, s, *m.smr, mu.data(), false, field, unused);
                    for (int k = 0; k < 3; ++k)
                        next[3 * i + k] = s.polar[i] * field[k];
                }
                mu.swap(next);
            }
            for (int a = 0; a < 3; ++a) {
                double total = 0;
                for (std::size_t i = 0; i < n; ++i)
                    total += mu[3 * i + a];
                EXPECT_NEAR(pt[3 * a + b], total, 1e-10) << m.name << " (" << a << "," << b << ")";
            }
        }
    }
}

TEST(Electrostatics, PolarizabilityTensorOfSeparatedSites)
{
    const ttm::smear_ttm2 smr;
    const double q[2] = {0, 0}, pf[2] = {0.8, 0.5}, pol[2] = {0.8, 0.5};
    // The sites are about 374 apart, so their coupling, near 1/r^3 = 2e-8, stays under the
    // tolerance and the tensor is just the sum 0.8 + 0.5 = 1.3 on the diagonal.
    const double xyz[6] = {0, 0, 0, 300, 200, 100};
    ttm::electrostatics es;
    es(2, q, pf, pol, xyz, {}, smr, nullptr);
    const double* pt = es.polarizability_tensor(2);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            EXPECT_NEAR(pt[3 * a + b], a == b ? 1.3 : 0.0, 1e-7) << a << "," << b;
    // the factor stays intact, so asking again gives the same tensor
    const std::vector<double> first(pt, pt + 9);
    // The range runs from the pointer of the second call to pt + 9, so it relies on both calls
    // returning the same address. The earlier values were copied to first because the second call
    // may write over them.
    EXPECT_EQ(std::vector<double>(es.polarizability_tensor(2), pt + 9), first);
}

TEST(ElectrostaticsDeathTest, Stops)
{
    const ttm::smear_ttm2 smr;
    // unsmeared sites 0.5 apart with polarizability 1: the induction matrix is not
    // positive definite
    const double q[2] = {1, -1}, pf[2] = {0, 0}, pol[2] = {1, 1};
    // At r = 0.5 the coupling along the axis is 2/r^3 = 16, against 1/alpha = 1 on the diagonal.
    // The block with 1 on the diagonal and -16 beside it has the eigenvalue 1 - 16 = -15.
    const double close[6] = {0, 0, 0, 0.5, 0, 0};
    // A NaN coordinate ends at the same check, because sum > 0.0 is false for NaN.
    const double bad[6] = {0, 0, 0, std::nan(""), 0, 0};
    ttm::electrostatics es;
    // EXPECT_DEATH runs the statement in a child process, so es in this process is unchanged by it
    // and can still be used below.
    EXPECT_DEATH(es(2, q, pf, pol, close, {}, smr, nullptr),
                 "ttm::electrostatics::operator\\(\\).*sum > 0.0");
    EXPECT_DEATH(es(2, q, pf, pol, bad, {}, smr, nullptr),
                 "ttm::electrostatics::operator\\(\\).*sum > 0.0");
    // At distance 5 the coupling is at most 2/125 = 0.016, far below 1, so this call succeeds and
    // leaves an object of two sites. Asking for the tensor of three then breaks the size check.
    const double far[6] = {0, 0, 0, 5, 0, 0};
    es(2, q, pf, pol, far, {}, smr, nullptr);
    EXPECT_DEATH(es.polarizability_tensor(3),
                 "ttm::electrostatics::polarizability_tensor.*natom == m_size");
}

// Allocation failures on request, for the calls that run out of memory part way. The
// address sanitizer keeps operator new to itself: there the failures cannot be made.
#if defined(__SANITIZE_ADDRESS__)
#define ES_FAILING_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own because a compiler without __has_feature could not
// parse it as part of the condition above.
#define ES_FAILING_NEW 0
#endif
#endif
#ifndef ES_FAILING_NEW
#define ES_FAILING_NEW 1
#endif

// A value k >= 0 lets k allocations through and fails the next one. Atomic because operator new
// can be called from several threads.
std::atomic<long> allocations_left{-1}; // < 0: never fail

} // namespace

#if ES_FAILING_NEW
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the allocator for the whole test program. With the counter at 2, two calls pass and
// take it to 0; the third throws and leaves -1, so later allocations succeed again.
void* operator new(std::size_t n)
{
    if (allocations_left.load() >= 0 && allocations_left.fetch_sub(1) == 0)
        throw std::bad_alloc();
    // malloc(0) may return null, which would be taken for a failure, while operator new must
    // return a usable pointer for size zero as well.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

// Must go with the malloc above: memory from the replaced operator new has to be released with
// free, in the sized form too.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

// A call that runs out of memory at its k-th allocation, for every k, leaves an object
// whose next calls give the plain results: terms of another smearing, of another site
// count, or of a call that stopped before they were computed are never taken.
TEST(Electrostatics, CallAfterAnAllocationFailureGivesThePlainResults)
{
    if (!ES_FAILING_NEW)
        GTEST_SKIP() << "allocations cannot be made to fail under the address sanitizer";
    const ttm::smear_ttm2 ttm2;
    const ttm::smear_ttm4 ttm4;
    // a2 and a4 have the same coordinates and charges and differ only in polfac and polar, so
    // terms left over from one could pass for those of the other if only positions were compared.
    // b has 20 sites instead of 48.
    const system a2 = water_sites(12, 3, kinds_ttm2), a4 = water_sites(12, 3, kinds_ttm4);
    const system b = water_sites(5, 4, kinds_ttm4);
    system a4_moved = a4;
    a4_moved.xyz.back() += 1e-5;
    const std::vector<double> plain = plain_results(a4, ttm4);
    const std::vector<double> plain_moved = plain_results(a4_moved, ttm4);
    // Stays true while the calls run out of memory. Once a call completes with k allocations
    // allowed, the remaining cases of that k are run and the loop ends.
    bool failed = true;
    for (long k = 0; failed && k < 1000; ++k) {
        for (int before = 0; before < 4; ++before) {
            // before: other smearing, other site count, both; without / with gradient
            const bool with_grad = before >= 2;
            ttm::electrostatics used;
            if (before % 2 == 0) {
                results(used, a4, ttm2);
            } else {
                results(used, a2, ttm2);
                results(used, b, ttm4);
            }
            // Allocated before the counter is set; otherwise it would use up one of the k
            // allocations meant for the call.
            std::vector<double> grad(3 * a4.natom());
            allocations_left = k;
            try {
                energy(used, a4, ttm4, with_grad ? grad.data() : nullptr);
                failed = false;
            } catch (const std::bad_alloc&) {
            }
            // Has to be switched off before the checks, since results and plain vectors allocate
            // as well and a counter left over from a completed call would make them fail.
            allocations_left = -1;
            EXPECT_TRUE(same_bits(results(used, a4, ttm4), plain))
                << "allocation " << k << ", case " << before;
            // The first check recomputes the system whose call may have failed. This one follows
            // with a small move, so it also tests whatever the recovered object kept.
            EXPECT_TRUE(same_bits(results(used, a4_moved, ttm4), plain_moved))
                << "allocation " << k << ", case " << before;
        }
    }
    // Shows that the loop ended because a call completed, not because k reached 1000.
    EXPECT_FALSE(failed);
}

} // namespace

namespace {

// A site count whose buffer size wraps around to 12 doubles is refused as memory that
// cannot be had, before any array is touched; the object stays usable.
TEST(Electrostatics, SiteCountWhoseBufferSizeWrapsIsRefused)
{
    // The value solves 13n + 9n^2 = 12 modulo 2^64, so an unchecked size would look like a tiny,
    // easily met request. The arrays passed below hold only eight sites, hence the call must throw
    // before it reads them by this count.
    const std::size_t wraps = 1860110257073927916u;
    static_assert(std::size_t(13 * wraps + 9 * wraps * wraps) == 12);
    const ttm::smear_ttm2 smr;
    const system s = water_sites(2, 5, kinds_ttm2);
    ttm::electrostatics used;
    results(used, s, smr);
    EXPECT_THROW(used(wraps, s.charge.data(), s.polfac.data(), s.polar.data(), s.xyz.data(),
                      s.excluded, smr, nullptr),
                 std::bad_alloc);
    EXPECT_TRUE(same_bits(results(used, s, smr), plain_results(s, smr)));
}

// A long fixed-seed run of the calls a caller may make on one object, each compared
// with a fresh object's plain loops: site counts up and down and back, single sites
// moved anywhere (so that the unchanged leading rows end at every offset within a
// tile), polarizabilities, exclusions and smearing changed, the same call again, with
// and without gradient, and the tensor read in between.
TEST(Electrostatics, RandomCallSequenceGivesThePlainResults)
{
    const std::vector<model_case> models = model_cases();
    std::mt19937 gen(20261231);
    // Gives 0 to n - 1; n must not be zero. The numbers come straight from the generator, whose
    // sequence the standard fixes, so a failing step can be repeated.
    auto pick = [&gen](std::size_t n) { return std::size_t(gen() % n); };
    // Kept from step to step. Case 7 changes only the smearing and leaves the sites as they are,
    // so a system built for one model is also run with the smearing of another.
    std::size_t model = 0;
    system s = water_sites(6, 1, models[0].kinds);
    ttm::electrostatics used;
    for (int step = 0; step < 160; ++step) {
        const std::size_t n = s.natom();
        std::string what;
        // Nine outcomes: single coordinate moves take two of them, and 8 falls to the default,
        // which repeats the call on an unchanged system. Changes stay in s for the following steps
        // until a new cluster replaces it.
        switch (pick(9)) {
            case 0: // another cluster: 1 to 14 molecules, or a lone site
                if (pick(6) == 0) {
                    s = water_sites(1, unsigned(step), models[model].kinds);
                    // Keeps the first site only. The exclusions must go too, because they name
                    // sites that no longer exist.
                    s.charge.resize(1), s.polfac.resize(1), s.polar.resize(1), s.xyz.resize(3);
                    s.excluded.clear();
                    what = "one site";
                } else {
                    s = water_sites(1 + pick(14), unsigned(step), models[model].kinds);
                    what = "new cluster";
                }
                break;
            case 1:
            case 2: {
                const std::size_t i = pick(3 * n);
                s.xyz[i] += (pick(2) ? 1e-5 : -3e-4);
                what = "coordinate " + std::to_string(i) + " moved";
                break;
            }
            case 3:
                s.xyz[pick(2) ? 0 : 3 * n - 1] += 1e-6;
                what = "first or last coordinate moved";
                break;
            case 4: {
                const std::size_t i = pick(n);
                // Polarizability is switched off in one case of three. A site that had none gains
                // 0.125 otherwise, so sites both lose and gain the ability to carry a dipole.
                s.polar[i] = pick(3) == 0 ? 0.0 : s.polar[i] + 0.125;
                what = "polar of " + std::to_string(i);
                break;
            }
            case 5: {
                const std::size_t i = pick(n);
                s.polfac[i] *= 1.0625;
                what = "polfac of " + std::to_string(i);
                break;
            }
            case 6:
                // A lone site has no pair, and pick(n - 1) would then divide by zero.
                if (n > 1) {
                    // Makes i < j, as the set requires. For n = 4 and i = 1, j is 2 or 3; for the
                    // largest i, n - 2, pick(1) is 0 and j is the last site.
                    const std::size_t i = pick(n - 1), j = i + 1 + pick(n - 1 - i);
                    // Toggles the pair: erase returns 0 if it was not excluded, and then it is
                    // added.
                    if (!s.excluded.erase({i, j}))
                        s.excluded.insert({i, j});
                    what = "exclusion of " + std::to_string(i) + ", " + std::to_string(j);
                }
                break;
            case 7:
                model = pick(3);
                what = std::string("smearing ") + models[model].name;
                break;
            default: what = "same again";
        }
        const ttm::smear& smr = *models[model].smr;
        // The tensor belongs to the last call on the object, so its size is used.size() and not
        // that of s, which may have just changed. Before the first call there are no sites to ask
        // about.
        if (pick(4) == 0 && used.size() > 0)
            used.polarizability_tensor(used.size());
        if (pick(2))
            EXPECT_TRUE(same_bits(results(used, s, smr), plain_results(s, smr)))
                << "step " << step << ": " << what << ", gradient";
        else
            EXPECT_TRUE(same_bits(results(used, s, smr, false), plain_results(s, smr, false)))
                << "step " << step << ": " << what;
    }
}

// A lone site has no pairs, so coordinates that are not finite give a result; the
// next calls, of one site or more, are as a fresh object's.
TEST(Electrostatics, NonFiniteLoneSiteThenNormalCalls)
{
    const ttm::smear_ttm3 smr;
    const double q = 2, pf = 0.8, pol = 1.1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double bad[][3] = {{nan, 0, 0}, {inf, -inf, 0}, {0, 0, nan}};
    const system s = water_sites(3, 9, kinds_ttm3);
    // The first site of s alone, with finite coordinates, so the checks below can go from one site
    // to one site and then to twelve.
    system lone = s;
    lone.charge.resize(1), lone.polfac.resize(1), lone.polar.resize(1), lone.xyz.resize(3);
    lone.excluded.clear();
    for (const auto& xyz : bad) {
        ttm::electrostatics used;
        double grad[3];
        // An exact 0.0 also shows that no NaN got into the energy, since NaN equals nothing.
        EXPECT_EQ(used(1, &q, &pf, &pol, xyz, {}, smr, grad), 0.0);
        EXPECT_TRUE(same_bits(results(used, lone, smr), plain_results(lone, smr)));
        EXPECT_TRUE(same_bits(results(used, s, smr), plain_results(s, smr)));
        // The same bad site again, this time after a call with twelve sites, and followed by a
        // call without gradient.
        EXPECT_EQ(used(1, &q, &pf, &pol, xyz, {}, smr, grad), 0.0);
        EXPECT_TRUE(same_bits(results(used, s, smr, false), plain_results(s, smr, false)));
    }
}

} // namespace
