// Growth of the arrays of the geometry tools that are sized from the input.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

#include "textio/textio.h"

namespace geomtools {

// Appends `count` copies of `fill`; a count the memory cannot hold is a text-record
// failure of the read that needs it, never an overrun or an uncaught exception.
template <class T>
void extend(std::vector<T>& v, std::size_t count, const T& fill, int unit,
            const textio::where& at = textio::where::current()) {
  try {
    v.insert(v.end(), count, fill);
  } catch (const std::bad_alloc&) {
    textio::allocationfailed(unit, at);
  } catch (const std::length_error&) {
    textio::allocationfailed(unit, at);
  }
}

// A count read from the input as an array length: a negative count is an empty loop.
inline std::size_t countof(std::int32_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace geomtools
