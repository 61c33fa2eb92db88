#include "WATERMODELS/stop.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kit {

void stop_on_violation(const char* condition, const char* function)
{
    // abort() discards buffered output: what is already reported is kept.
    std::cout.flush();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: Assertion `%s' failed.\n", function, condition);
    std::fflush(stderr);
    std::abort();
}

} // namespace kit
