// Arbitrary input never breaks the routines: every read and write either succeeds or
// ends in one of the failures its operation can raise.
#include <random>
#include <set>
#include <vector>

#include "textio/tests/scratch.h"

namespace {

using textio::testsupport::failurenumber;

class robustness : public textio::testsupport::scratch {};

// A character listed several times in the alphabet is drawn more often, which is how blanks,
// commas and parentheses are favoured. The alphabet must not be empty, since its size is the
// divisor.
std::string randomtext(std::mt19937_64& gen, std::size_t n, std::string_view alphabet) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[gen() % alphabet.size()]);
  return s;
}

TEST_F(robustness, randomrecordsforallitemkinds) {
  std::mt19937_64 gen(3);
  const std::string alphabet = "0123456789     ,,//**..+-eEdDtTfFiInNaA'\"\\;()\t\r\nxyz\x01";
  // Besides success, a read may meet the end of the file (217), an unknown token (225) or a value
  // that does not convert (231).
  const std::set<int> allowed = {0, 217, 225, 231};
  for (int k = 0; k < 3000; ++k) {
    putfile("in.txt", randomtext(gen, gen() % 60, alphabet));
    // Opening the same name on the same unit again changes nothing, so without this reset the unit
    // would stay connected as the last round left it.
    textio::testing::reset();
    textio::openunit(11, "in.txt", textio::openmode::mustexist);
    std::int32_t i = 0;
    double r = 0;
    std::string t(2, ' ');
    std::vector<double> v(4);
    for (int read = 0; read < 3; ++read) {
      // The repeated text and integer make later values overwrite earlier ones in the same list.
      // The three reads follow one another through the file until one fails.
      int n = failurenumber([&] { textio::readfree(11, {i, r, t, v, t, i}); });
      ASSERT_TRUE(allowed.count(n)) << n;
      if (n) break;
    }
  }
}

TEST_F(robustness, randomformats) {
  std::mt19937_64 gen(4);
  const std::string alphabet = "(((()))),,,0123456789IFALXiaflx/'\"  .-+EGCW";
  const std::set<int> parsing = {0, 221, 222, 224, 226, 240, 241, 249, 250, 251};
  const std::set<int> writing = {0, 219, 220, 235, 246, 254};
  static const double reals[] = {1.5, -2.25, 1e300};
  static const std::int32_t ints[] = {1, -20, 300};
  for (int k = 0; k < 5000; ++k) {
    std::string text = "(" + randomtext(gen, gen() % 24, alphabet);
    textio::format f = textio::parseformat(text);
    ASSERT_TRUE(parsing.count(f.failure())) << text << ": " << f.failure();
    if (f.failure()) continue;
    textio::memrecord rec(gen() % 40);
    const std::vector<textio::value> values = {std::span<const std::int32_t>(ints, gen() % 4),
                                               "abc", std::span<const double>(reals, gen() % 4),
                                               textio::logical{-1}};
    std::span<const textio::value> some(values.data(), gen() % (values.size() + 1));
    int n = failurenumber([&] { textio::writefixed(rec, f, some); });
    ASSERT_TRUE(writing.count(n)) << text << ": " << n;
  }
}

}  // namespace
