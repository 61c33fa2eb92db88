// Included by one source of a fuzz target: operator new refuses requests above 1 GiB
// with std::bad_alloc, as an allocator without overcommit would. The sanitizer's own
// operator new cannot throw, and the readers must meet a refused allocation of an
// absurd count as the storage failure they report.
#pragma once

#include <cstdlib>
#include <new>

namespace fuzzsupport {
inline constexpr std::size_t largest = std::size_t(1) << 30;
inline void* allocate(std::size_t n) {
  if (n > largest) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace fuzzsupport

void* operator new(std::size_t n) { return fuzzsupport::allocate(n); }
void* operator new[](std::size_t n) { return fuzzsupport::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return n > fuzzsupport::largest ? nullptr : std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return n > fuzzsupport::largest ? nullptr : std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
