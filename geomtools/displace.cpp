/*
 * Reads one geometry and writes a whole frame for every pairing of an atom with a row of
 * displacements, so 5 atoms give 30 frames. Atoms form the outer loop and rows the inner one, an
 * order assemblegradients relies on when it pairs minus and plus energies.
 */
#include "geomtools/displace.h"

#include "geomtools/records.h"

namespace geomtools {

void readgeometry(displacement& g, int unit) {
  textio::readfree(unit, {g.natoms});
  textio::droprecord(unit);  // comment line
  // The arrays grow atom by atom, so a count larger than the input cannot claim memory.
  for (std::size_t a = 0; a < countof(g.natoms); ++a) {
    extend(g.atsym, 1, std::string(2, ' '), unit);
    extend(g.coordx, 1, 0.0, unit);
    extend(g.coordy, 1, 0.0, unit);
    extend(g.coordz, 1, 0.0, unit);
    textio::readfree(unit, {g.atsym[a], g.coordx[a], g.coordy[a], g.coordz[a]});
  }
}

void writedisplacedframes(const displacement& g, int unit) {
  static const textio::format atomrecord = textio::parseformat("(A4, 5000F14.8)");
  const std::size_t n = countof(g.natoms);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t moved = static_cast<std::int32_t>(i + 1);
    for (const displacementrow& row : displacements) {
      textio::writefree(unit, {g.natoms});
      textio::writefree(unit, {moved, row.label});
      for (std::size_t a = 0; a < n; ++a) {
        // Only this local copy is displaced; g stays as read, so every frame starts from the
        // original geometry and steps never accumulate.
        std::array<double, 3> xyz{g.coordx[a], g.coordy[a], g.coordz[a]};
        if (a == i) xyz[row.axis] = displaced(xyz[row.axis], row.plus);
        textio::writefixed(unit, atomrecord, {g.atsym[a], xyz[0], xyz[1], xyz[2]});
      }
    }
  }
}

}  // namespace geomtools
