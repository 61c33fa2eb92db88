#include "geomtools/gradient.h"

#include "geomtools/records.h"

namespace geomtools {

namespace {
constexpr std::string_view tableheader = "           X             Y             Z";
}  // namespace

void readstatecounts(gradients& g) {
  textio::openunit(energyunit, energyfile, textio::openmode::mustexist);
  textio::readfree(energyunit, {g.ncoord});
  textio::readfree(energyunit, {g.nstates});
  g.natoms = g.ncoord / 3;
}

void assemblegradients(gradients& g) {
  // The energy arrays grow as the energies are read: a state count without the
  // energies behind it ends at the end of the file, having taken no memory for it.
  const std::size_t nstates = countof(g.nstates);
  for (std::size_t a = 0; a < countof(g.natoms); ++a) {
    for (std::vector<double>* force : {&g.forcex, &g.forcey, &g.forcez}) {
      textio::readfree(energyunit, {textio::item(g.eminus, nstates)});
      textio::readfree(energyunit, {textio::item(g.eplus, nstates)});
      textio::droprecord(energyunit);  // separator
      // One row per atom and axis as it is read: memory follows the input.
      for (std::size_t s = 0; s < g.eminus.size(); ++s)
        extend(*force, 1, centraldifference(g.eminus[s], g.eplus[s]), energyunit);
    }
  }
}

void writegradienttables(const gradients& g, int unit) {
  static const textio::format gradientrecord = textio::parseformat("(I4, 5000F14.8)");
  const std::size_t nstates = countof(g.nstates);
  textio::writefree(unit, {g.nstates});
  for (std::size_t s = 0; s < nstates; ++s) {
    textio::writefree(unit, {tableheader});
    for (std::size_t a = 0; a < countof(g.natoms); ++a) {
      const std::size_t as = a * nstates + s;
      const std::int32_t atom = static_cast<std::int32_t>(a + 1);
      textio::writefixed(
          unit, gradientrecord,
          {atom, g.forcex[as] / bohr2ang, g.forcey[as] / bohr2ang, g.forcez[as] / bohr2ang});
    }
    textio::writeblankrecord(unit);
  }
}

}  // namespace geomtools
