// Record helpers shared by the geometry tools: the empty read and write of the
// text-record routines, and growth of the arrays that are sized from the input.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include "textio/textio.h"

namespace geomtools {

// A read without items: drops one whole record, whatever it holds.
inline void droprecord(int unit, const textio::where& at = textio::where::current()) {
  textio::readfree(unit, std::span<const textio::item>{}, at);
}

// A write without items: a record holding one blank.
inline void writeblankrecord(int unit, const textio::where& at = textio::where::current()) {
  textio::writefree(unit, std::span<const textio::value>{}, at);
}

// Memory for arrays sized from a count in the input ran out while reading that unit.
[[noreturn]] void allocationfailed(int unit, const textio::where& at);

// Appends `count` copies of `fill`; a count the memory cannot hold is a text-record
// failure of the read that needs it, never an overrun or an uncaught exception.
template <class T>
void extend(std::vector<T>& v, std::size_t count, const T& fill, int unit,
            const textio::where& at = textio::where::current()) {
  try {
    v.insert(v.end(), count, fill);
  } catch (const std::bad_alloc&) {
    allocationfailed(unit, at);
  } catch (const std::length_error&) {
    allocationfailed(unit, at);
  }
}

// A count read from the input as an array length: a negative count is an empty loop.
inline std::size_t countof(std::int32_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace geomtools
