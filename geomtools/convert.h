// Structure converter (tulvest): geometry frames in, the charge-annotated frame stream
// of a GAMESS Cartesian geometry section out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "textio/textio.h"

namespace geomtools {

struct structure {
  std::int32_t natoms = 0;
  std::int32_t nframes = 0;
  // Frame f, atom a at f * natoms + a; zero until read.
  std::vector<double> coordx, coordy, coordz;
  // One symbol per atom for all frames: after reading, those of the last frame.
  std::vector<std::string> atsym;
  std::vector<double> nuccharge;
};

inline constexpr std::string_view framecountfile = "temp.tmp";
inline constexpr int framecountunit = 11;

// Nuclear charge of a 2-character symbol, 0.0 when no form of the table matches.
double nuclearcharge(std::string_view atsym);

void readframecounts(structure& s);
void readframes(structure& s, int unit = textio::stdinunit);
void setnuccharges(structure& s);
void writechargedframes(const structure& s, int unit = textio::stdoutunit);

}  // namespace geomtools
