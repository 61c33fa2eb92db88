/*
 * Starts up to want - 1 threads, holds them on a local atomic until the launch loop ends, then
 * publishes the team size and runs member 0 on the caller. Exceptions are parked per member and
 * looked at only after the joins. The cap and the refusal hook are process-wide atomics, while a
 * thread-local flag turns a nested call into a direct one.
 */
#include "WATERMODELS/workers.h"

#include <system_error>
#include <thread>
#include <vector>

namespace kit::workers {

namespace {

std::atomic<unsigned> max_threads{0};
std::atomic<int> refusals_after{-1};
std::atomic<int> started{0};

thread_local bool in_team = false;

std::thread start_thread(std::function<void()> run)
{
    const int after = refusals_after.load();
    // fetch_add returns the count before this start: with after = 2, the starts that see 0 and 1
    // pass and the one that sees 2 is refused.
    if (after >= 0 && started.fetch_add(1) >= after)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread refused");
    return std::thread(std::move(run));
}

} // namespace

void set_limit(unsigned n) { max_threads = n; }

unsigned limit()
{
    const unsigned n = max_threads.load();
    if (n > 0)
        return n;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

void refuse_threads_after(int n)
{
    started = 0;
    refusals_after = n;
}

void team(unsigned want, const std::function<void(unsigned, unsigned)>& body)
{
    if (want > limit())
        want = limit();
    if (in_team || want <= 1) {
        body(0, 1);
        return;
    }

    // Members wait for the final size before they begin.
    std::atomic<unsigned> size{0};
    std::vector<std::exception_ptr> failures(want);
    auto member = [&](unsigned m) {
        in_team = true;
        try {
            body(m, size.load());
        } catch (...) {
            failures[m] = std::current_exception();
        }
        in_team = false;
    };

    std::vector<std::thread> threads;
    threads.reserve(want - 1);
    for (unsigned m = 1; m < want; ++m) {
        try {
            threads.push_back(start_thread([&, m] {
                size.wait(0);
                member(m);
            }));
        } catch (const std::system_error&) {
            // Stopping at the first refusal keeps the indices gapless: with want = 4 and member 3
            // refused, members 0 to 2 run with size 3.
            break;
        }
    }
    size = unsigned(threads.size()) + 1;
    size.notify_all();
    member(0);
    for (std::thread& t : threads)
        t.join();
    for (const std::exception_ptr& f : failures)
        if (f)
            std::rethrow_exception(f);
}

} // namespace kit::workers
