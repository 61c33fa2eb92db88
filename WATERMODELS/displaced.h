// Energies of a model at the geometries displaced one coordinate at a time, for central
// finite differences. Every displaced energy is independent of the others, so they are
// shared out among a team of threads, each with its own model object and its own copy
// of the coordinates; each energy is the one a single object would give.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "WATERMODELS/workers.h"

namespace kit {

// For every coordinate i of 9 nw: fp[i] and fm[i] are the energies with crd[i] moved
// to crd[i] + eps and crd[i] - eps.
template <typename POT_TYPE>
void displaced_energies(std::size_t nw, const double* crd, double eps, double* fp, double* fm)
{
    // A task is one atom: its displacements follow one another on one object, which
    // may keep what does not depend on that atom from one call to the next.
    // A member that fails (storage) makes the others stop taking atoms.
    const std::size_t n = 9 * nw, natoms = 3 * nw;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const unsigned want = natoms < workers::limit() ? unsigned(natoms) : workers::limit();
    workers::team(want, [&](unsigned, unsigned) {
        try {
            POT_TYPE pot;
            std::vector<double> x(crd, crd + n);
            for (std::size_t atom; !failed && (atom = next.fetch_add(1)) < natoms;)
                for (std::size_t i = 3 * atom; i < 3 * atom + 3; ++i) {
                    const double orig = x[i];
                    x[i] = orig + eps;
                    fp[i] = pot(nw, x.data());
                    x[i] = orig - eps;
                    fm[i] = pot(nw, x.data());
                    x[i] = orig;
                }
        } catch (...) {
            failed = true;
            throw;
        }
    });
}

} // namespace kit
