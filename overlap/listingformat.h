// Row formats of the listings of both programs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace overlap {

// "(LEAD, 5000DESCRIPTOR)": a row is one record whatever the count. Beyond 5000 values the
// repeat count grows with it, since reverting to the start of "(I4, ...)" would hand a
// real to the I4 and end the run in the middle of a listing.
inline std::string listingformat(const char* lead, std::size_t n, const char* descriptor) {
  return std::string("(") + lead + ", " + std::to_string(std::max<std::size_t>(5000, n)) +
         descriptor + ")";
}

}  // namespace overlap
