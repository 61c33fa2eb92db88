/*
 * Turns a stream of geometry frames into records that carry a nuclear charge beside each symbol.
 * The steps share one structure and depend on their order: the counts bound the frame loops, the
 * frames fill symbols and coordinates, the charges are derived from the symbols, and the writer
 * combines all of these.
 */
#include "geomtools/convert.h"

#include <array>
#include <initializer_list>

#include "geomtools/records.h"

namespace geomtools {

namespace {

// Forms are compared as 2-character texts, a one-letter form extended by a blank, so
// "H" matches only "H " and never "H1". Two-letter elements accept Ab, ab and AB, not aB.
struct element {
  std::array<std::string_view, 3> forms;  // unused forms empty
  double charge;
};
constexpr std::array<element, 18> elementtable{{
    {{"H", "h", ""}, 1.0},
    {{"He", "he", "HE"}, 2.0},
    {{"Li", "li", "LI"}, 3.0},
    {{"Be", "be", "BE"}, 4.0},
    {{"B", "b", ""}, 5.0},
    {{"C", "c", ""}, 6.0},
    {{"N", "n", ""}, 7.0},
    {{"O", "o", ""}, 8.0},
    {{"F", "f", ""}, 9.0},
    {{"Ne", "ne", "NE"}, 10.0},
    {{"Na", "na", "NA"}, 11.0},
    {{"Mg", "mg", "MG"}, 12.0},
    {{"Al", "al", "AL"}, 13.0},
    {{"Si", "si", "SI"}, 14.0},
    {{"P", "p", ""}, 15.0},
    {{"S", "s", ""}, 16.0},
    {{"Cl", "cl", "CL"}, 17.0},
    {{"Ar", "ar", "AR"}, 18.0},
}};

// A symbol shorter than two characters is treated as padded with blanks, and characters past the
// second are ignored. The form must not be empty because form[0] is read directly; nuclearcharge
// skips the empty ones.
bool sameassymbol(std::string_view form, std::string_view atsym) {
  const char f1 = form.size() > 1 ? form[1] : ' ';
  const char s0 = atsym.size() > 0 ? atsym[0] : ' ';
  const char s1 = atsym.size() > 1 ? atsym[1] : ' ';
  return form[0] == s0 && f1 == s1;
}

}  // namespace

double nuclearcharge(std::string_view atsym) {
  for (const element& e : elementtable)
    for (std::string_view form : e.forms)
      if (!form.empty() && sameassymbol(form, atsym)) return e.charge;
  return 0.0;
}

void readframecounts(structure& s) {
  textio::openunit(framecountunit, framecountfile, textio::openmode::mustexist);
  textio::readfree(framecountunit, {s.natoms, s.nframes});
}

void readframes(structure& s, int unit) {
  const std::size_t n = countof(s.natoms);
  for (std::size_t f = 0; f < countof(s.nframes); ++f) {
    textio::droprecord(unit);  // atom count
    textio::droprecord(unit);  // comment
    for (std::size_t a = 0; a < n; ++a) {
      // Storage grows atom by atom, so counts larger than the input claim no memory.
      if (f == 0) extend(s.atsym, 1, std::string(2, '\0'), unit);
      extend(s.coordx, 1, 0.0, unit);
      extend(s.coordy, 1, 0.0, unit);
      extend(s.coordz, 1, 0.0, unit);
      // Coordinates run on across frames while symbols are indexed by atom alone, so each later
      // frame reads into the same symbols. With 5 atoms, a = 2 in frame f = 1 uses coordinate
      // index 7 and symbol index 2.
      const std::size_t fa = f * n + a;
      textio::readfree(unit, {s.atsym[a], s.coordx[fa], s.coordy[fa], s.coordz[fa]});
    }
  }
}

void setnuccharges(structure& s) {
  // Clearing first keeps charges aligned with atsym by index when the function is called again.
  s.nuccharge.clear();
  for (const std::string& sym : s.atsym) s.nuccharge.push_back(nuclearcharge(sym));
}

void writechargedframes(const structure& s, int unit) {
  static const textio::format countrecord = textio::parseformat("(I6)");
  // An atom record is 3 + 5 + 3 * 14 = 50 columns wide.
  static const textio::format atomrecord = textio::parseformat("(A3,F5.1,3F14.6)");
  const std::size_t n = countof(s.natoms);
  for (std::size_t f = 0; f < countof(s.nframes); ++f) {
    textio::writefixed(unit, countrecord, {s.natoms});
    textio::writeblankrecord(unit);
    for (std::size_t a = 0; a < n; ++a) {
      const std::size_t fa = f * n + a;
      textio::writefixed(unit, atomrecord,
                         {s.atsym[a], s.nuccharge[a], s.coordx[fa], s.coordy[fa], s.coordz[fa]});
    }
  }
}

}  // namespace geomtools
