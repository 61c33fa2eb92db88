// Worker threads of the fast overlap engine: independent tasks spread over std::thread,
// with threads the system refuses left out rather than ending the run.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zorvane {

namespace threadrefusal {
// Thread creations are refused from the creation numbered `from` on (counted from the
// last call of testhooks::refusethreadsfrom); 0 refuses none.
inline std::atomic<std::int64_t> from{0}, created{0}, refused{0};
}  // namespace threadrefusal

namespace testhooks {
// Thread creations from the n-th on (counted from this call) are refused as the system
// refuses them; 0 refuses none.
inline void refusethreadsfrom(std::int64_t n) {
  threadrefusal::created.store(0);
  threadrefusal::refused.store(0);
  threadrefusal::from.store(n);
}
// Threads refused since then.
inline std::int64_t refusedthreads() { return threadrefusal::refused.load(); }
}  // namespace testhooks

// Worker threads for a requested count: 0 means one per hardware thread.
inline unsigned enginethreads(unsigned threads) {
  if (threads > 0) return threads;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

// A thread for the pool, or a std::system_error when the system (or a test) refuses it.
inline void spawn(std::vector<std::thread>& pool, const std::function<void()>& work) {
  const std::int64_t from = threadrefusal::from.load();
  if (from > 0 && threadrefusal::created.fetch_add(1) + 1 >= from) {
    threadrefusal::refused.fetch_add(1);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  pool.emplace_back(work);
}

// Runs body(task) for task = 0 to ntasks - 1 on up to `threads` threads. Every task
// writes its own results only, so which thread runs it never changes a bit. A thread the
// system refuses leaves the tasks to the others, the calling thread at the least. The
// first exception of any task is rethrown here once all threads have stopped.
template <class Body>
void parallelfor(std::int64_t ntasks, unsigned threads, const Body& body) {
  const std::int64_t nthreads = std::min<std::int64_t>(enginethreads(threads), ntasks);
  if (nthreads <= 1) {
    for (std::int64_t task = 0; task < ntasks; ++task) body(task);
    return;
  }
  std::atomic<std::int64_t> next{0};
  std::exception_ptr failure;
  std::mutex failuremutex;
  const std::function<void()> work = [&] {
    try {
      for (std::int64_t task = next.fetch_add(1); task < ntasks; task = next.fetch_add(1))
        body(task);
    } catch (...) {
      next.store(ntasks);
      const std::lock_guard<std::mutex> lock(failuremutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(nthreads - 1));
  for (std::int64_t i = 1; i < nthreads; ++i) {
    try {
      spawn(pool, work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& th : pool) th.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zorvane
