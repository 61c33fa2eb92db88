// Thread-team settings of the tests: the teams a bit-identity test runs through, and a
// guard that gives the default team back (all cores, no refusals).
#pragma once

#include "WATERMODELS/workers.h"

namespace fixtures {

struct default_team {
    ~default_team()
    {
        kit::workers::set_limit(0);
        kit::workers::refuse_threads_after(-1);
    }
};

struct team_case {
    unsigned threads; // 0: all cores
    int granted;      // threads granted before refusals; -1: none refused
};
// 1, 2, 4 and all threads; then all cores with every thread refused, and with two granted.
inline constexpr team_case team_cases[] = {{1, -1}, {2, -1}, {4, -1}, {0, -1}, {0, 0}, {0, 2}};

} // namespace fixtures
