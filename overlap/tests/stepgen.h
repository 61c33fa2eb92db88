// Fixture generator: writes a consistent pair of step files for the state overlap
// calculator (MO coefficients orthonormal in the AO overlap of their geometry, normalised
// CI vectors over distinct determinants, CSF expansions mirroring them, the AO overlap of
// both geometries), for sizes given by the caller.
#pragma once

#include <cstdint>
#include <string>

namespace zorvane::stepgen {

// splitmix64: the same numbers on every platform (the generator's, and the tests').
struct rng {
  std::uint64_t x;
  std::uint64_t next() {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double symmetric() { return 2.0 * uniform() - 1.0; }                        // [-1, 1)
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

struct settings {
  int nbf = 12;
  int nmo = 12;  // at most nbf
  int nlo = 3;   // orbitals 1 to nlo - 1 are core orbitals
  int nhi = 10;
  int nela = 3;  // active alpha electrons
  int nelb = 3;  // active beta electrons
  int nstate = 3;
  int ndet = 20;  // determinants per state and step
  std::uint64_t seed = 1;
  double displacement = 0.05;  // bohr, of every atom between the steps
  double noise = 0.02;         // change of the CI coefficients between the steps
  int tiny = 2;         // determinants per state with coefficients near 1e-4 (screened pairs)
  int flipstate = 0;    // step-2 state whose whole CI and CSF vector is negated (0: none)
  int repairstate = 0;  // step-2 state with part of its determinants negated (0: none)
  double repairweight = 0.25;  // weight of the negated determinants of that state
  bool identical = false;      // step 2 repeats step 1, geometry included
  // Every determinant of every state its own alpha string (as selected or truncated
  // expansions give), instead of all states drawing on one set of determinants.
  bool distinct = false;
};

// Writes orb_kzp1.temp, orb_kzp2.temp, ci_kzp1.temp, ci_kzp2.temp, csf_kzp1.temp,
// csf_kzp2.temp and over_kzp.temp into dir (which must exist). Throws on settings that
// cannot be met (more determinants than the active space holds, nmo above nbf, ...).
void write_step_files(const std::string& dir, const settings& s);

// Sets one field of s from "name=value"; false for an unknown name.
bool setfield(settings& s, const std::string& assignment);

}  // namespace zorvane::stepgen
