// Recognition of whole water molecules in a frame, and water order: per molecule the
// oxygen followed by its two hydrogens.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kit {

// True when the atoms form whole water molecules. Without reorder the frame must
// already be in water order (distances are not looked at). With reorder the atoms
// are brought into water order, each hydrogen strictly within rOH of its oxygen; on
// false the frame may be left partly reordered.
bool is_water(std::vector<std::string>& elements, std::vector<double>& xyz, bool reorder,
              double rOH);

// elements becomes O, H, H repeated nw times.
void make_water_elements(std::size_t nw, std::vector<std::string>& elements);

} // namespace kit
