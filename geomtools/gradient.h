// Gradient assembler (brinmoke): central-difference gradients of every state from the
// energies at the displaced geometries, in the displacement generator's frame order.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "geomtools/displace.h"
#include "textio/textio.h"

namespace geomtools {

struct gradients {
  std::int32_t ncoord = 0;
  std::int32_t nstates = 0;
  std::int32_t natoms = 0;  // ncoord / 3, a remainder ignored
  // Energies of the coordinate in hand; a null value keeps the previous coordinate's.
  std::vector<double> eminus, eplus;
  // dE/dcoordinate per ångström (not the force, despite the names); atom a, state s
  // at a * nstates + s.
  std::vector<double> forcex, forcey, forcez;
};

inline constexpr std::string_view energyfile = "force_en.temp";
inline constexpr int energyunit = 11;
inline constexpr double bohr2ang = 1.889725989;  // bohr per ångström

// The difference first, then the division by the step, then by 2.0.
inline double centraldifference(double eminus, double eplus) {
  return ((eplus - eminus) / step) / 2.0;
}

void readstatecounts(gradients& g);
void assemblegradients(gradients& g);
void writegradienttables(const gradients& g, int unit = textio::stdoutunit);

}  // namespace geomtools
