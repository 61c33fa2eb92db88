#include "WATERMODELS/gammq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Independent values of Q(a, x), in long double: the power series of P(a, x) with
// the library's lgamma, and for large x a Simpson quadrature of
// Q = x^(a-1) e^-x / Γ(a) ∫_0^∞ (1 + s/x)^(a-1) e^-s ds.
long double q_by_series(long double a, long double x)
{
    // The n = 0 term x^a e^-x / Γ(a+1) is combined as logarithms before the exponential. For a =
    // 250 and x = 270 the power alone is about 1e608, beyond the range of a double.
    long double term = std::exp(a * std::log(x) - x - std::lgamma(a + 1));
    long double sum = term;
    // Terms grow while a + n < x and shrink afterwards. For a = 99.999 and x = 115 the first 15
    // factors exceed 1, and the relative stop does not fire there because a growing term stays
    // comparable to the sum.
    for (int n = 1; term > 1e-30L * sum; ++n) {
        term *= x / (a + n);
        sum += term;
    }
    // The subtraction cancels when Q is small. Q(2/3, 200) is of order 1e-88, so 1 - P would give
    // no correct digit, and that row takes the quadrature.
    return 1 - sum;
}

long double q_by_quadrature(long double a, long double x)
{
    const long double rate = 1 - (a - 1) / x; // the integrand decays at least like e^(-rate s)
    const long double upper = 80 / rate;
    const int n = 200000;
    const long double h = upper / n;
    auto f = [&](long double s) { return std::pow(1 + s / x, a - 1) * std::exp(-s); };
    long double sum = f(0) + f(upper);
    for (int i = 1; i < n; ++i)
        sum += (i % 2 ? 4 : 2) * f(i * h);
    return std::exp((a - 1) * std::log(x) - x - std::lgamma(a)) * (sum * h / 3);
}

enum class method { series, quadrature };

TEST(Gammq, AgreesWithIndependentValues)
{
    struct test_case {
        const char* name;
        double a, x;
        method ref;
        double rel_tol;
    };
    const double below = std::nextafter(5.0 / 3.0, 0.0);
    const test_case cases[] = {
        // the series/continued-fraction switch at x = a + 1, for the smearing's a
        {"2/3 just below a+1", 2.0 / 3.0, below, method::series, 1e-14},
        {"2/3 at a+1", 2.0 / 3.0, 2.0 / 3.0 + 1.0, method::quadrature, 1e-14},
        {"3/4 just below a+1", 0.75, std::nextafter(1.75, 0.0), method::series, 1e-14},
        {"3/4 at a+1", 0.75, 1.75, method::quadrature, 1e-14},
        {"2/3 small x", 2.0 / 3.0, 1e-6, method::series, 1e-14},
        {"2/3 moderate x", 2.0 / 3.0, 0.4, method::series, 1e-14},
        {"3/4 large x", 0.75, 30.0, method::quadrature, 1e-13},
        {"2/3 far tail", 2.0 / 3.0, 200.0, method::quadrature, 1e-12},
        {"a = 5 series", 5.0, 3.0, method::series, 1e-14},
        {"a = 5 fraction", 5.0, 9.0, method::quadrature, 1e-13},
        {"a = 50.5 fraction", 50.5, 60.0, method::series, 1e-12},
        // a = 100 takes the quadrature, a = 99.999 the series or the fraction
        // (below the peak the quadrature gives -P, returned as 1 - P)
        {"a = 100 below the peak", 100.0, 80.0, method::series, 1e-12},
        {"a = 100 at the peak", 100.0, 99.0, method::series, 1e-12},
        {"a = 100 above the peak", 100.0, 115.0, method::series, 1e-12},
        {"a = 99.999 below the peak", 99.999, 80.0, method::series, 1e-12},
        {"a = 99.999 at the peak", 99.999, 99.0, method::series, 1e-12},
        {"a = 99.999 above the peak", 99.999, 115.0, method::series, 1e-12},
        {"a = 250 above the peak", 250.0, 270.0, method::series, 1e-12},
    };
    for (const test_case& c : cases) {
        const long double ref =
            c.ref == method::series ? q_by_series(c.a, c.x) : q_by_quadrature(c.a, c.x);
        const double q = ttm::gammq(c.a, c.x);
        EXPECT_NEAR(q, static_cast<double>(ref), c.rel_tol * static_cast<double>(ref))
            << c.name << ": Q(" << c.a << ", " << c.x << ")";
    }
}

TEST(Gammq, IsOneAtZero)
{
    for (double a : {1e-3, 2.0 / 3.0, 0.75, 1.0, 99.999, 100.0, 1e4})
        EXPECT_EQ(ttm::gammq(a, 0.0), 1.0) << a;
}

// Q(a, +inf) = 0 at once (the continued fraction never converged on it); Q(+inf, x) = 1
// for finite x; below the peak of a large a the quadrature's integrand underflows and
// Q is 1 to double precision, never -0.
TEST(Gammq, InfiniteArgumentsAndUnderflow)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct test_case {
        double a, x, q;
    };
    const test_case cases[] = {
        {2.0 / 3.0, inf, 0.0}, {0.75, inf, 0.0},  {5.0, inf, 0.0},      {99.999, inf, 0.0},
        {100.0, inf, 0.0},     {1e4, inf, 0.0},   {inf, inf, 0.0},      {inf, 1.0, 1.0},
        {inf, 1e-300, 1.0},    {inf, 1e300, 1.0}, {100.0, 0.01, 1.0},   {150.0, 0.1, 1.0},
        {500.0, 0.5, 1.0},     {1e4, 1.0, 1.0},   {100.0, 1e-300, 1.0},
    };
    for (const test_case& c : cases) {
        const double q = ttm::gammq(c.a, c.x);
        EXPECT_EQ(q, c.q) << "Q(" << c.a << ", " << c.x << ")";
        EXPECT_FALSE(std::signbit(q)) << "Q(" << c.a << ", " << c.x << ")";
    }
}

TEST(Gammq, QuadratureStaysInTheUnitInterval)
{
    for (double a : {100.0, 150.0, 500.0, 1000.0, 1e4}) {
        for (double lx = -300.0; lx <= 6.0; lx += 0.25) {
            const double x = std::pow(10.0, lx);
            const double q = ttm::gammq(a, x);
            EXPECT_TRUE(q >= 0.0 && q <= 1.0) << "Q(" << a << ", " << x << ") = " << q;
            EXPECT_FALSE(std::signbit(q)) << "Q(" << a << ", " << x << ")";
        }
    }
}

TEST(Gammln, AgreesWithLibrary)
{
    struct test_case {
        double x;
        double abs_tol;
    };
    const test_case cases[] = {
        {1.0, 1e-15},  {2.0, 1e-15},  {0.5, 1e-14},  {2.0 / 3.0, 1e-14},
        {0.75, 1e-14}, {1e-3, 1e-13}, {10.5, 1e-13}, {100.0, 1e-12},
    };
    for (const test_case& c : cases)
        EXPECT_NEAR(ttm::gammln(c.x), std::lgamma(static_cast<long double>(c.x)), c.abs_tol) << c.x;
}

TEST(GammaDeathTest, DomainStops)
{
    // Comparisons with NaN are false, so a NaN argument fails the same conditions as a negative
    // one. The pair (-2, 0) shows that a is checked even when x = 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_DEATH(ttm::gammln(0.0), "ttm::gammln.*xx > 0.0");
    EXPECT_DEATH(ttm::gammln(-1.5), "ttm::gammln.*xx > 0.0");
    EXPECT_DEATH(ttm::gammln(nan), "ttm::gammln.*xx > 0.0");
    EXPECT_DEATH(ttm::gammq(1.0, -1e-300), "ttm::gammq.*x >= 0.0 && a > 0.0");
    EXPECT_DEATH(ttm::gammq(0.0, 1.0), "ttm::gammq.*x >= 0.0 && a > 0.0");
    EXPECT_DEATH(ttm::gammq(-2.0, 0.0), "ttm::gammq.*x >= 0.0 && a > 0.0");
    EXPECT_DEATH(ttm::gammq(nan, 1.0), "ttm::gammq.*x >= 0.0 && a > 0.0");
    EXPECT_DEATH(ttm::gammq(1.0, nan), "ttm::gammq.*x >= 0.0 && a > 0.0");
}

} // namespace
