// Stops for violated preconditions inside the water models. They stay active in every
// build type (unlike assert), so a bad argument never runs on into undefined results.
#pragma once

namespace kit {

// Flushes standard output, writes "<function>: Assertion `<condition>' failed." to
// standard error and aborts.
[[noreturn]] void stop_on_violation(const char* condition, const char* function);

} // namespace kit

// The condition's own text is the message, so it is written exactly once.
#define KIT_REQUIRE(condition, function) \
    ((condition) ? static_cast<void>(0) : ::kit::stop_on_violation(#condition, function))
