// Engine arrays sized from the input: a refused allocation ends the run with the storage
// failure, naming what was being allocated and how many bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "textio/textio.h"

namespace zorvane {

// Bytes of n elements of T, or the largest count where that overflows.
template <class T>
std::uint64_t bytesof(std::int64_t n) {
  std::uint64_t b = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)), sizeof(T),
                             &b))
    return std::numeric_limits<std::uint64_t>::max();
  return b;
}

// v holds n elements of value x, or the run ends with the storage failure naming what.
template <class T>
void sizeto(std::vector<T>& v, std::int64_t n, const char* what, const T& x = T{}) {
  try {
    v.assign(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), x);
  } catch (const std::bad_alloc&) {
    textio::storagefail(what, bytesof<T>(n));
  } catch (const std::length_error&) {
    textio::storagefail(what, bytesof<T>(n));
  }
}

}  // namespace zorvane
