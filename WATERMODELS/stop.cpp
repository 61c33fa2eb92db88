/*
 * Reports a failed precondition on standard error, flushing explicitly because abort need not
 * flush streams.
 */
#include "WATERMODELS/stop.h"

#include <cstdio>
#include <cstdlib>

namespace kit {

void stop_on_violation(const char* condition, const char* function)
{
    std::fprintf(stderr, "%s: Assertion `%s' failed.\n", function, condition);
    std::fflush(stderr);
    std::abort();
}

} // namespace kit
