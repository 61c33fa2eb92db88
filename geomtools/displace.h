// Displacement generator (skelvard): one XYZ geometry in, and for every atom six
// copies of it with that atom moved by `step` along -x, +x, -y, +y, -z, +z.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "textio/textio.h"

namespace geomtools {

struct displacement {
  std::int32_t natoms = 0;
  std::vector<std::string> atsym;  // 2 characters each
  std::vector<double> coordx, coordy, coordz;
};

// Displacement step, in the unit of the coordinates (ångström).
inline constexpr double step = 0.01;

// One row per frame of an atom, in frame order.
struct displacementrow {
  std::string_view label;  // 8 characters
  int axis;                // 0 x, 1 y, 2 z
  bool plus;
};
inline constexpr std::array<displacementrow, 6> displacements{{
    {"X - Step", 0, false},
    {"X + Step", 0, true},
    {"Y - Step", 1, false},
    {"Y + Step", 1, true},
    {"Z - Step", 2, false},
    {"Z + Step", 2, true},
}};

// The displaced coordinate; the plus side is written step + coordinate.
inline double displaced(double coord, bool plus) { return plus ? (step + coord) : (coord - step); }

void readgeometry(displacement& g, int unit = textio::stdinunit);
void writedisplacedframes(const displacement& g, int unit = textio::stdoutunit);

}  // namespace geomtools
