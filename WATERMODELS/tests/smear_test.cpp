#include "WATERMODELS/smear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

struct values {
    double ts0, ts1, ts2, ts3;
};

values evaluate(const ttm::smear& s, double r, double pol12, double a)
{
    values v{};
    const double drsq = r * r;
    double t1a, t1b, t1c, t2b, t2c;
    s.smear01(drsq, pol12, a, v.ts0, t1a);
    s.smear2(drsq, pol12, a, t1b, t2b);
    s.smear3(drsq, pol12, a, t1c, t2c, v.ts3);
    v.ts1 = t1a;
    v.ts2 = t2c;
    // the three operations agree on what they share
    EXPECT_NEAR(t1b, t1a, 1e-14 * std::fabs(t1a));
    // smear2 and smear3 have to agree to the last bit, while smear01 may differ from them by
    // rounding.
    EXPECT_EQ(t1c, t1b);
    EXPECT_EQ(t2c, t2b);
    return v;
}

struct form {
    const char* name;
    std::shared_ptr<ttm::smear> s;
    // Power of u in the damping factor exp(-a u^p).
    int p;
};

std::vector<form> forms()
{
    return {{"ttm2", std::make_shared<ttm::smear_ttm2>(), 3},
            {"ttm3", std::make_shared<ttm::smear_ttm3>(), 3},
            {"ttm4", std::make_shared<ttm::smear_ttm4>(), 4}};
}

TEST(Smear, Parameters)
{
    struct test_case {
        const char* name;
        std::shared_ptr<ttm::smear> s;
        double aCC, aCD, aDD_inter, aDD_intra;
    };
    const test_case cases[] = {
        {"ttm2", std::make_shared<ttm::smear_ttm2>(), 0.2, 0.2, 0.3, 0.3},
        {"ttm3", std::make_shared<ttm::smear_ttm3>(), 0.175, 0.175, 0.175, 0.175},
        {"ttm4", std::make_shared<ttm::smear_ttm4>(), 0.4, 0.4, 0.055, 0.626},
    };
    for (const test_case& c : cases) {
        EXPECT_EQ(c.s->aCC(), c.aCC) << c.name;
        EXPECT_EQ(c.s->aCD(), c.aCD) << c.name;
        EXPECT_EQ(c.s->aDD_inter(), c.aDD_inter) << c.name;
        EXPECT_EQ(c.s->aDD_intra(), c.aDD_intra) << c.name;
    }
}

// Central differences lose digits at short range, where the damped values are small
// differences of large terms: hence 1e-6.
// ts1 = -(1/r) dts0/dr, ts2 = -(1/3r) dts1/dr, ts3 = -(1/5r) dts2/dr.
TEST(Smear, DerivativeIdentities)
{
    const double pol12s[] = {0.837 * 0.837, 0.496 * 0.837, 1.31 * 1.31, 0.294 * 0.294,
                             1.444 * 0.837};
    const double rs[] = {0.3, 0.9, 1.6, 2.8, 4.5};
    for (const form& f : forms()) {
        for (double a : {f.s->aCC(), f.s->aDD_inter(), f.s->aDD_intra()}) {
            for (double pol12 : pol12s) {
                for (double r : rs) {
                    const double h = 1e-5 * r;
                    const values p = evaluate(*f.s, r + h, pol12, a);
                    const values m = evaluate(*f.s, r - h, pol12, a);
                    const values v = evaluate(*f.s, r, pol12, a);
                    const std::string where = std::string(f.name) + " a=" + std::to_string(a) +
                                              " pol12=" + std::to_string(pol12) +
                                              " r=" + std::to_string(r);
                    const double d0 = -(p.ts0 - m.ts0) / (2 * h) / r;
                    const double d1 = -(p.ts1 - m.ts1) / (2 * h) / (3 * r);
                    const double d2 = -(p.ts2 - m.ts2) / (2 * h) / (5 * r);
                    EXPECT_NEAR(v.ts1, d0, 1e-6 * std::fabs(v.ts1)) << where;
                    EXPECT_NEAR(v.ts2, d1, 1e-6 * std::fabs(v.ts2)) << where;
                    EXPECT_NEAR(v.ts3, d2, 1e-6 * std::fabs(v.ts3)) << where;
                }
            }
        }
    }
}

// λ3 = 1 - e, λ5 = λ3 - (p/3) a u^p e, λ7 from the closed forms, u = r / pol12^(1/6).
TEST(Smear, ClosedForms)
{
    for (const form& f : forms()) {
        for (double r : {0.4, 1.1, 2.0, 3.3}) {
            const double pol12 = 0.7, a = f.s->aDD_intra();
            const values v = evaluate(*f.s, r, pol12, a);
            const long double u = r / std::pow(static_cast<long double>(pol12), 1.0L / 6);
            const long double up = std::pow(u, f.p);
            const long double e = std::exp(-a * up);
            const long double l3 = 1 - e;
            const long double l5 = l3 - f.p / 3.0L * a * up * e;
            const long double l7 = f.p == 3 ? l5 - 0.6L * a * a * std::pow(u, 6) * e
                                            : l5 - 4.0L / 15 * a * up * (4 * a * up - 1) * e;
            const long double R = r;
            EXPECT_NEAR(v.ts1, static_cast<double>(l3 / (R * R * R)), 1e-13 * std::fabs(v.ts1))
                << f.name << r;
            EXPECT_NEAR(v.ts2, static_cast<double>(l5 / std::pow(R, 5)), 1e-12 * std::fabs(v.ts2))
                << f.name << r;
            EXPECT_NEAR(v.ts3, static_cast<double>(l7 / std::pow(R, 7)), 1e-11 * std::fabs(v.ts3))
                << f.name << r;
        }
    }
}

TEST(Smear, PlainPowersWithoutSmearingPolarizability)
{
    const double eps = std::numeric_limits<double>::epsilon();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const form& f : forms()) {
        // The threshold itself, a negative value and NaN must all select the plain powers. NaN
        // fails every ordered comparison, so smearing has to depend on pol12 > eps being true, not
        // on pol12 <= eps being false.
        for (double pol12 : {0.0, eps, -1.0, nan}) {
            for (double r : {0.2, 1.0, 3.7}) {
                const values v = evaluate(*f.s, r, pol12, 0.3);
                const double dri = 1.0 / r;
                EXPECT_DOUBLE_EQ(v.ts0, dri) << f.name << " pol12=" << pol12;
                EXPECT_DOUBLE_EQ(v.ts1, dri * dri * dri) << f.name << " pol12=" << pol12;
                EXPECT_DOUBLE_EQ(v.ts2, std::pow(dri, 5)) << f.name << " pol12=" << pol12;
                EXPECT_DOUBLE_EQ(v.ts3, std::pow(dri, 7)) << f.name << " pol12=" << pol12;
            }
        }
        // just above the threshold the smearing acts (AA is tiny, so the damping is
        // complete already at short range, but the formulas are the smeared ones)
        const values v = evaluate(*f.s, 1e-3, std::nextafter(eps, 1.0), 0.3);
        // Plain 1/r would be 1e3 here. eps^(1/6) is about 2.5e-3, so u is about 0.4 and the
        // damping still changes ts0.
        EXPECT_NE(v.ts0, 1e3) << f.name;
    }
}

TEST(Smear, LargeDistancesMeetPlainPowers)
{
    for (const form& f : forms()) {
        // u^3 is 60^3 / 1.31, about 165000, so even with the smallest aCC, 0.175, the exponential
        // underflows to zero.
        const double r = 60.0;
        const values v = evaluate(*f.s, r, 1.31 * 1.31, f.s->aCC());
        EXPECT_DOUBLE_EQ(v.ts0, 1 / r) << f.name;
        EXPECT_DOUBLE_EQ(v.ts1, std::pow(r, -3)) << f.name;
        EXPECT_DOUBLE_EQ(v.ts2, std::pow(r, -5)) << f.name;
        EXPECT_DOUBLE_EQ(v.ts3, std::pow(r, -7)) << f.name;
    }
}

// At r = 0 (the M site of a straight symmetric molecule sits on its oxygen) the smeared
// values are their limits, which short distances approach: ts0 -> a^(1/p) Γ(1 - 1/p) / AA,
// ts1 -> a / AA^3 (p = 3) or 0 (p = 4); ts2 and ts3, which tend to 0 or diverge but
// only ever meet enough components of the separation to vanish, are 0.
TEST(Smear, ZeroDistanceGivesTheLimits)
{
    for (const form& f : forms()) {
        for (double a : {f.s->aCC(), f.s->aDD_inter(), f.s->aDD_intra()}) {
            for (double pol12 : {0.837 * 0.837, 1.31 * 1.31, 0.294 * 1.31, 1.444 * 0.837}) {
                const std::string where = std::string(f.name) + " a=" + std::to_string(a) +
                                          " pol12=" + std::to_string(pol12);
                const double AA = std::pow(pol12, 1.0 / 6);
                const double ts0 = std::pow(a, 1.0 / f.p) * std::tgamma(1.0 - 1.0 / f.p) / AA;
                const double ts1 = f.p == 3 ? a / (AA * AA * AA) : 0.0;
                const values z = evaluate(*f.s, 0.0, pol12, a);
                EXPECT_NEAR(z.ts0, ts0, 1e-14 * ts0) << where;
                EXPECT_NEAR(z.ts1, ts1, 1e-14 * ts1) << where;
                EXPECT_EQ(z.ts2, 0.0) << where;
                EXPECT_EQ(z.ts3, 0.0) << where;

                EXPECT_NEAR(evaluate(*f.s, 1e-4, pol12, a).ts0, ts0, 1e-8 * ts0) << where;
                // ts1 = a/AA^3 (1 - O(a u^3)) for p = 3, about a r/AA^4 for p = 4
                const double r = 1e-2;
                EXPECT_NEAR(evaluate(*f.s, r, pol12, a).ts1, ts1,
                            1e-5 * ts1 + 2 * a * r / std::pow(AA, 4))
                    << where;
            }
        }
    }
}

// Once the damping has died off the smeared values are the plain powers bit for bit,
// also where the scaled distance's power or r^2 itself overflows (0 * inf before).
TEST(Smear, FarPairsArePlainPowers)
{
    for (const form& f : forms()) {
        for (double a : {f.s->aCC(), f.s->aDD_inter(), f.s->aDD_intra()}) {
            for (double r : {60.0, 1e60, 1e80, 1e110, 1e160, 1e200}) {
                const values v = evaluate(*f.s, r, 1.31 * 1.31, a);
                const values plain = evaluate(*f.s, r, 0.0, a);
                EXPECT_EQ(std::memcmp(&v, &plain, sizeof v), 0)
                    << f.name << " a=" << a << " r=" << r << ": " << v.ts0 << " " << v.ts1 << " "
                    << v.ts2 << " " << v.ts3;
            }
        }
    }
}

// Smeared values of an O-H pair, bit for bit as the fixed orders of operations give
// them: any change to the order of a product or a sum shows here.
TEST(Smear, SmearedValuesKeepTheirBits)
{
    struct test_case {
        const char* name;
        std::shared_ptr<ttm::smear> s;
        double r;
        values expected;
    };
    const test_case cases[] = {
        {"ttm3",
         std::make_shared<ttm::smear_ttm3>(),
         0.9,
         {0x1.8ad02d15c2c5fp-1, 0x1.f8a2fa4cd2b39p-3, 0x1.dd259473b8555p-6, -0x1.1fc256829b7d4p-8}},
        {"ttm3",
         std::make_shared<ttm::smear_ttm3>(),
         2.8,
         {0x1.6dab9d16af907p-2, 0x1.74379bad1ae65p-5, 0x1.75f819fc84f3bp-8, 0x1.68446e89df697p-11}},
        {"ttm4",
         std::make_shared<ttm::smear_ttm4>(),
         0.9,
         {0x1.06a3d02ac2c77p+0, 0x1.6e9406117274p-1, 0x1.655f3bce2fbafp-4, -0x1.1ae99e698121cp-2}},
        {"ttm4",
         std::make_shared<ttm::smear_ttm4>(),
         2.8,
         {0x1.6db6db6db6db7p-2, 0x1.752d871723143p-5, 0x1.7ccb3107ef8ccp-8, 0x1.8490a4f86c9a1p-11}},
    };
    for (const test_case& c : cases) {
        const values v = evaluate(*c.s, c.r, 0.837 * 0.496, c.s->aDD_intra());
        const std::string where = std::string(c.name) + " r=" + std::to_string(c.r);
        EXPECT_EQ(v.ts0, c.expected.ts0) << where;
        EXPECT_EQ(v.ts1, c.expected.ts1) << where;
        EXPECT_EQ(v.ts2, c.expected.ts2) << where;
        EXPECT_EQ(v.ts3, c.expected.ts3) << where;
    }
}

TEST(Smear, Ttm2SharesTheFunctionsOfTtm3)
{
    const ttm::smear_ttm2 s2;
    const ttm::smear_ttm3 s3;
    for (double a : {0.175, 0.2, 0.3}) {
        for (double r : {0.5, 1.5, 3.0}) {
            // The same a goes to both classes because their own parameters differ, 0.2 against
            // 0.175 for aCC.
            const values v2 = evaluate(s2, r, 0.6, a);
            const values v3 = evaluate(s3, r, 0.6, a);
            // The struct holds four doubles without padding, so this compares the results bit for
            // bit.
            EXPECT_EQ(std::memcmp(&v2, &v3, sizeof v2), 0) << "a=" << a << " r=" << r;
        }
    }
}

} // namespace
