// Electrostatics of point sites with fixed charges and isotropic polarizabilities:
// charge-charge energy plus the energy of the induced dipoles, found by one direct
// (Cholesky) solve, and its gradient. All interactions are smeared; excluded pairs
// (sites of one molecule) interact only through their dipoles.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <typeinfo>
#include <utility>
#include <vector>

#include "WATERMODELS/smear.h"

namespace ttm {

class electrostatics {
public:
    // Pairs (i, j) of site indices, stored and looked up with i < j.
    typedef std::set<std::pair<std::size_t, std::size_t>> excluded_set_type;

    static const std::size_t dip_maxiter = 5000;
    static constexpr double dip_tolerance = 1e-15;

    electrostatics();
    ~electrostatics();
    electrostatics(const electrostatics&) = delete;
    electrostatics& operator=(const electrostatics&) = delete;

    // charge, polfac (smearing polarizabilities) and polar (polarizabilities) have
    // natom entries, xyz 3*natom. grad is null or receives 3*natom values (assigned).
    // Returns E_elec() + E_ind().
    double operator()(std::size_t natom, const double* charge, const double* polfac,
                      const double* polar, const double* xyz, const excluded_set_type& excluded,
                      const smear& smr, double* grad);

    std::size_t size() const { return m_size; }
    const double* dipoles() const { return m_memory.get(); }
    bool dipoles_converged() const { return m_converged; }
    const double& E_ind() const { return m_Eind; }
    const double& E_elec() const { return m_Eelec; }

    // Potential at each site: of the charges only after a call without gradient, of
    // charges and dipoles after a call with gradient.
    const double* phi() const { return m_memory.get() + 6 * m_size; }

    // 3x3 polarizability tensor of the whole system, element (a, b) at 3a + b, from
    // the factor that the last operator() call left. natom must be that call's.
    const double* polarizability_tensor(std::size_t natom);

    // Test hook: while on, every object runs the plain pair loops (each pair smeared
    // and summed as it comes, nothing kept from the last call) as the oracle of the
    // fast ones.
    static void plain_loops_for_testing(bool on);

private:
    void allocate(std::size_t n);
    std::size_t pair_loop(std::size_t natom, const double* charge, const double* polfac,
                          const double* polar, const double* xyz, const excluded_set_type& excluded,
                          const smear& smr);
    void pair_loop_plain(std::size_t natom, const double* charge, const double* polfac,
                         const double* xyz, const excluded_set_type& excluded, const smear& smr);
    void gradient(std::size_t natom, const double* charge, const double* polfac, const double* xyz,
                  const smear& smr, double* grad);
    void gradient_plain(std::size_t natom, const double* charge, const double* polfac,
                        const double* xyz, const excluded_set_type& excluded, const smear& smr,
                        double* grad);

    std::size_t m_size;
    // dipole, polar_sqrt, phi, Efq, Efd (diagonal of L), ddt
    std::unique_ptr<double[]> m_memory;
    bool m_converged;
    double m_Eind;
    double m_Eelec;
    double m_pt[9];

    // Smeared terms of each pair (i < j, in pair-loop order) from the last call, with
    // what they were computed from: smear01 with aCC (pairs not excluded) and smear2
    // with the pair's aDD. Left uninitialised when obtained: a call after a change of
    // their count or of the smearing (m_pair_smear null: none) computes them all.
    struct pair_terms {
        double Rsq, pol12, ts0, ts1, dd1, dd2;
        bool excluded;
    };
    std::unique_ptr<pair_terms[]> m_pairs;
    std::size_t m_npairs;
    const std::type_info* m_pair_smear; // smearing class and parameters they hold for
    double m_pair_a[3];                 // aCC, aDD_inter, aDD_intra

    // What the matrix of the factor left in the buffer was built from: position,
    // polfac and polar of each site, and the excluded pairs; m_factor_kept is false
    // when there is no such factor.
    std::vector<double> m_site_inputs;
    excluded_set_type m_factor_excluded;
    bool m_factor_kept;
};

} // namespace ttm
