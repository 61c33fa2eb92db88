// Included by one source of a fuzz target: operator new behaves as on a machine with
// 256 MiB for the program and no overcommit, refusing with std::bad_alloc what would not
// fit. The sanitizer's own operator new cannot throw, and the programs must meet a
// refused allocation for an absurd count as the storage failure they report.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace fuzzsupport {
inline constexpr std::size_t budget = std::size_t(1) << 28;
inline std::atomic<std::size_t> live{0};
inline void* tryallocate(std::size_t n) noexcept {
  if (n > budget || live.load() + n > budget) return nullptr;
  void* p = std::malloc(n ? n : 1);
  if (p) live += malloc_usable_size(p);
  return p;
}
inline void* allocate(std::size_t n) {
  if (void* p = tryallocate(n)) return p;
  throw std::bad_alloc();
}
inline void release(void* p) noexcept {
  if (!p) return;
  live -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace fuzzsupport

void* operator new(std::size_t n) { return fuzzsupport::allocate(n); }
void* operator new[](std::size_t n) { return fuzzsupport::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return fuzzsupport::tryallocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return fuzzsupport::tryallocate(n);
}
void operator delete(void* p) noexcept { fuzzsupport::release(p); }
void operator delete[](void* p) noexcept { fuzzsupport::release(p); }
void operator delete(void* p, std::size_t) noexcept { fuzzsupport::release(p); }
void operator delete[](void* p, std::size_t) noexcept { fuzzsupport::release(p); }
