// Reader and writer of one frame of XYZ geometry text: a count line, a comment line,
// then one "symbol x y z" line per atom (ångström).
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace kit::io {

// Clears the outputs and reads one frame from the current position of is; an empty
// input gives an empty frame. Throws std::runtime_error on a malformed frame. The
// stream is left just after the last atom line read.
void load_xyz(std::istream& is, std::string& comment, std::vector<std::string>& elements,
              std::vector<double>& xyz);

// Writes one frame (%.9e coordinates in 18 columns). Leaves the stream's precision at
// 9 and restores its formatting flags. Requires 3 coordinates per symbol.
void save_xyz(std::ostream& os, const std::string& comment,
              const std::vector<std::string>& elements, const std::vector<double>& xyz);

} // namespace kit::io
