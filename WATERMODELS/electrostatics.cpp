#include "WATERMODELS/electrostatics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <typeinfo>

#include "WATERMODELS/cholesky.h"
#include "WATERMODELS/stop.h"
#include "WATERMODELS/workers.h"

namespace ttm {

namespace {

// The lookup does not reorder the pair, so callers must pass i < j.
inline bool ij_bonded(std::size_t i, std::size_t j,
                      const electrostatics::excluded_set_type& excluded)
{
    return excluded.find(std::make_pair(i, j)) != excluded.end();
}

// The arrays of the work buffer of n sites, in their order.
struct buffer_arrays {
    double *dipole, *polar_sqrt, *phi, *Efq, *Efd, *ddt;
};

inline buffer_arrays arrays_of(double* memory, std::size_t n)
{
    return {memory,         memory + 3 * n,  memory + 6 * n,
            memory + 7 * n, memory + 10 * n, memory + 13 * n};
}

struct separation {
    double R[3];
    double Rsq;
};

// R points from site j to site i, which fixes the signs of the fields, potentials and gradients
// below.
inline separation separation_of(const double* xyz, std::size_t i, std::size_t j)
{
    separation s;
    s.Rsq = 0.0;
    for (int k = 0; k < 3; ++k) {
        s.R[k] = xyz[3 * i + k] - xyz[3 * j + k];
        s.Rsq += s.R[k] * s.R[k];
    }
    return s;
}

inline bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Index of the pair (i, j), i < j, among the pairs in the order of the pair loop.
inline std::size_t pair_index(std::size_t natom, std::size_t i, std::size_t j)
{
    return i * natom - i * (i + 1) / 2 + (j - i - 1);
}

// Test hook: the plain pair loops instead of the fast ones.
std::atomic<bool> plain_loops{false};

// Below this many sites the pair loop is not worth a team.
constexpr std::size_t team_min_sites = 256;

inline double dot3(const double* u, const double* v)
{
    double s = 0.0;
    for (int k = 0; k < 3; ++k)
        s += u[k] * v[k];
    return s;
}

// d E / d R of the interaction of dipoles di and dj at separation s (G3).
inline void dipole_dipole_term(const separation& s, const double* di, const double* dj,
                               double pol12, double aDD, const smear& smr, double* derij)
{
    const double diR = dot3(s.R, di);
    const double djR = dot3(s.R, dj);
    const double didj = dot3(di, dj);
    double ts1, ts2, ts3;
    smr.smear3(s.Rsq, pol12, aDD, ts1, ts2, ts3);
    for (int k = 0; k < 3; ++k)
        derij[k] = (didj * s.R[k] + di[k] * djR + dj[k] * diR) * (-3.0 * ts2) +
                   s.R[k] * (15.0 * ts3 * diR * djR);
}

} // namespace

electrostatics::electrostatics()
    : m_size(0),
      m_converged(false),
      m_Eind(0.0),
      m_Eelec(0.0),
      m_pt{},
      m_npairs(0),
      m_pair_smear(nullptr),
      m_pair_a{},
      m_factor_kept(false)
{
}

electrostatics::~electrostatics() = default;

void electrostatics::allocate(std::size_t n)
{
    if (n == m_size)
        return;
    m_factor_kept = false;
    if (m_size != 0) {
        m_memory.reset();
        m_size = 0;
    }
    if (n > 0) {
        // dipole, polar_sqrt, Efq, Efd: 3n each; phi: n; ddt: (3n)^2. A count whose
        // size would wrap around is refused like any other that memory cannot hold.
        const std::size_t cap = std::numeric_limits<std::size_t>::max() / sizeof(double);
        if (n > cap / 13 || 9 * n > (cap - 13 * n) / n)
            throw std::bad_alloc();
        m_memory.reset(new double[13 * n + 9 * n * n]);
        m_size = n;
    }
}

double electrostatics::operator()(std::size_t natom, const double* charge, const double* polfac,
                                  const double* polar, const double* xyz,
                                  const excluded_set_type& excluded, const smear& smr, double* grad)
{
    allocate(natom);

    const std::size_t N = 3 * natom;
    const buffer_arrays b = arrays_of(m_memory.get(), natom);
    double *dipole = b.dipole, *polar_sqrt = b.polar_sqrt, *phi = b.phi, *Efq = b.Efq;
    double *Efd = b.Efd, *ddt = b.ddt;

    if (natom > 0) {
        std::fill(phi, phi + natom, 0.0);
        std::fill(Efq, Efq + N, 0.0);
    }

    for (std::size_t i = 0; i < natom; ++i) {
        const double sqrtalpha = std::sqrt(polar[i]);
        for (int k = 0; k < 3; ++k)
            polar_sqrt[3 * i + k] = sqrtalpha;
    }

    std::size_t kept = 0;
    if (plain_loops.load(std::memory_order_relaxed)) {
        m_pair_smear = nullptr;
        m_factor_kept = false;
        pair_loop_plain(natom, charge, polfac, xyz, excluded, smr);
    } else {
        kept = pair_loop(natom, charge, polfac, polar, xyz, excluded, smr);
    }

    // A = L L^T in place (L below the diagonal, its diagonal in Efd), then the
    // scaled system L L^T x = D Efq; the dipoles are D x.
    cholesky::factor(N, ddt, Efd, "ttm::electrostatics::operator()", kept);
    m_factor_kept = natom > 0;
    for (std::size_t i = 0; i < N; ++i)
        dipole[i] = polar_sqrt[i] * Efq[i];
    cholesky::solve(N, ddt, Efd, dipole);

    for (std::size_t r = 0; r < N; ++r)
        dipole[r] = dipole[r] * polar_sqrt[r];

    m_converged = true;

    double Eelec = 0.0;
    for (std::size_t i = 0; i < natom; ++i)
        Eelec += phi[i] * charge[i];
    Eelec = 0.5 * Eelec;

    double Eind = 0.0;
    for (std::size_t r = 0; r < N; ++r)
        Eind += dipole[r] * Efq[r];
    Eind = -0.5 * Eind;

    m_Eelec = Eelec;
    m_Eind = Eind;

    if (grad && natom > 0) {
        // G1: charge-charge.
        for (std::size_t i = 0; i < natom; ++i)
            for (int k = 0; k < 3; ++k)
                grad[3 * i + k] = -charge[i] * Efq[3 * i + k];

        if (plain_loops.load(std::memory_order_relaxed))
            gradient_plain(natom, charge, polfac, xyz, excluded, smr, grad);
        else
            gradient(natom, charge, polfac, xyz, smr, grad);
    }

    return Eelec + Eind;
}

// The smeared terms of every pair and the scaled dipole field tensor above the block
// diagonal, row block by row block in a team (each writes only its own rows), then
// the charge potential and field from those terms in pair order. Returns the number
// of leading rows of the factor that the matrix leaves as they are.
std::size_t electrostatics::pair_loop(std::size_t natom, const double* charge, const double* polfac,
                                      const double* polar, const double* xyz,
                                      const excluded_set_type& excluded, const smear& smr)
{
    const std::size_t N = 3 * natom;
    const buffer_arrays b = arrays_of(m_memory.get(), natom);
    const double* polar_sqrt = b.polar_sqrt;
    double *phi = b.phi, *Efq = b.Efq, *Efd = b.Efd, *ddt = b.ddt;
    auto at = [ddt, N](std::size_t r, std::size_t c) -> double& { return ddt[r * N + c]; };
    const std::size_t npairs = natom * (natom - (natom > 0)) / 2;
    const double aCC = smr.aCC(), aDD_inter = smr.aDD_inter(), aDD_intra = smr.aDD_intra();
    const bool fresh = m_npairs != npairs || m_pair_smear != &typeid(smr) ||
                       !same_bits(m_pair_a[0], aCC) || !same_bits(m_pair_a[1], aDD_inter) ||
                       !same_bits(m_pair_a[2], aDD_intra);
    if (fresh) {
        m_pair_smear = nullptr;
        if (m_npairs != npairs) {
            m_pairs.reset();
            m_npairs = 0;
            m_pairs.reset(new pair_terms[npairs]);
            m_npairs = npairs;
        }
        m_factor_kept = false;
    }

    // The first rows and columns of A depend on the first sites alone: while those are
    // as in the last call, so are the first rows of its factor, which stay in ddt.
    std::size_t unchanged_sites = 0;
    if (m_factor_kept && m_site_inputs.size() == 5 * natom && excluded == m_factor_excluded) {
        for (; unchanged_sites < natom; ++unchanged_sites) {
            const double* old = m_site_inputs.data() + 5 * unchanged_sites;
            const double* p = xyz + 3 * unchanged_sites;
            if (!same_bits(old[0], p[0]) || !same_bits(old[1], p[1]) || !same_bits(old[2], p[2]) ||
                !same_bits(old[3], polfac[unchanged_sites]) ||
                !same_bits(old[4], polar[unchanged_sites]))
                break;
        }
    }
    m_factor_kept = false;
    m_site_inputs.resize(5 * natom);
    for (std::size_t i = 0; i < natom; ++i) {
        double* in = m_site_inputs.data() + 5 * i;
        in[0] = xyz[3 * i];
        in[1] = xyz[3 * i + 1];
        in[2] = xyz[3 * i + 2];
        in[3] = polfac[i];
        in[4] = polar[i];
    }
    if (excluded != m_factor_excluded)
        m_factor_excluded = excluded;
    const std::size_t kept = cholesky::kept_rows(3 * unchanged_sites);
    std::fill(Efd + kept, Efd + N, 0.0);

    // Only the diagonal and the part above it are read as A: the factor writes every
    // element below the diagonal before it reads it. Rows before `kept` keep their
    // factor and get A only from column `kept` on; pairs of two unchanged sites keep
    // their terms.
    auto row_block = [&](std::size_t i) {
        for (std::size_t r = 3 * i; r < 3 * i + 3; ++r) {
            const std::size_t from = std::max(r, kept);
            if (from < 3 * i + 3)
                std::fill(ddt + r * N + from, ddt + r * N + 3 * i + 3, 0.0);
            if (r >= kept)
                at(r, r) = 1.0;
        }
        pair_terms* t = m_pairs.get() + pair_index(natom, i, i + 1);
        for (std::size_t j = i + 1; j < natom; ++j, ++t) {
            const bool unchanged_pair = j < unchanged_sites;
            if (unchanged_pair && 3 * j + 2 < kept)
                continue;
            const separation s = separation_of(xyz, i, j);
            if (!unchanged_pair) {
                const double pol12 = polfac[i] * polfac[j];
                const bool bonded = ij_bonded(i, j, excluded);
                // The smearing depends on these alone: a pair that has not moved since
                // the last call keeps its terms.
                if (fresh || !same_bits(t->Rsq, s.Rsq) || !same_bits(t->pol12, pol12) ||
                    t->excluded != bonded) {
                    if (!bonded)
                        smr.smear01(s.Rsq, pol12, aCC, t->ts0, t->ts1);
                    smr.smear2(s.Rsq, pol12, bonded ? aDD_intra : aDD_inter, t->dd1, t->dd2);
                    t->Rsq = s.Rsq;
                    t->pol12 = pol12;
                    t->excluded = bonded;
                }
            }
            const double scale = -(polar_sqrt[3 * i] * polar_sqrt[3 * j]);
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) {
                    double dd3 = 3.0 * t->dd2 * s.R[a] * s.R[b];
                    if (a == b)
                        dd3 -= t->dd1;
                    if (3 * j + b >= kept)
                        at(3 * i + a, 3 * j + b) = dd3 * scale;
                }
        }
    };
    kit::workers::for_each_task(natom, natom < team_min_sites ? 1 : kit::workers::limit(),
                                row_block);
    // Only now do all terms hold for this smearing: a call that fails before (out of
    // memory) leaves the next one to compute them all.
    if (fresh) {
        m_pair_smear = &typeid(smr);
        m_pair_a[0] = aCC;
        m_pair_a[1] = aDD_inter;
        m_pair_a[2] = aDD_intra;
    }

    for (std::size_t i = 0; i + 1 < natom; ++i) {
        const pair_terms* t = m_pairs.get() + pair_index(natom, i, i + 1);
        for (std::size_t j = i + 1; j < natom; ++j, ++t) {
            if (t->excluded)
                continue;
            const separation s = separation_of(xyz, i, j);
            phi[i] += charge[j] * t->ts0;
            phi[j] += charge[i] * t->ts0;
            for (int k = 0; k < 3; ++k) {
                Efq[3 * i + k] += charge[j] * t->ts1 * s.R[k];
                Efq[3 * j + k] -= charge[i] * t->ts1 * s.R[k];
            }
        }
    }

    return kept;
}

// The plain pair loop, the oracle of pair_loop: every pair smeared and summed as it
// comes; no terms are kept.
void electrostatics::pair_loop_plain(std::size_t natom, const double* charge, const double* polfac,
                                     const double* xyz, const excluded_set_type& excluded,
                                     const smear& smr)
{
    const std::size_t N = 3 * natom;
    const buffer_arrays b = arrays_of(m_memory.get(), natom);
    const double* polar_sqrt = b.polar_sqrt;
    double *phi = b.phi, *Efq = b.Efq, *Efd = b.Efd, *ddt = b.ddt;
    auto at = [ddt, N](std::size_t r, std::size_t c) -> double& { return ddt[r * N + c]; };
    std::fill(Efd, Efd + N, 0.0);
    std::fill(ddt, ddt + N * N, 0.0);
    for (std::size_t i = 0; i + 1 < natom; ++i) {
        for (std::size_t j = i + 1; j < natom; ++j) {
            const separation s = separation_of(xyz, i, j);
            const double pol12 = polfac[i] * polfac[j];
            double aDD;
            if (!ij_bonded(i, j, excluded)) {
                double ts0, ts1;
                smr.smear01(s.Rsq, pol12, smr.aCC(), ts0, ts1);
                phi[i] += charge[j] * ts0;
                phi[j] += charge[i] * ts0;
                for (int k = 0; k < 3; ++k) {
                    Efq[3 * i + k] += charge[j] * ts1 * s.R[k];
                    Efq[3 * j + k] -= charge[i] * ts1 * s.R[k];
                }
                aDD = smr.aDD_inter();
            } else {
                aDD = smr.aDD_intra();
            }
            double ts1, ts2;
            smr.smear2(s.Rsq, pol12, aDD, ts1, ts2);
            const double scale = -(polar_sqrt[3 * i] * polar_sqrt[3 * j]);
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) {
                    double dd3 = 3.0 * ts2 * s.R[a] * s.R[b];
                    if (a == b)
                        dd3 -= ts1;
                    at(3 * i + a, 3 * j + b) = dd3 * scale;
                }
        }
    }
    for (std::size_t r = 0; r < N; ++r)
        at(r, r) = 1.0;
}

// Charge-dipole and dipole-dipole terms of the gradient (after the charge-charge
// ones), with the dipole potentials added to phi.
void electrostatics::gradient(std::size_t natom, const double* charge, const double* polfac,
                              const double* xyz, const smear& smr, double* grad)
{
    const buffer_arrays b = arrays_of(m_memory.get(), natom);
    const double* dipole = b.dipole;
    double* phi = b.phi;
    const std::size_t npairs = natom * (natom - (natom > 0)) / 2;
    const double aCD = smr.aCD(), aDD_inter = smr.aDD_inter(), aDD_intra = smr.aDD_intra();
    // G2: dipole i in the field of charge j, over ordered pairs; phi gains the dipole
    // potentials. G3: dipole-dipole, every pair. The terms of each pair are computed
    // first, row by row in a team; then each site sums its own terms in the order in
    // which the pair loops would add them.
    std::vector<double> g2(4 * natom * natom); // derij x, y, z and the phi term
    std::vector<double> g3(3 * npairs);
    auto gradient_terms = [&](std::size_t i) {
        const double* di = dipole + 3 * i;
        double* t2 = g2.data() + 4 * natom * i;
        for (std::size_t j = 0; j < natom; ++j, t2 += 4) {
            if (j == i || m_pairs[pair_index(natom, std::min(i, j), std::max(i, j))].excluded)
                continue;
            const separation s = separation_of(xyz, i, j);
            const double pol12 = polfac[i] * polfac[j];
            const double diR = dot3(s.R, di);
            double ts1, ts2;
            smr.smear2(s.Rsq, pol12, aCD, ts1, ts2);
            for (int k = 0; k < 3; ++k)
                t2[k] = (s.R[k] * (3.0 * ts2 * diR) - di[k] * ts1) * charge[j];
            t2[3] = diR * ts1;
        }
        double* t3 = g3.data() + 3 * pair_index(natom, i, i + 1);
        for (std::size_t j = i + 1; j < natom; ++j, t3 += 3) {
            const double aDD = m_pairs[pair_index(natom, i, j)].excluded ? aDD_intra : aDD_inter;
            dipole_dipole_term(separation_of(xyz, i, j), di, dipole + 3 * j, polfac[i] * polfac[j],
                               aDD, smr, t3);
        }
    };
    const unsigned team = natom < team_min_sites ? 1 : kit::workers::limit();
    kit::workers::for_each_task(natom, team, gradient_terms);

    // Site x gets, in loop order: as charge site of the rows i < x, from its own
    // row, as charge site of the rows i > x; then the dipole-dipole terms of the
    // pairs (i, x), i < x, and of its own pairs (x, j).
    auto gather = [&](std::size_t x) {
        double* gx = grad + 3 * x;
        for (std::size_t i = 0; i < natom; ++i) {
            if (i == x) {
                const double* t2 = g2.data() + 4 * natom * x;
                for (std::size_t j = 0; j < natom; ++j, t2 += 4)
                    if (j != x &&
                        !m_pairs[pair_index(natom, std::min(x, j), std::max(x, j))].excluded)
                        for (int k = 0; k < 3; ++k)
                            gx[k] += t2[k];
            } else if (!m_pairs[pair_index(natom, std::min(i, x), std::max(i, x))].excluded) {
                const double* t2 = g2.data() + 4 * (natom * i + x);
                for (int k = 0; k < 3; ++k)
                    gx[k] -= t2[k];
                phi[x] -= t2[3];
            }
        }
        for (std::size_t i = 0; i < x; ++i) {
            const double* t3 = g3.data() + 3 * pair_index(natom, i, x);
            for (int k = 0; k < 3; ++k)
                gx[k] -= t3[k];
        }
        const double* t3 = g3.data() + 3 * pair_index(natom, x, x + 1);
        for (std::size_t j = x + 1; j < natom; ++j, t3 += 3)
            for (int k = 0; k < 3; ++k)
                gx[k] += t3[k];
    };
    kit::workers::for_each_task(natom, team, gather);
}

// The plain gradient loops, the oracle of gradient.
void electrostatics::gradient_plain(std::size_t natom, const double* charge, const double* polfac,
                                    const double* xyz, const excluded_set_type& excluded,
                                    const smear& smr, double* grad)
{
    const buffer_arrays b = arrays_of(m_memory.get(), natom);
    const double* dipole = b.dipole;
    double* phi = b.phi;
    // G2: dipole i in the field of charge j; phi gains the dipole potentials.
    for (std::size_t i = 0; i < natom; ++i) {
        const double* di = dipole + 3 * i;
        for (std::size_t j = 0; j < natom; ++j) {
            if (j == i || ij_bonded(std::min(i, j), std::max(i, j), excluded))
                continue;
            const separation s = separation_of(xyz, i, j);
            const double pol12 = polfac[i] * polfac[j];
            const double diR = dot3(s.R, di);
            double ts1, ts2;
            smr.smear2(s.Rsq, pol12, smr.aCD(), ts1, ts2);
            for (int k = 0; k < 3; ++k) {
                const double derij = (s.R[k] * (3.0 * ts2 * diR) - di[k] * ts1) * charge[j];
                grad[3 * i + k] += derij;
                grad[3 * j + k] -= derij;
            }
            phi[j] -= diR * ts1;
        }
    }

    // G3: dipole-dipole, every pair.
    for (std::size_t i = 0; i + 1 < natom; ++i) {
        const double* di = dipole + 3 * i;
        for (std::size_t j = i + 1; j < natom; ++j) {
            const double aDD = ij_bonded(i, j, excluded) ? smr.aDD_intra() : smr.aDD_inter();
            double derij[3];
            dipole_dipole_term(separation_of(xyz, i, j), di, dipole + 3 * j, polfac[i] * polfac[j],
                               aDD, smr, derij);
            for (int k = 0; k < 3; ++k) {
                grad[3 * i + k] += derij[k];
                grad[3 * j + k] -= derij[k];
            }
        }
    }
}

void electrostatics::plain_loops_for_testing(bool on) { plain_loops = on; }

const double* electrostatics::polarizability_tensor(std::size_t natom)
{
    KIT_REQUIRE(natom == m_size, "ttm::electrostatics::polarizability_tensor");

    const std::size_t N = 3 * natom;
    const buffer_arrays b = arrays_of(m_memory.get(), natom);
    const double *polar_sqrt = b.polar_sqrt, *Efd = b.Efd;
    double* ddt = b.ddt;
    cholesky::invert_factor(N, ddt, Efd);
    m_factor_kept = false;

    std::fill(m_pt, m_pt + 9, 0.0);

    // Blocks of D A^-1 D, with A^-1 = L^-T L^-1.
    for (std::size_t i = 0; i < natom; ++i)
        for (std::size_t j = 0; j < natom; ++j)
            for (std::size_t a = 0; a < 3; ++a)
                for (std::size_t b = 0; b < 3; ++b) {
                    const std::size_t ia = 3 * i + a;
                    const std::size_t jb = 3 * j + b;
                    const double sum = cholesky::inverse_element(N, ddt, ia, jb);
                    m_pt[3 * a + b] += sum * polar_sqrt[ia] * polar_sqrt[jb];
                }

    return m_pt;
}

} // namespace ttm
