// Numbers the Ewald routines share, each written once; their digits fix the results.
#pragma once

namespace ewald {

constexpr double PI = 3.14159265358979323846;
constexpr double one_over_2pi = 0.15915494309189535;
constexpr double sqrt_pi = 1.7724538509055159;
// The erfc table's reference values divide by this rounding of sqrt(pi), one unit in
// the last place above sqrt_pi; the table and its report are fixed with it.
constexpr double sqrt_pi_erfcs = 1.772453850905516;
constexpr double two_over_sqrt_pi = 1.1283791670955126;

}  // namespace ewald
