/*
 * Checks the worker teams of kit::workers: who gets called, what happens to a nested team or a
 * failing member, and whether a task loop covers its range. The tests first set the thread limit
 * and, in one case table, how many threads may be granted, then run a body that records what it
 * saw. That body can run on several threads at once, so records go through a mutex or atomics.
 */
#include "WATERMODELS/workers.h"
#include "WATERMODELS/tests/team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using all_threads = fixtures::default_team;

// Which members ran, and the size each of them was told.
struct roll {
    std::mutex m;
    std::vector<unsigned> members, sizes;
};

void call_team(unsigned want, roll& r)
{
    kit::workers::team(want, [&](unsigned member, unsigned size) {
        // Members may arrive together and in no fixed order; push_back on a shared vector needs
        // the lock.
        std::lock_guard<std::mutex> lock(r.m);
        r.members.push_back(member);
        r.sizes.push_back(size);
    });
}

TEST(Workers, TeamHasEveryMemberOnceAndTellsItsSize)
{
    all_threads restore;
    struct {
        unsigned limit, want;
        // With n threads granted the size is n + 1, because the caller is a member too: 2 granted
        // of 6 wanted gives 3.
        int granted;
        unsigned size;
    } cases[] = {
        {0, 1, -1, 1}, {0, 3, -1, 3}, {2, 6, -1, 2},
        {4, 4, -1, 4}, {0, 6, 0, 1}, // every thread refused: the caller alone
        {0, 6, 2, 3},                // two granted, then refusals
    };
    for (const auto& c : cases) {
        kit::workers::set_limit(c.limit);
        kit::workers::refuse_threads_after(c.granted);
        roll r;
        call_team(c.want, r);
        // An index outside the team is not counted, but then some other slot stays at 0 and the
        // comparison fails.
        std::vector<unsigned> seen(c.size, 0);
        for (unsigned m : r.members)
            if (m < c.size)
                ++seen[m];
        EXPECT_EQ(r.members.size(), c.size) << "want " << c.want;
        EXPECT_EQ(seen, std::vector<unsigned>(c.size, 1)) << "want " << c.want;
        EXPECT_EQ(r.sizes, std::vector<unsigned>(c.size, c.size)) << "want " << c.want;
    }
}

TEST(Workers, TeamInsideATeamIsTheCallerAlone)
{
    all_threads restore;
    kit::workers::set_limit(4);
    std::atomic<unsigned> inner_sizes{0};
    kit::workers::team(4, [&](unsigned, unsigned) {
        kit::workers::team(4, [&](unsigned member, unsigned size) {
            EXPECT_EQ(member, 0u);
            inner_sizes += size;
        });
    });
    // Four outer members each add an inner size of 1; inner teams of 4 would add up to 16.
    EXPECT_EQ(inner_sizes, 4u);
}

TEST(Workers, FailureOfAMemberReachesTheCallerAfterAllFinished)
{
    all_threads restore;
    kit::workers::set_limit(4);
    std::atomic<unsigned> finished{0};
    EXPECT_THROW(kit::workers::team(4,
                                    [&](unsigned member, unsigned) {
                                        // Counted before the throw, so the two failing members are
                                        // part of the 4.
                                        ++finished;
                                        if (member == 1 || member == 3)
                                            throw std::runtime_error("member failed");
                                    }),
                 std::runtime_error);
    EXPECT_EQ(finished, 4u);
}

TEST(Workers, EveryTaskRunsOnce)
{
    all_threads restore;
    for (unsigned threads : {1u, 2u, 4u, 0u})
        for (std::size_t ntasks : {0, 1, 3, 100}) {
            kit::workers::set_limit(threads);
            std::vector<std::atomic<int>> count(ntasks);
            kit::workers::for_each_task(ntasks, kit::workers::limit(),
                                        [&](std::size_t t) { ++count[t]; });
            for (std::size_t t = 0; t < ntasks; ++t)
                EXPECT_EQ(count[t], 1) << "task " << t << ", threads " << threads;
        }
}

} // namespace
