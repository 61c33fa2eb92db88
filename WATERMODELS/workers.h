// A team of threads for work split into independent pieces. A thread that the system
// refuses is left out, down to the calling thread alone; callers hand out their pieces
// so that no result depends on which member computes it, nor on how many there are.
// A team started from inside a team is the calling thread alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>

namespace kit::workers {

// Most threads a team may have (0: one per core, the default).
void set_limit(unsigned n);
unsigned limit();

// Test hook: from now on the system refuses every thread after the first `n` that are
// started (n < 0: refuses none, the default).
void refuse_threads_after(int n);

// Runs body(member, size) on the calling thread (member 0) and on up to want - 1 new
// threads; size is the number that did start, known to every member before it begins.
// Returns when all have finished; the first exception of a member (by member index) is
// rethrown then.
void team(unsigned want, const std::function<void(unsigned member, unsigned size)>& body);

// body(task) for task = 0 .. ntasks - 1, spread over a team of at most `want` threads.
template <typename BODY>
void for_each_task(std::size_t ntasks, unsigned want, const BODY& body)
{
    std::atomic<std::size_t> next{0};
    const unsigned size = ntasks < want ? unsigned(ntasks) : want;
    team(size, [&](unsigned, unsigned) {
        for (std::size_t t; (t = next.fetch_add(1)) < ntasks;)
            body(t);
    });
}

} // namespace kit::workers
