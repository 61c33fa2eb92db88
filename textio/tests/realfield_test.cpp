// Fw.d against a slow oracle that writes out the exact decimal expansion of the double
// with decimal-string arithmetic and rounds it digit by digit.
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "textio/tests/scratch.h"

namespace {

// Exact decimal expansion of |x|: integer digits and fraction digits.
void expansion(double x, std::string& intpart, std::string& frac) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // The sign bit lands in neither the fraction nor the exponent: this mask keeps the low 52 bits
  // and the next line cuts the rest to 11.
  std::uint64_t m = bits & ((std::uint64_t(1) << 52) - 1);
  int ex = int((bits >> 52) & 0x7ff);
  // The value is m * 2^e, where 1075 is the exponent bias 1023 plus the 52 fraction bits. A zero
  // exponent field marks a subnormal, which has no implied leading one and keeps the fixed
  // exponent -1074. For 0.5 the field is 1022, so m is 2^52 and e is -53.
  int e = ex == 0 ? -1074 : ex - 1075;
  if (ex != 0) m |= std::uint64_t(1) << 52;
  std::string digits = std::to_string(m);  // most significant first
  // Multiplies the decimal string in place from its last digit, then puts what is left of the
  // carry in front. "25" times 5 leaves 5 carry 2, then 2 carry 1, and becomes "125".
  auto times = [&](int f) {
    int carry = 0;
    for (std::size_t i = digits.size(); i-- > 0;) {
      int v = (digits[i] - '0') * f + carry;
      digits[i] = char('0' + v % 10), carry = v / 10;
    }
    while (carry) digits.insert(digits.begin(), char('0' + carry % 10)), carry /= 10;
  };
  std::size_t fracdigits = 0;
  if (e >= 0) {
    for (int k = 0; k < e; ++k) times(2);
  } else {
    // m / 2^s = m * 5^s / 10^s
    for (int k = 0; k < -e; ++k) times(5);
    fracdigits = std::size_t(-e);
  }
  // Padding on the left guarantees at least one digit before the point, so the two cuts below stay
  // inside the string. "5" with three fraction digits becomes "0005", split into "0" and "005".
  if (digits.size() <= fracdigits) digits.insert(0, fracdigits - digits.size() + 1, '0');
  intpart = digits.substr(0, digits.size() - fracdigits);
  frac = digits.substr(digits.size() - fracdigits);
  // A value below one ends with an empty integer part: the search then returns npos, which min
  // turns into the full length.
  intpart.erase(0, std::min(intpart.find_first_not_of('0'), intpart.size()));
}

std::string oracle(double x, int w, int d, bool keepneg) {
  auto fit = [&](const std::string& t) {
    return t.size() > std::size_t(w) ? std::string(w, '*') : std::string(w - t.size(), ' ') + t;
  };
  if (std::isnan(x)) return fit("NaN");
  if (std::isinf(x)) return fit(x < 0 ? "-Inf" : "Inf");
  std::string ip, fp;
  expansion(x, ip, fp);
  fp.resize(std::max(fp.size(), std::size_t(d) + 1), '0');
  bool up = fp[std::size_t(d)] >= '5';
  std::string kept = ip + fp.substr(0, std::size_t(d));
  if (up) {
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0)
      kept.insert(kept.begin(), '1');
    else
      ++kept[i - 1];
  }
  std::string intdigits = kept.substr(0, kept.size() - std::size_t(d));
  std::string decimals = kept.substr(kept.size() - std::size_t(d));
  intdigits.erase(0, std::min(intdigits.find_first_not_of('0'), intdigits.size()));
  if (int(intdigits.size()) > w - d - 1) return std::string(w, '*');
  bool allzero = intdigits.empty() && decimals.find_first_not_of('0') == std::string::npos;
  bool minus = std::signbit(x) && (!allzero || keepneg);
  std::string text =
      (minus ? "-" : "") + (intdigits.empty() ? std::string("0") : intdigits) + "." + decimals;
  if (text.size() > std::size_t(w) && intdigits.empty()) text.erase(minus ? 1 : 0, 1);
  return fit(text);
}

// The record is exactly as long as the field, so its text is the field and nothing else.
std::string field(double x, int w, int d) {
  textio::memrecord r{std::size_t(w)};
  textio::writefixed(r, "(F" + std::to_string(w) + "." + std::to_string(d) + ")", {x});
  return std::string(r.text());
}

class realfield : public textio::testsupport::scratch {};

TEST_F(realfield, edgecasesagreewithoracle) {
  struct edgecase {
    double x;
    int w, d;
  };
  const edgecase cases[] = {
      {0.001953125, 14, 8},
      {-0.001953125, 14, 8},
      {1.0000000049999, 14, 8},
      {0.999999995, 14, 8},
      {-0.000000004, 14, 8},
      {-0.000000006, 14, 8},
      {-0.0, 14, 8},
      {0.0, 14, 8},
      {0.5, 6, 2},
      {0.5, 4, 2},
      {0.5, 3, 2},
      {-0.5, 4, 2},
      {-0.5, 3, 2},
      {123456.0, 14, 8},
      {-12345.0, 14, 8},
      {99999.999999995, 14, 8},
      {9.5, 2, 0},
      {9.5, 3, 0},
      {0.05, 4, 1},
      {0.25, 3, 1},
      {0.35, 4, 1},
      {1e300, 320, 2},
      {-1e300, 320, 2},
      {1.7976931348623157e308, 330, 0},
      {5e-324, 1100, 1074},
      {2.2250738585072014e-308, 400, 330},
      {0.1, 60, 55},
      {123.456, 30, 25},
      {1e22, 40, 10},
      {9007199254740993.0, 30, 3},
      {0.000244140625, 20, 11},
      {0.000244140625, 20, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(field(c.x, c.w, c.d), oracle(c.x, c.w, c.d, false))
        << c.x << " F" << c.w << "." << c.d;
  }
}

TEST_F(realfield, randomvaluesagreewithoracle) {
  std::mt19937_64 gen(20261221);
  std::uniform_int_distribution<int> exps(-80, 80), decimals(0, 22);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  for (int k = 0; k < 20000; ++k) {
    // Magnitudes stay below 2^80, at most 25 integer digits; with sign, point and 22 decimals that
    // is 49 columns, so width 60 does not overflow.
    double x = std::ldexp(mant(gen), exps(gen));
    int d = decimals(gen);
    int w = 60;
    ASSERT_EQ(field(x, w, d), oracle(x, w, d, false)) << x << " F" << w << "." << d;
  }
  // Random bit patterns over the whole range, in fields wide enough for any of them.
  for (int k = 0; k < 300; ++k) {
    std::uint64_t bits = gen();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    int d = decimals(gen);
    // The largest double has 309 integer digits, which with sign, point and 22 decimals makes 333
    // columns.
    ASSERT_EQ(field(x, 340, d), oracle(x, 340, d, false)) << x << " F340." << d;
  }
}

TEST_F(realfield, exacttiesroundawayfromzero) {
  // At d decimals the exact ties are the odd multiples of 2^-(d+1).
  std::mt19937_64 gen(7);
  for (int d = 0; d <= 20; ++d) {
    for (int k = 0; k < 500; ++k) {
      // The shift leaves 44 bits, which a double holds exactly, and the low bit makes the number
      // odd. Scaling by a power of two is exact too, so the expansion has d + 1 fraction digits
      // and ends in 5.
      std::uint64_t odd = (gen() >> 20) | 1u;
      double x = std::ldexp(double(odd), -(d + 1));
      if (k % 2) x = -x;
      ASSERT_EQ(field(x, 60, d), oracle(x, 60, d, false)) << x << " F60." << d;
    }
  }
}

TEST_F(realfield, typicalfieldsagreewithoracle) {
  // The listing and gradient fields: F14.8, F6.2 and F14.7 over their usual ranges,
  // where asterisks, dropped leading zeros and signs meet.
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> small(-2.0, 2.0), wide(-2e5, 2e5);
  const int shapes[][2] = {{14, 8}, {6, 2}, {14, 7}, {4, 2}, {3, 2}};
  for (const auto& s : shapes) {
    for (int k = 0; k < 4000; ++k) {
      double x = k % 2 ? small(gen) : wide(gen) / std::pow(10.0, k % 7);
      ASSERT_EQ(field(x, s[0], s[1]), oracle(x, s[0], s[1], false))
          << x << " F" << s[0] << "." << s[1];
    }
  }
}

TEST_F(realfield, keepnegzeroagreeswithoracle) {
  textio::setsignrule(textio::signrule::keepnegzero);
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> tiny(-1e-7, 1e-7);
  for (int k = 0; k < 2000; ++k) {
    // At eight decimals, magnitudes below 5e-9 round to zero, and there the negative ones must
    // keep their sign.
    double x = tiny(gen);
    ASSERT_EQ(field(x, 14, 8), oracle(x, 14, 8, true)) << x;
  }
  EXPECT_EQ(field(-0.0, 14, 8), oracle(-0.0, 14, 8, true));
  // The rule stays in force from one write to the next, so it is put back at the end.
  textio::setsignrule(textio::signrule::plain);
}

}  // namespace
