// Sections of the arrays of the state overlap calculator, as the reads and writes take them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvane {

// The n elements from first on; a count below 1 gives an empty section, as it gives an
// empty loop.
template <class T>
std::span<T> section(T* first, std::int64_t n) {
  return n > 0 ? std::span<T>(first, static_cast<std::size_t>(n)) : std::span<T>();
}

}  // namespace zorvane
