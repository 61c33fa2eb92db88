// The evaluation procedure shared by the TTM flexible polarizable models. Each model
// supplies a table (constants, van der Waals form, smearing class, charge correction)
// and its object runs the steps below in order on its own scratch buffer.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <string>

#include "WATERMODELS/electrostatics.h"
#include "WATERMODELS/ps.h"
#include "WATERMODELS/qtip4pf.h"
#include "WATERMODELS/stop.h"
#include "WATERMODELS/ttm-model.h"

namespace h2o::ttm_model {

// A violated precondition stops the program in every build type, naming source unit,
// line and function before the condition, as a standard assertion failure does.
[[noreturn]] inline void stop_at(const call_site& at, const char* condition)
{
    const std::string where =
        std::string(at.file) + ":" + std::to_string(at.line) + ": " + at.function;
    kit::stop_on_violation(condition, where.c_str());
}

#define TTM_CALL_SITE \
    ::h2o::ttm_model::call_site { __FILE__, __LINE__, __PRETTY_FUNCTION__ }
#define TTM_REQUIRE(condition) \
    ((condition) ? static_cast<void>(0) : ::h2o::ttm_model::stop_at(TTM_CALL_SITE, #condition))

// Doubles per molecule in the scratch buffer: charge, polfac, polar (4 each), site
// positions (12), charge derivatives (27), site gradient (12).
inline constexpr std::size_t doubles_per_molecule = 63;

// x^n by repeated multiplication from the left.
inline double ipow(double x, int n)
{
    double p = x;
    for (int k = 1; k < n; ++k)
        p = p * x;
    return p;
}

// One call of a model on nw molecules: the blocks of the scratch buffer for this nw,
// the inputs, and the energy terms accumulated so far.
template <class Table>
class evaluation {
public:
    evaluation(std::size_t nw, double* memory, const double* crd, double* grad)
        : m_nw(nw),
          m_crd(crd),
          m_grad(grad),
          charge(memory),
          polfac(charge + 4 * nw),
          polar(polfac + 4 * nw),
          xyz(polar + 4 * nw),
          grdq(xyz + 12 * nw),
          dE(grdq + 27 * nw)
    {
    }

    // Polarizabilities and site positions; M sits on a fixed combination of O, H1, H2.
    void place_sites()
    {
        for (std::size_t n = 0; n < m_nw; ++n) {
            const std::size_t s = 4 * n;
            polfac[s] = Table::polfacO;
            polfac[s + 1] = Table::polfacH;
            polfac[s + 2] = Table::polfacH;
            polfac[s + 3] = Table::polfacM;
            polar[s] = Table::polarO;
            polar[s + 1] = Table::polarH;
            polar[s + 2] = Table::polarH;
            polar[s + 3] = Table::polarM;
            const double* w = m_crd + 9 * n;
            double* site = xyz + 12 * n;
            for (int k = 0; k < 9; ++k)
                site[k] = w[k];
            for (int k = 0; k < 3; ++k)
                site[9 + k] = Table::gamma1 * w[k] + Table::gamma2 * (w[3 + k] + w[6 + k]);
        }
    }

    // Intramolecular energies (and gradients, which are assigned here first) and the
    // site charges from the dipole surface, redistributed onto H1, H2 and M.
    double monomers()
    {
        const double tmp = Table::gamma2 / Table::gamma1;
        double Eint = 0.0;
        for (std::size_t n = 0; n < m_nw; ++n) {
            const double* rr = m_crd + 9 * n;
            Eint += ps::pot_nasa(rr, m_grad ? m_grad + 9 * n : nullptr);

            double q3[3], dq3[27];
            ps::dms_nasa(Table::dms_param1, Table::dms_param2, Table::dms_param3, rr, q3,
                         m_grad ? dq3 : nullptr, Table::ttm3);
            double* q = charge + 4 * n;
            q[0] = 0.0;
            q[1] = q3[1] + tmp * (q3[1] + q3[2]);
            q[2] = q3[2] + tmp * (q3[1] + q3[2]);
            q[3] = q3[0] / Table::gamma1;

            if (!m_grad)
                continue;
            double* g = grdq + 27 * n;
            for (int A = 0; A < 3; ++A)
                for (int k = 0; k < 3; ++k) {
                    const double dH1 = dq3[9 * A + k];
                    const double dH2 = dq3[9 * A + 3 + k];
                    const double dO = dq3[9 * A + 6 + k];
                    g[9 * A + k] = dH1 + tmp * (dH1 + dH2);
                    g[9 * A + 3 + k] = dH2 + tmp * (dH1 + dH2);
                    // equals dO/gamma1 because gamma1 + 2 gamma2 = 1
                    g[9 * A + 6 + k] = dO - (2.0 * tmp) * (dH1 + dH2);
                }
        }
        for (std::size_t s = 0; s < 4 * m_nw; ++s)
            charge[s] *= ttm::CHARGECON;
        if (m_grad)
            for (std::size_t s = 0; s < 27 * m_nw; ++s)
                grdq[s] *= ttm::CHARGECON;
        return Eint;
    }

    // Oxygen-oxygen term over every pair i < j; g = -(1/r) dE/dr.
    double van_der_waals()
    {
        double Evdw = 0.0;
        for (std::size_t i = 0; i < m_nw; ++i)
            for (std::size_t j = i + 1; j < m_nw; ++j) {
                const double* Oi = m_crd + 9 * i;
                const double* Oj = m_crd + 9 * j;
                const double Rij[3] = {Oi[0] - Oj[0], Oi[1] - Oj[1], Oi[2] - Oj[2]};
                const double dRijsq = (Rij[0] * Rij[0] + Rij[1] * Rij[1]) + Rij[2] * Rij[2];
                const double dRij = std::sqrt(dRijsq);
                Evdw += Table::vdw_energy(dRijsq, dRij);
                if (!m_grad)
                    continue;
                const double g = Table::vdw_g(dRijsq, dRij);
                for (int k = 0; k < 3; ++k) {
                    m_grad[9 * i + k] -= g * Rij[k];
                    m_grad[9 * j + k] += g * Rij[k];
                }
            }
        return Evdw;
    }

    double electrostatics(ttm::electrostatics& solver,
                          const ttm::electrostatics::excluded_set_type& excluded)
    {
        const typename Table::smear_type smr;
        return solver(4 * m_nw, charge, polfac, polar, xyz, excluded, smr, m_grad ? dE : nullptr);
    }

    // Gradient mode only, after the solve: the site gradient at fixed charges folded
    // onto the atoms, then the part that comes from the charges' geometry dependence.
    void fold_site_gradient(const ttm::electrostatics& solver)
    {
        for (std::size_t n = 0; n < m_nw; ++n) {
            double* g = m_grad + 9 * n;
            const double* d = dE + 12 * n;
            for (int k = 0; k < 9; ++k)
                g[k] += d[k];
            for (int k = 0; k < 3; ++k) {
                g[k] += Table::gamma1 * d[9 + k];
                g[3 + k] += Table::gamma2 * d[9 + k];
                g[6 + k] += Table::gamma2 * d[9 + k];
            }
        }
        const double* phi = solver.phi();
        // grdq counts atoms H1, H2, O; the gradient counts O, H1, H2.
        const int atom_in_crd[3] = {1, 2, 0};
        for (std::size_t n = 0; n < m_nw; ++n) {
            const double* p = phi + 4 * n;
            const double* gq = grdq + 27 * n;
            for (int A = 0; A < 3; ++A)
                for (int k = 0; k < 3; ++k)
                    m_grad[9 * n + 3 * atom_in_crd[A] + k] +=
                        (gq[9 * A + k] * p[1] + gq[9 * A + 3 + k] * p[2]) +
                        gq[9 * A + 6 + k] * p[3];
        }
    }

private:
    std::size_t m_nw;
    const double* m_crd;
    double* m_grad;
    double* charge;
    double* polfac;
    double* polar;
    double* xyz;
    double* grdq;
    double* dE;
};

// Replaces the buffer when nw is at least the capacity (the buffer never shrinks) and
// refills the exclusion set with the six intramolecular site pairs per molecule.
// On a failed allocation the object is left with no buffer and a capacity of 0.
template <class Table>
void model<Table>::allocate(std::size_t nw)
{
    if (nw == 0 || nw < m_nw)
        return;
    m_memory.reset();
    m_nw = 0;
    // 63 nw must not wrap around before it reaches the allocator.
    if (nw > std::numeric_limits<std::size_t>::max() / (doubles_per_molecule * sizeof(double)))
        throw std::bad_array_new_length();
    m_memory.reset(new double[doubles_per_molecule * nw]);
    m_excluded.clear();
    for (std::size_t n = 0; n < nw; ++n) {
        const std::size_t O = 4 * n, H1 = O + 1, H2 = O + 2, M = O + 3;
        m_excluded.insert({O, H1});
        m_excluded.insert({O, H2});
        m_excluded.insert({O, M});
        m_excluded.insert({H1, H2});
        m_excluded.insert({H1, M});
        m_excluded.insert({H2, M});
    }
    m_nw = nw;
}

// The procedure that all three models share, in its order.
template <class Table>
double model<Table>::evaluate(std::size_t nw, const double* crd, double* grad, const call_site& at)
{
    allocate(nw);
    evaluation<Table> run(nw, m_memory.get(), crd, grad);
    run.place_sites();
    const double Eint = run.monomers();
    const double Evdw = run.van_der_waals();
    const double Eelec = run.electrostatics(m_electrostatics, m_excluded);
    if (grad) {
        if (Table::check_convergence && !m_electrostatics.dipoles_converged())
            stop_at(at, "m_electrostatics.dipoles_converged()");
        run.fold_site_gradient(m_electrostatics);
    }
    return (Eint + Evdw) + Eelec;
}

} // namespace h2o::ttm_model
