// Small helpers that come with the Ewald module: printf-style formatting into a ring
// of heap strings (a caller may format several values for one statement and free
// nothing), an int as a sum of its powers of two, string ends, and a minimum and
// maximum of two doubles.
#pragma once

#include <cstdarg>

namespace ewald {

// The ring: n slots followed by a null entry that marks its end; null before the
// first set-up. last_string points at the slot of the most recent string.
extern char** string_area;
extern char** last_string;

// Sets up a ring of n >= 1 slots (the first argument is not used), releasing the old
// one and its strings.
void stringinit(int unused, int n);
// The formatted text, owned by the ring: valid until n - 1 further calls have been
// made (n = 3 without a set-up of the caller's).
char* vstring(const char* format, va_list args);
char* string(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The set bits of i as a sum of powers of two, highest first ("4+1" for 5, "0" for 0).
char* int2sumbin(int i);

// The terminating NUL of s; null for null.
char* strend(char* s);
// The last character of s; null for null and for the empty string.
char* strlast(char* s);

// a when a < b (a > b), else b: either operand not a number gives b, unlike the
// standard library's functions of these names.
double fmin(double a, double b);
double fmax(double a, double b);

}  // namespace ewald
