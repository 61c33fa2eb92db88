// Free-format reads: token rules, nulls, slash, repeat counts, records and failures.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "textio/tests/scratch.h"

namespace {

using textio::item;
using textio::testsupport::failurenumber;

// Items of one or more reads, described as text: i = integer (starts at 7), r = real
// (starts at -1), tN = text of N characters (starts as N '?'), | = the next read.
// The result shows every item after the reads, separated by blanks; texts in brackets.
struct readcase {
  const char* name;
  // A std::string rather than a char pointer, so that a row can hold a NUL inside its input.
  std::string input;
  const char* items;
  const char* expected;  // or the failure number
  // 0 stands for a run that succeeds. Only then is expected compared, which is why failing rows
  // leave it empty.
  int failure = 0;
};

// The shortest text that reads back as the same double, so 0.1 shows as "0.1", and 4.9e-324, the
// smallest subnormal, as "5e-324".
std::string show(double v) {
  char b[40];
  return std::string(b, std::to_chars(b, b + sizeof b, v).ptr);
}

struct readrun {
  std::vector<std::int32_t> ints;
  std::vector<double> reals;
  std::vector<std::string> texts;
  std::string result;

  void run(const std::string& layout) {
    std::vector<std::vector<char>> reads(1);
    std::vector<std::vector<std::size_t>> lengths(1);
    for (std::size_t p = 0; p < layout.size(); ++p) {
      char c = layout[p];
      if (c == '|') {
        reads.emplace_back(), lengths.emplace_back();
        continue;
      }
      std::size_t n = 0;
      if (c == 't') n = std::size_t(layout[++p] - '0');
      reads.back().push_back(c);
      lengths.back().push_back(n);
    }
    // Places are allocated up front so that items stay valid.
    std::size_t ni = 0, nr = 0, nt = 0;
    for (auto& r : reads)
      for (char c : r) (c == 'i' ? ni : c == 'r' ? nr : nt)++;
    ints.assign(ni, 7), reals.assign(nr, -1.0), texts.clear();
    for (std::size_t k = 0; k < reads.size(); ++k)
      for (std::size_t j = 0; j < reads[k].size(); ++j)
        if (reads[k][j] == 't') texts.emplace_back(lengths[k][j], '?');
    std::size_t ii = 0, ir = 0, it = 0;
    for (auto& r : reads) {
      std::vector<item> items;
      for (char c : r) {
        if (c == 'i') items.emplace_back(ints[ii++]);
        if (c == 'r') items.emplace_back(reals[ir++]);
        if (c == 't') items.emplace_back(texts[it++]);
      }
      textio::readfree(11, std::span<const item>(items));
    }
    ii = ir = it = 0;
    for (auto& r : reads)
      for (char c : r) {
        if (!result.empty()) result += ' ';
        if (c == 'i') result += std::to_string(ints[ii++]);
        if (c == 'r') result += show(reals[ir++]);
        if (c == 't') result += "[" + texts[it++] + "]";
      }
  }
};

class reader : public textio::testsupport::scratch {
protected:
  // Runs one row from a fresh in.txt to the comparison. The unit number must be the one that
  // readrun::run reads from.
  void check(const readcase& c) {
    SCOPED_TRACE(c.name);
    putfile("in.txt", c.input);
    textio::openunit(11, "in.txt", textio::openmode::mustexist);
    readrun r;
    // The whole run is inside the call, so a failure in any of the reads of a row counts, not just
    // one in the first.
    int n = failurenumber([&] { r.run(c.items); });
    EXPECT_EQ(n, c.failure) << c.name;
    if (c.failure == 0) {
      EXPECT_EQ(r.result, c.expected) << c.name;
    }
    // Done after failing rows too, because the next row writes in.txt and opens unit 11 again.
    textio::testing::reset();
  }
};

TEST_F(reader, numbers) {
  const readcase cases[] = {
      {"real truncated for integer", "2.7 -2.7 1e3\n", "iii", "2 -2 1000"},
      {"sign begins exponent", "1.0-3\n", "r", "0.001"},
      {"D exponent", "1.5d2 1.5D+2 2D-1\n", "rrr", "150 150 0.2"},
      {"lone point", ".\n", "r", "0"},
      {"lone point for integer", ".\n", "i", "", 231},
      {"lone sign", "- +\n", "rr", "0 0"},
      {"exponent without mantissa", "E5 e-2\n", "rr", "0 0"},
      {"exponent letter without digits", "1.5E 2.5e+ 3.0d\n", "rrr", "1.5 2.5 3"},
      {"plus sign", "+4 +4.5 -0 -0.0\n", "irrr", "4 4.5 0 -0"},
      {"nearest double", "0.1 2.2250738585072014e-308 4.9e-324\n", "rrr",
       "0.1 2.2250738585072014e-308 5e-324"},
      {"beyond double range", "1e400 -1e400 1e-400\n", "rrr", "inf -inf 0"},
      {"integer for real", "3 -9223372036854775808\n", "rr", "3 -9223372036854775808"},
      {"eight-byte integer for real", "9223372036854775807\n", "r", "9223372036854775808"},
      {"beyond eight bytes", "9223372036854775808\n", "r", "", 231},
      {"beyond eight bytes negative", "-9223372036854775809\n", "r", "", 231},
      {"many digits", "00000000000000000000000000012 1.00000000000000000000000000001\n", "ir",
       "12 1"},
      {"beyond four bytes for integer", "2147483648\n", "i", "", 231},
      {"four-byte limits", "2147483647 -2147483648 -2147483648.9\n", "iii",
       "2147483647 -2147483648 -2147483648"},
      {"real beyond four bytes for integer", "3e9\n", "i", "", 231},
      {"bad character after number", "1.5abc\n", "r", "", 231},
      {"number ends at semicolon", "1;2\n", "ii", "1 2"},
      {"number ends at parenthesis and NUL", std::string("1)\n2\0\n", 6), "i|i", "1 2"},
      {"parenthesis after number is a token", "1)\n", "ii", "", 225},
      {"unknown token", "abc\n", "r", "", 225},
      {"star alone", "*\n", "r", "", 225},
      {"close parenthesis", ")\n", "r", "", 225},
      {"open parenthesis", "(1,2)\n", "r", "", 225},
      {"control character", "\x01\n", "i", "", 225},
  };
  for (const auto& c : cases) check(c);
}

// True is stored as -1 and false as 0, in reals as well. A misspelled infinity or not-a-number is
// no token and gives 225; a correct one meant for an integer gives 231.
TEST_F(reader, logicalsinfinitiesnan) {
  // After its first letters a logical is skipped up to a separator, and a semicolon doesn't end
  // it: "Tx;y,F" is two values. For numbers, "1;2" is two values because the semicolon does end
  // the first.
  const readcase cases[] = {
      {"logicals for integers", "T F .true. .F. t false\n", "iiiiii", "-1 0 -1 0 -1 0"},
      {"logicals for reals", "T .f\n", "rr", "-1 0"},
      {"logical skips to separator", "Tx;y,F\n", "ii", "-1 0"},
      {"infinity", "inf -Inf +INFINITY Infinity\n", "rrrr", "inf -inf inf inf"},
      {"misspelled infinity", "infin\n", "r", "", 225},
      {"infinity followed by junk", "Infx\n", "r", "", 225},
      {"short infinity", "in\n", "r", "", 225},
      {"not-a-number", "NaN nan(7ff8) NAN()\n", "rrr", "nan nan nan"},
      {"misspelled not-a-number", "nab\n", "r", "", 225},
      {"not-a-number open payload", "nan(12\n", "r", "", 225},
      {"not-a-number bad payload", "nan(xy)\n", "r", "", 225},
      {"infinity for integer", "inf\n", "i", "", 231},
      {"not-a-number for integer", "nan\n", "i", "", 231},
  };
  for (const auto& c : cases) check(c);
}

// A comma that ends a value adds no null, even when the record ends after it: "1,\n2\n" gives 1 2.
// A comma that comes first on a record does: "1\n,2\n" gives 1 7 2.
TEST_F(reader, separatorsandnulls) {
  // A slash ends the read, leaves the remaining items as they were and drops the rest of its
  // record: "/ 1\n2\n" with "ii|i" gives 7 7 2. End of file before all items are served is 217.
  const readcase cases[] = {
      {"double comma", "1,,3\n", "iii", "1 7 3"},
      {"comma first on record", ",5\n", "ii", "7 5"},
      {"blanks before first comma", "   ,5\n", "ii", "7 5"},
      {"commas with blanks between", "1 , , 3\n", "iii", "1 7 3"},
      {"comma first after a value record", "1\n,2\n", "iii", "1 7 2"},
      {"trailing comma then next record", "1,\n2\n", "ii", "1 2"},
      {"tabs and semicolons", "1\t2;3 ; 4\n", "iiii", "1 2 3 4"},
      {"values over records", "1 2\n3 4\n5\n", "iii|i", "1 2 3 5"},
      {"blank and empty records passed over", "\n   \n\t\n1\n\n2\n", "ii", "1 2"},
      {"last line without line feed", "1 2\n3", "ii|i", "1 2 3"},
      {"slash", "1 / 5\n", "iii", "1 7 7"},
      {"slash first", "/ 1\n2\n", "ii|i", "7 7 2"},
      {"slash after comma", "1,/\n", "ii", "1 7"},
      {"read past end", "1\n", "ii", "", 217},
      {"empty file", "", "i", "", 217},
  };
  for (const auto& c : cases) check(c);
}

// A read without items takes exactly one record, even a blank or empty one, whereas a read with
// items passes over blank records. With no record left it fails with 217, as in "i|" on a file of
// one line.
TEST_F(reader, readswithoutitems) {
  const readcase cases[] = {
      {"consumes one record", "1\n2\n", "|i", "2"},
      {"consumes a blank record", "  \n2\n", "|i", "2"},
      {"consumes an empty record", "\n2\n", "|i", "2"},
      {"at end of file", "", "", "", 217},
      {"after the last record", "1\n", "i|", "", 217},
  };
  for (const auto& c : cases) check(c);
}

// Copies of a repeated value carry over from item to item, also to another kind, but not to the
// next read: "3*4\n5\n" with "ii|i" gives 4 4 5. A count with nothing after the star stands for
// that many nulls.
TEST_F(reader, repeatcounts) {
  // Each copy is fitted to its own item: "3*He" into lengths 2, 1 and 3 gives "He", "H" and "He ".
  // A copy of bare text that reaches a real item must read as a number, so "2*1.5" passes and
  // "2*ab" fails with 225. A zero before the star is no count: "0*" is the number 0, and the star
  // fails only if a second item asks for it.
  const readcase cases[] = {
      {"repeated value", "3*1.5\n", "rrr", "1.5 1.5 1.5"},
      {"repeated nulls", "2* 5\n", "iii", "7 7 5"},
      {"repeated nulls then comma", "2*,5\n", "iii", "7 7 5"},
      {"repeated nulls at end of record", "2*\n5\n", "iii", "7 7 5"},
      {"repeated nulls then slash", "2*/5\n", "iii", "7 7 7"},
      {"copies dropped at end of read", "3*4\n5\n", "ii|i", "4 4 5"},
      {"copies run over items of the next kind", "2*4\n", "ir", "4 4"},
      {"zero star is no repeat count", "0*5\n", "ii", "", 225},
      {"zero star is a number", "0*\n", "i", "0"},
      {"repeat count of a real is no count", "1.5*2\n", "rr", "", 225},
      {"huge count is a number", "99999999999*1\n", "rr", "", 225},
      {"repeated logical", "2*T\n", "ii", "-1 -1"},
      {"repeated text", "2*'ab' x\n", "t2t2t2", "[ab] [ab] [x ]"},
      {"repeated bare text", "3*He\n", "t2t1t3", "[He] [H] [He ]"},
      {"repeated number to text item", "2*12\n", "it2", "12 [12]"},
      {"repeated text to real item", "2*1.5\n", "t3r", "[1.5] 1.5"},
      {"repeated bad text to real item", "2*ab\n", "t2r", "", 225},
      {"text zero star is bare text", "0*x\n", "t3", "[0*x]"},
      {"text digits", "12 3\n", "t1t2", "[1] [3 ]"},
  };
  for (const auto& c : cases) check(c);
}

// Bare text ends at a blank, comma or slash but keeps a semicolon. In "ab,cd/ef" the slash ends
// the read, so the third item keeps its question marks.
TEST_F(reader, texts) {
  // Quoted text runs over the end of a record without adding a character, and so does bare text
  // that ends in a backslash. End of file inside either one is 225, not 217. Empty quotes are a
  // value, not a null: the item is filled with blanks.
  const readcase cases[] = {
      {"bare text cut", "He1\n", "t2", "[He]"},
      {"bare text padded", "H\n", "t2", "[H ]"},
      {"bare text ends at separators", "ab,cd/ef\n", "t2t2t2", "[ab] [cd] [??]"},
      {"bare text keeps semicolon", "a;b\n", "t3", "[a;b]"},
      {"quoted", "'a b' \"c'd\"\n", "t4t4", "[a b ] [c'd ]"},
      {"doubled quote", "'it''s'\n", "t4", "[it's]"},
      {"quoted over records", "'ab\ncd' 5\n", "t5i", "[abcd ] 5"},
      {"end of file in quote", "'ab\n", "t2", "", 225},
      {"character after closing quote begins next token", "'ab'cd\n", "t2t2", "[ab] [cd]"},
      {"continued bare text", "ab\\\ncd e\n", "t5t1", "[abcd ] [e]"},
      {"end of file after continuation", "ab\\\n", "t4", "", 225},
      {"quoted for integer", "'1'\n", "i", "", 231},
      {"quoted for real", "\"1.5\"\n", "r", "", 231},
      {"empty quoted", "''\n", "t2", "[  ]"},
  };
  for (const auto& c : cases) check(c);
}

// A carriage return ends a number but is no separator. After the last value it goes with the rest
// of the record; when another item is wanted it is met as an unknown token, 225. Bare text takes
// it in as an ordinary character.
TEST_F(reader, carriagereturns) {
  const readcase cases[] = {
      {"number before carriage return, last value taken", "1 2\r\n3\r\n", "ii|i", "1 2 3"},
      {"number before carriage return, value after", "1\r\n2\r\n", "ii", "", 225},
      {"bare text keeps carriage return", "He\r\n", "t3", "[He\r]"},
      {"real before carriage return", "1.5\r\n", "r", "1.5"},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(reader, arrays) {
  putfile("in.txt", "3 1.5 2.5 3.5\n4\n");
  textio::openunit(11, "in.txt", textio::openmode::mustexist);
  std::int32_t n = 0;
  std::vector<double> v(3), none;
  // The empty array asks for no value, so four values satisfy the three items.
  textio::readfree(11, {n, v, none});
  EXPECT_EQ(n, 3);
  EXPECT_EQ(v, (std::vector<double>{1.5, 2.5, 3.5}));
  std::vector<std::int32_t> empty;
  textio::readfree(11, {empty});  // only empty arrays: one record consumed
  // Fails with 217 because the read above took the record "4", the last one in the file.
  EXPECT_EQ(failurenumber([&] { textio::readfree(11, {n}); }), 217);
}

// A growing array takes its storage as the values come: a count far beyond the data
// ends in the end-of-file failure with no more memory than the values read.
TEST_F(reader, growingarrays) {
  struct growcase {
    const char* name;
    std::string input;
    std::vector<double> before;
    std::size_t n;
    std::vector<double> after;
    int failure;
  };
  const growcase cases[] = {
      {"over two records", "1 2 3\n4 5\n", {}, 5, {1, 2, 3, 4, 5}, 0},
      {"values beyond n dropped", "1 2 3\n", {}, 2, {1, 2}, 0},
      {"slash keeps what was held, zeros beyond", "1,,/\n", {9, 8, 7}, 5, {1, 8, 7, 0, 0}, 0},
      {"null values", ",2\n", {}, 2, {0, 2}, 0},
      {"repeat count", "3*1.5\n", {}, 3, {1.5, 1.5, 1.5}, 0},
      {"count without data", "1 2\n", {}, 1000000000, {1, 2}, 217},
  };
  for (const auto& c : cases) {
    textio::testing::reset();
    putfile("in.txt", c.input);
    textio::openunit(11, "in.txt", textio::openmode::mustexist);
    std::vector<double> v = c.before;
    EXPECT_EQ(failurenumber([&] { textio::readfree(11, {item(v, c.n)}); }), c.failure) << c.name;
    if (c.failure) {
      EXPECT_LT(v.capacity(), 1000u) << c.name;
      v.resize(c.after.size());
    }
    EXPECT_EQ(v, c.after) << c.name;
  }
  // Integers, beside fixed items in one read.
  putfile("in.txt", "4 10 20 30 40 x\n");
  textio::testing::reset();
  textio::openunit(11, "in.txt", textio::openmode::mustexist);
  std::int32_t n = 0;
  std::vector<std::int32_t> k;
  std::string t(1, ' ');
  textio::readfree(11, {n, item(k, 4), t});
  EXPECT_EQ(k, (std::vector<std::int32_t>{10, 20, 30, 40}));
  EXPECT_EQ(t, "x");
}

TEST_F(reader, recordshapes) {
  putfile("in.txt", "1 2 3\n\n4,,5\n3*1 / 7\n2*\n1,\n,1\n  0.5D0 T 'a b'\n");
  textio::openunit(11, "in.txt", textio::openmode::mustexist);
  EXPECT_EQ(textio::readshape(11), (std::vector<std::size_t>{3, 0, 3, 3, 2, 1, 2, 3}));
  EXPECT_EQ(textio::readshape(11), std::vector<std::size_t>{});  // nothing left
  putfile("bad.txt", "1 2\n3 x\n");
  textio::openunit(12, "bad.txt", textio::openmode::mustexist);
  EXPECT_EQ(failurenumber([&] { textio::readshape(12); }), 225);
}

TEST_F(reader, longrecords) {
  // A record far longer than any buffer block, and many records.
  std::string line;
  // With 300000 values, each record is close to 2.9 million characters long.
  std::vector<double> expect(300000);
  for (std::size_t i = 0; i < expect.size(); ++i) {
    // A quarter is exact in binary, so the comparisons below can ask for equality.
    expect[i] = double(i) + 0.25;
    line += std::to_string(i) + ".25 ";
  }
  putfile("in.txt", line + "\n" + line + "\n7\n");
  textio::openunit(11, "in.txt", textio::openmode::mustexist);
  std::vector<double> v(expect.size());
  textio::readfree(11, {v});
  EXPECT_EQ(v, expect);
  std::vector<double> w(expect.size());
  textio::readfree(11, {w});
  EXPECT_EQ(w, expect);
  std::int32_t k = 0;
  // Reading 7 shows that the second long record was consumed to its end and no further.
  textio::readfree(11, {k});
  EXPECT_EQ(k, 7);
}

}  // namespace

namespace {

// The shortcut for plain reals gives the same bits, and the same failures, as the full
// token rules, over many spellings.
TEST_F(reader, plainrealshortcutmatchesfullrules) {
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> exps(-330, 310), pick(0, 11);
  const char* separators[] = {" ", "  ", ",", " , ", "\t", "\n", ";", " \n ", ",\n"};
  std::string text;
  std::size_t count = 0;
  char buf[64];
  for (int k = 0; k < 20000; ++k) {
    double x = mant(gen) * std::pow(10.0, exps(gen) / 10);
    std::string v;
    switch (pick(gen)) {
      case 0: v = std::string(buf, std::to_chars(buf, buf + 64, x).ptr); break;
      case 1:
        v = std::string(buf, std::to_chars(buf, buf + 64, x, std::chars_format::fixed, k % 12).ptr);
        break;
      case 2:
        v = std::string(buf,
                        std::to_chars(buf, buf + 64, x, std::chars_format::scientific, k % 17).ptr);
        break;
      case 3: std::snprintf(buf, 64, "%.8E", x), v = buf; break;
      case 4: std::snprintf(buf, 64, "%.12e", x), v = buf, v[v.find('e')] = 'd'; break;
      case 5: std::snprintf(buf, 64, "%.6e", x), v = buf, v.erase(v.find('e'), 1); break;  // 1.5-03
      case 6: std::snprintf(buf, 64, "%+.9f", x), v = buf; break;
      case 7: v = std::to_string(std::int64_t(std::fmod(x * 1e6, 9e18))); break;
      case 8: std::snprintf(buf, 64, "%.3f", x), v = buf, v.erase(0, v.find('.')); break;  // .123
      case 9: std::snprintf(buf, 64, "%.0f.", std::fabs(x) * 1000), v = buf; break;        // 12.
      case 10:
        std::snprintf(buf, 64, "%.5e", x), v = buf, v.resize(v.find('e') + 1);
        break;  // 1.5e
      case 11: std::snprintf(buf, 64, "%.4E", x), v = buf; break;
    }
    if (v.find_first_of(".eEdD") == std::string::npos && v.size() > 18)
      v += '.';  // digits alone may pass 8 bytes
    text += v;
    text += separators[k % 9];
    ++count;
  }
  text += "\n";
  auto readall = [&](bool full, std::vector<double>& out) {
    putfile("in.txt", text);
    textio::testing::reset();
    textio::testing::plainreader(full);
    textio::openunit(11, "in.txt", textio::openmode::mustexist);
    out.assign(count, -7.0);
    int n = failurenumber([&] { textio::readfree(11, {out}); });
    textio::testing::plainreader(false);
    return n;
  };
  std::vector<double> fast, full;
  int nfast = readall(false, fast), nfull = readall(true, full);
  EXPECT_EQ(nfast, 0);
  EXPECT_EQ(nfull, 0);
  ASSERT_EQ(fast.size(), full.size());
  for (std::size_t i = 0; i < fast.size(); ++i)
    ASSERT_EQ(std::memcmp(&fast[i], &full[i], sizeof(double)), 0)
        << i << ": " << fast[i] << " " << full[i];
  // Tokens that look like plain reals but are not: the same failure either way.
  const char* bad[] = {"1.5abc", "-nan(e)", "1.5e5x",         "-.e1",
                       "1.0.0",  "0x1p3",   "1e999999999999", ".5_"};
  for (const char* b : bad) {
    std::vector<double> one;
    text = std::string(b) + "\n";
    count = 1;
    EXPECT_EQ(readall(false, one), readall(true, one)) << b;
  }
}

// The shortcuts for plain integers and reals against the full rules: every value, every
// failure and its diagnostic (unit, record) the same, read as the step listings are read
// and item by item of each kind.
TEST_F(reader, shortcutsmatchfullrules) {
  const std::string records[] = {
      " 1 1 0 1 | 0 1 1 0 |    0.0025437122\n 0 0 1 1 | 1 1 0 0 | -0.9018380932\n",
      "+1 -0 007 -000000012 | 2147483647 -2147483648 2147483648 -2147483649 | 1\n",
      "999999999 1000000000 -999999999 -1000000000 | 12345678901234567890 9223372036854775807 "
      "9223372036854775808 0 | 0\n",
      "1,2,,3 | 4/5 6 7 | 8\n",
      "1;2;3\t4 |\t5\t6 ;7 8 | 9\n",
      "3*1 2 | 2* 4 0 | 1\n",
      "3*-2 1 | 1*0 0 0 0 | 2*5\n",
      "1 2\n\n   \n3 4 | 5 6\n 7 8 | 2.5\n",
      ",1 2 3 | 4 5 6 7 | 8\n",
      "1 2 3 4, | 5 6 7 8 |,\n",
      "1.5 -2.7 1e3 1.0-3 | 1.5d2 . -. 0 | .5\n",
      "1 2 3 4 | 5 6 7 8 | 9",
      "1 2 3 4 | 5 6 7 8 | 9\r\n1 2 3 4 | 5 6 7 8\r\n",
      "1 2) 3 4 | 5 6 7 8 | 9\n",
      "1 2 3x 4 | 5 6 7 8 | 9\n",
      "1 2 3 0* | 5 6 7 8 | 9\n",
      "T F .true. 4 | 5 6 7 8 | inf\n",
      "1 2 3 4 | 5 6 7 8 | -nan\n",
      "1 2 3 4 | 5 6 7\n",
      "1 2 '3' 4 | 5 6 7 8 | 9\n",
      std::string("1\0 2 3 4 | 5 6 7 8 | 9\n", 23),
      "-1-2 3 4 | 5 6 7 8 | 9\n",
      "1e 2 3 4 | 5 6 7 8 | 9\n",
      "- 2 3 4 | 5 6 7 8 | 9\n",
      "He1 5 2.5 He 6 1\n",
      "'q''x' 5 1 \"ab\nc\" 6 2\n",
      "ab\\\ncd 5 1 ef\\\n",
      "2*Z 5 1 0*a 6 2\n",
      "12 5 1\tX,7,1.5 ;Y 4 1\n",
      "a/b 4 1\n",
      "Q\r\n4 1 |\r 2\n",
  };
  // items of one read: a = four growing integers, b = text, r = real, i = integer
  const char* shapes[] = {"abab r", "iiii", "r r r r", "bir", "a", "bbbbbb"};
  for (const std::string& rec : records) {
    for (const char* shape : shapes) {
      auto readall = [&](bool full) {
        putfile("in.txt", rec);
        textio::testing::reset();
        textio::testing::throwonfailure(true);
        textio::testing::plainreader(full);
        textio::openunit(11, "in.txt", textio::openmode::mustexist);
        std::string out;
        int n = 0;
        for (int r = 0; r < 12 && n == 0; ++r) {
          std::vector<std::int32_t> a1, a2;
          std::int32_t i = 7;
          double x = -1.0;
          std::string t1(1, '?'), t2(2, '?');
          std::vector<item> items;
          int as = 0, bs = 0;
          for (const char* c = shape; *c; ++c) {
            if (*c == 'a') items.emplace_back(as++ ? a2 : a1, 4);
            if (*c == 'b') items.emplace_back(bs++ ? t2 : t1);
            if (*c == 'r') items.emplace_back(x);
            if (*c == 'i') items.emplace_back(i);
          }
          std::string diag;
          n = failurenumber([&] { textio::readfree(11, std::span<const item>(items)); }, &diag);
          for (std::int32_t v : a1) out += std::to_string(v) + ' ';
          for (std::int32_t v : a2) out += std::to_string(v) + ' ';
          std::uint64_t bits;
          std::memcpy(&bits, &x, sizeof bits);
          out += t1 + t2 + ' ' + std::to_string(i) + ' ' + std::to_string(bits) + ' ' +
                 std::to_string(n) + diag + '\n';
        }
        textio::testing::plainreader(false);
        return out;
      };
      EXPECT_EQ(readall(false), readall(true)) << shape << " on " << rec;
    }
  }
}

}  // namespace
