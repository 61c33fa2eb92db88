// Fixed-column and free-format writes to files and to in-memory records.
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "textio/tests/scratch.h"

namespace {

using textio::logical;
using textio::memrecord;
using textio::value;
using textio::testsupport::failurenumber;

// NaN and Inf are written as letters at the right end of an F field; a field of two columns is too
// narrow for them and is filled with asterisks.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// When failure is not 0 the case expects that failure number and expected is not looked at, so it
// is left empty there.
struct fixedcase {
  const char* name;
  const char* format;
  std::vector<value> values;
  std::string expected;  // the file's bytes
  int failure = 0;
};

struct freecase {
  const char* name;
  std::vector<value> values;
  std::string expected;
};

// Writes through unit 20 to out.txt and hands back the file's bytes. Tables of fixed-column cases
// go through check, which calls fixed; free-format cases compare the result of free themselves.
class writer : public textio::testsupport::scratch {
protected:
  // The format is parsed inside the guarded call, so a fault in the format and a fault in the
  // write both come back as a number. Without the failure argument a caller can't tell a failed
  // write from a short file.
  std::string fixed(const char* fmt, const std::vector<value>& values, int* failure = nullptr) {
    std::remove("out.txt");
    textio::openunit(20, "out.txt", textio::openmode::openorcreate);
    int n = failurenumber(
        [&] { textio::writefixed(20, textio::parseformat(fmt), std::span<const value>(values)); });
    if (failure) *failure = n;
    // After a failure the unit is not closed; testing::reset lets go of it instead. In both cases
    // this happens before the file is read, as the text may still be in memory until then.
    if (n == 0) textio::closeunit(20);
    textio::testing::reset();
    return getfile("out.txt");
  }
  std::string free(const std::vector<value>& values) {
    std::remove("out.txt");
    textio::openunit(20, "out.txt", textio::openmode::openorcreate);
    textio::writefree(20, std::span<const value>(values));
    textio::closeunit(20);
    return getfile("out.txt");
  }
  void check(const fixedcase& c) {
    int n = 0;
    std::string got = fixed(c.format, c.values, &n);
    EXPECT_EQ(n, c.failure) << c.name;
    if (c.failure == 0) {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
};

TEST_F(writer, realfields) {
  // Rounding works on the exact binary value, with ties going away from zero: 0.001953125 is
  // exact, so its eighth decimal goes from 2 to 3. The width is tested after rounding: 999.96
  // becomes 1000.0, six columns for F5.1, and gives asterisks. The zero before the point is given
  // up when space is short, so 0.5 fits F3.2 as .50, but -0.5 needs four columns.
  const fixedcase cases[] = {
      {"exact tie away from zero", "(F14.8)", {0.001953125}, "    0.00195313\n"},
      {"negative exact tie", "(F14.8)", {-0.001953125}, "   -0.00195313\n"},
      {"just below a half unit", "(F14.8)", {1.0000000049999}, "    1.00000000\n"},
      {"rounds up to one", "(F14.8)", {0.999999995}, "    1.00000000\n"},
      {"negative rounding to zero", "(F14.8)", {-0.000000004}, "    0.00000000\n"},
      {"negative zero", "(F14.8)", {-0.0}, "    0.00000000\n"},
      {"negative rounding to last digit", "(F14.8)", {-0.000000006}, "   -0.00000001\n"},
      {"wide field", "(F6.2)", {0.5}, "  0.50\n"},
      {"exact field", "(F4.2)", {0.5}, "0.50\n"},
      {"leading zero dropped", "(F3.2)", {0.5}, ".50\n"},
      {"leading zero dropped for sign", "(F4.2)", {-0.5}, "-.50\n"},
      {"no room for sign", "(F3.2)", {-0.5}, "***\n"},
      {"six integer digits", "(F14.8)", {123456.0}, "**************\n"},
      {"five integer digits", "(F14.8)", {12345.0}, "12345.00000000\n"},
      {"five integer digits negative", "(F14.8)", {-12345.0}, "**************\n"},
      {"rounding adds an integer digit", "(F5.1)", {999.96}, "*****\n"},
      {"more decimals than the width", "(F7.200288)", {0.5}, "*******\n"},
      {"decimals leave no room for the point", "(F3.3)", {0.0}, "***\n"},
      {"not-a-number", "(F14.8)", {nan}, "           NaN\n"},
      {"minus infinity", "(F14.8)", {-inf}, "          -Inf\n"},
      {"infinity", "(F5.1)", {inf}, "  Inf\n"},
      {"not-a-number too narrow", "(F2.0)", {nan}, "**\n"},
      {"no decimals", "(F5.0)", {2.5}, "   3.\n"},
      {"no decimals below one half", "(F5.0)", {0.25}, "   0.\n"},
      {"large exact integer", "(F30.2)", {1e20}, "      100000000000000000000.00\n"},
      {"many decimals", "(F40.30)", {0.1}, "        0.100000000000000005551115123126\n"},
      {"smallest subnormal", "(F8.4)", {5e-324}, "  0.0000\n"},
      {"zero width", "(F0.0, I1)", {1.0, 2}, "2\n"},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(writer, signrule) {
  struct signcase {
    double x;
    const char* plain;
    const char* keep;
  };
  // The two rules differ only where a negative value rounds to zero. A value that keeps a digit,
  // such as -0.5, has its sign under both.
  const signcase cases[] = {
      {-0.000000004, "    0.00000000", "   -0.00000000"},
      {-0.0, "    0.00000000", "   -0.00000000"},
      {0.0, "    0.00000000", "    0.00000000"},
      {-0.5, "   -0.50000000", "   -0.50000000"},
  };
  for (const auto& c : cases) {
    memrecord r(14);
    textio::writefixed(r, "(F14.8)", {c.x});
    EXPECT_EQ(r.text(), c.plain) << c.x;
    // The rule stays in force for later writes until it is set again, so it is put back to plain
    // at the end of the pass; the next pass relies on that for its first write.
    textio::setsignrule(textio::signrule::keepnegzero);
    textio::writefixed(r, "(F14.8)", {c.x});
    EXPECT_EQ(r.text(), c.keep) << c.x;
    textio::setsignrule(textio::signrule::plain);
  }
  // The sign counts in the width: -0.00 needs five columns.
  textio::setsignrule(textio::signrule::keepnegzero);
  memrecord r(4);
  // -0.00 needs five columns and the field has four, so the leading zero goes and the sign stays.
  // In the F3.2 below even -.00 is too wide, while the plain rule drops the sign and .00 fits.
  textio::writefixed(r, "(F4.2)", {-0.0});
  EXPECT_EQ(r.text(), "-.00");
  textio::writefixed(r, "(F3.2)", {-0.001});
  EXPECT_EQ(r.text(), "*** ");
  textio::setsignrule(textio::signrule::plain);
  textio::writefixed(r, "(F3.2)", {-0.001});
  EXPECT_EQ(r.text(), ".00 ");
}

TEST_F(writer, integertextlogicalfields) {
  // In I6.3 the second number is the least count of digits, so 5 becomes 005 and the sign comes on
  // top; with I4.0 a zero has no digits and leaves four blanks. Text is moved right in a wide
  // field and cut at its right end in a narrow one. L looks at the lowest bit, so 2 is F and 3 is
  // T.
  const fixedcase cases[] = {
      {"five digits in I4", "(I4)", {12345}, "****\n"},
      {"negative fits", "(I4)", {-123}, "-123\n"},
      {"negative too wide", "(I3)", {-123}, "***\n"},
      {"zero", "(I4)", {0}, "   0\n"},
      {"least value", "(I11)", {std::numeric_limits<std::int32_t>::min()}, "-2147483648\n"},
      {"least digits", "(I6.3, I6.3)", {5, -5}, "   005  -005\n"},
      {"zero digits of zero", "(I4.0, I4.0)", {0, 3}, "       3\n"},
      {"least digits too wide", "(I3.4)", {1}, "***\n"},
      {"logical in I", "(I3)", {logical{-1}}, " -1\n"},
      {"right-justified text", "(A5)", {"---"}, "  ---\n"},
      {"bar", "(A3)", {"|"}, "  |\n"},
      {"cut text", "(A2)", {"abc"}, "ab\n"},
      {"whole text", "(A, A)", {"ab ", "c"}, "ab c\n"},
      {"logical", "(L, L)", {logical{-1}, logical{0}}, " T F\n"},
      {"wide logical", "(L3)", {logical{1}}, "  T\n"},
      {"integer in L by lowest bit", "(L2, L2)", {2, 3}, " F T\n"},
      {"lower case", "(i2, a2, l, f4.1)", {1, "x", logical{-1}, 2.5}, " 1 x T 2.5\n"},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(writer, formatcourse) {
  // The spans in the table refer to these arrays and do not copy them, so the arrays have to live
  // as long as the cases.
  static const double row[] = {0.5, -0.25};
  static const std::int32_t ints[] = {1, 2, 3};
  // After the last item the format runs on through literals and record ends and stops at the next
  // data element. Items left at the end of the format start a new record at the last inner group:
  // in (I1, (I2, I3)) the values 1 to 3 fill the first record, and 4 and 5 go through (I2, I3)
  // again. A column move shows only if something is placed after it.
  const fixedcase cases[] = {
      {"stops at the next data element", "(2I4, F14.8)", {3}, "   3\n"},
      {"column move and no item", "(1X, 5000I14)", {}, "\n"},
      {"column move and one item", "(1X, 5000I14)", {7}, "              7\n"},
      {"column move between fields", "(I2, 3X, I2)", {1, 2}, " 1    2\n"},
      {"column move at end does not lengthen", "(I2, 5X)", {1}, " 1\n"},
      {"literal after last item", "(I2, ' end')", {5}, " 5 end\n"},
      {"literals up to next data element", "('a', I2, 'b', I2, 'c')", {1}, "a 1b\n"},
      {"literal only", "('x')", {}, "x\n"},
      {"repeated literal", "(3'ab')", {}, "ababab\n"},
      {"doubled quotes", "('it''s', \"a\"\"b\")", {}, "it'sa\"b\n"},
      {"reversion", "(I2)", {1, 2, 3}, " 1\n 2\n 3\n"},
      {"reversion mid format", "(I2, I3)", {1, 2, 3}, " 1  2\n 3\n"},
      {"reversion to last group", "(I1, (I2, I3))", {1, 2, 3, 4, 5}, "1 2  3\n 4  5\n"},
      {"group repeat", "(2(I1, 'x'))", {1, 2, 3}, "1x2x\n3x\n"},
      {"nested groups", "(2(I1, 2('-')))", {1, 2}, "1--2--\n"},
      {"record end", "(I2/I2)", {1, 2}, " 1\n 2\n"},
      {"record end after last item", "(I2/)", {1}, " 1\n\n"},
      {"literals over records", "('a'/'b')", {}, "a\nb\n"},
      {"repeated record end", "(I1, 2/)", {1}, "1\n\n\n"},
      {"blanks carry no meaning",
       "( 1 2 I 1 )",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2},
       "123456789012\n"},
      {"text after format ignored", "(I2)   garbage", {4}, " 4\n"},
      {"leading blanks", "   (I2)", {4}, " 4\n"},
      {"commas may be left out", "(I1'-'I1)", {1, 2}, "1-2\n"},
      {"arrays element by element",
       "(I4, 5000F6.2)",
       {std::span<const std::int32_t>(ints, 1), std::span<const double>(row)},
       "   1  0.50 -0.25\n"},
      {"empty array gives no item",
       "(I2, I2)",
       {std::span<const double>(row, 0), std::span<const std::int32_t>(ints)},
       " 1 2\n 3\n"},
      {"data element without items", "(F5.1)", {}, "\n"},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(writer, writefailures) {
  // A repeat count of zero fails even when no item would reach it, as in (I2, 0I3) with one item.
  // A format without a data element can't use up an item however often it is repeated, so it fails
  // with 246 instead of running forever.
  const fixedcase cases[] = {
      {"I for real", "(I4)", {1.5}, "", 235},
      {"I for text", "(I4)", {"a"}, "", 235},
      {"L for real", "(L)", {1.5}, "", 235},
      {"F for integer", "(F5.1)", {1}, "", 235},
      {"F for logical", "(F5.1)", {logical{-1}}, "", 235},
      {"F for text", "(F5.1)", {"a"}, "", 235},
      {"A for integer", "(A)", {1}, "", 235},
      {"no data element", "('x')", {1}, "", 246},
      {"only controls", "(1X, /)", {1}, "", 246},
      {"zero repeat count", "(0I2)", {1}, "", 254},
      {"negative repeat count", "(-1I2)", {1}, "", 254},
      {"zero repeat count after last item", "(I2, 0I3)", {1}, "", 254},
      {"zero repeat count without items", "(0I1)", {}, "", 254},
      {"zero group repeat", "(0(I2))", {1}, "", 254},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(writer, formatparsing) {
  struct parsecase {
    std::string text;
    int failure;
  };
  // One parenthesis left open gives 241, two give 222. Blanks inside a format are dropped, so F1 4
  // . 8 is F14.8, while F14 8 reads as F148 without decimals and fails with 249. A tab is not a
  // blank and hides the opening parenthesis.
  std::vector<parsecase> cases = {
      {"", 240},
      {"   ", 240},
      {"I4", 240},
      {"\t(I4)", 240},
      {"(I4", 241},
      {"(I4, 'a'", 241},
      {"(I4, (I2)", 241},
      {"((I2)", 241},
      {"(I4, (I2", 222},
      {"(((I2)", 222},
      {"(3,I4)", 221},
      {"(I4, 3)", 221},
      {"()", 221},
      {"(I4, ())", 221},
      {"(I)", 221},
      {"(-3X)", 221},
      {"('abc)", 224},
      {"(I4, \"x)", 224},
      {"(F14)", 249},
      {"(F)", 249},
      {"(F14 8)", 249},
      {"(F1 4 . 8)", 0},
      {"(F14.)", 250},
      {"(F14.x)", 250},
      {"(I4.)", 250},
      {"(-X)", 250},
      {"(E14.8)", 251},
      {"(G10.3)", 251},
      {"(Z)", 251},
      {"(T5)", 251},
      {"(:)", 251},
      {"(H)", 251},
      {"(*)", 251},
      {"(I4;)", 251},
      {"(I4, 'x', F5.1, A, A3, L, L2, 2X, X, /)", 0},
      {"(+2I4)", 0},
      {"(0I4)", 0},
  };
  for (char c : std::string("CJKMNUVWYcjkmnuvwy"))
    cases.push_back({std::string("(") + c + ")", 226});
  // Nesting is accepted up to 20 levels with the outermost parentheses counted; the 21st level is
  // refused with 221.
  std::string deep(20, '('), deeper(21, '(');
  cases.push_back({deep + "I1" + std::string(20, ')'), 0});
  cases.push_back({deeper + "I1" + std::string(21, ')'), 221});
  // parseformat does not raise anything. It returns a format that carries its failure number, 0
  // for a good one.
  for (const auto& c : cases) EXPECT_EQ(textio::parseformat(c.text).failure(), c.failure) << c.text;
  // The failure is raised by the write that uses the format, naming it.
  std::string diag;
  int line = 0;  // where the failing call stands
  memrecord r(8);
  // Must stay directly above the failing statement, whose line the diagnostic is expected to name.
  line = __LINE__ + 1;
  EXPECT_EQ(failurenumber([&] { textio::writefixed(r, "(F14)", {1.0}); }, &diag), 249);
  EXPECT_EQ(diag,
            "text-record failure 249: error in format - illegal E, F, G or D descriptor\n"
            "parsing a record format, in-memory record\nat tests/writer_test.cpp:" +
                std::to_string(line) + "\n");
}

TEST_F(writer, freeformat) {
  static const std::int32_t none[1] = {0};
  static const std::string x78(78, 'x'), x66(66, 'x'), y100(100, 'y');
  // A record holds 79 columns. Six integers take 6 * 13 = 78 and the separator the 79th, so the
  // seventh begins a new record and the blank stays at the end of the first. After 78 letters and
  // the leading blank the separator itself no longer fits and moves to the next record, before the
  // 5. Two texts in a row get no separator. A single text of 100 characters is not split.
  const freecase cases[] = {
      {"integer", {5}, "            5\n"},
      {"least integer", {std::numeric_limits<std::int32_t>::min()}, "  -2147483648\n"},
      {"no items", {}, " \n"},
      {"only empty arrays", {std::span<const std::int32_t>(none, 0)}, " \n"},
      {"seven integers",
       {1, 2, 3, 4, 5, 6, 7},
       "            1            2            3            4            5            6 \n"
       "            7\n"},
      {"text and logical", {"Below: ", logical{-1}}, " Below:   T\n"},
      {"texts without separator", {"ab", "cd", 1, "e"}, " abcd            1 e\n"},
      {"separator triggers wrap",
       {x78, 5},
       " " + std::string(78, 'x') + "\n" + "  " + "           5\n"},
      {"item triggers wrap", {x66, 5}, " " + std::string(66, 'x') + " \n" + "            5\n"},
      {"long first piece", {y100}, " " + std::string(100, 'y') + "\n"},
      {"logicals", {logical{0}, logical{-1}}, "  F  T\n"},
      {"real", {1.5}, "                       1.5\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(free(c.values), c.expected) << c.name;
}

TEST_F(writer, inmemoryrecords) {
  // The determinant key format: "(", 2m, "I1)" into 20 characters.
  memrecord keyfmt(20);
  // The pieces take 2, 13 and 4 columns, so one blank fills the 20. The result can serve as a
  // format because blanks carry no meaning in it: it reads as (12I1).
  textio::writefree(keyfmt, {"(", 12, "I1)"});
  EXPECT_EQ(keyfmt.text(), " (           12 I1) ");
  memrecord key(50);
  // The eleventh value, 10, needs two digits in a field of one, so column 11 holds an asterisk.
  // The write goes on with the 9 and does not fail.
  textio::writefixed(key, keyfmt.text(), {1, 0, 1, 0, 1, 1, 0, 1, 0, 0, 10, 9});
  EXPECT_EQ(key.text(), "1010110100*9" + std::string(38, ' '));

  // The listing header format with two integers into 64 characters.
  const char* hdr = "('(2I4, A5,', I4, 'F6.2,  A3,', I4, 'F6.2)')";
  memrecord hdrfmt(64);
  textio::writefixed(hdrfmt, hdr, {3, 3});
  EXPECT_EQ(hdrfmt.text(), "(2I4, A5,   3F6.2,  A3,   3F6.2)" + std::string(32, ' '));
  textio::writefixed(hdrfmt, hdr, {30, 30});
  EXPECT_EQ(hdrfmt.text(), "(2I4, A5,  30F6.2,  A3,  30F6.2)" + std::string(32, ' '));
  textio::writefixed(hdrfmt, hdr, {1, 1});
  EXPECT_EQ(hdrfmt.text(), "(2I4, A5,   1F6.2,  A3,   1F6.2)" + std::string(32, ' '));
}

TEST_F(writer, listingheader) {
  struct headercase {
    std::int32_t n;
    std::vector<double> values;
    std::string expected;
  };
  std::vector<headercase> cases = {
      {3, {0.0, 2.0, 0.0}, "   3   3  ---  0.00  2.00  0.00  |  0.00  2.00  0.00\n"},
      {1, {1.0}, "   1   1  ---  1.00  |  1.00\n"},
      {30, std::vector<double>(30, 0.0), ""},
  };
  cases[2].expected = "  30  30  ---";
  for (int k = 0; k < 30; ++k) cases[2].expected += "  0.00";
  cases[2].expected += "  |";
  for (int k = 0; k < 30; ++k) cases[2].expected += "  0.00";
  cases[2].expected += "\n";
  for (const auto& c : cases) {
    memrecord hdrfmt(64);
    textio::writefixed(hdrfmt, "('(2I4, A5,', I4, 'F6.2,  A3,', I4, 'F6.2)')", {c.n, c.n});
    std::remove("out.txt");
    textio::openunit(20, "out.txt", textio::openmode::openorcreate);
    // The built format is followed by blanks up to 64 characters, which are ignored after the
    // closing parenthesis.
    textio::writefixed(20, hdrfmt.text(), {c.n, c.n, "---", c.values, "|", c.values});
    textio::closeunit(20);
    std::string got = getfile("out.txt");
    EXPECT_EQ(got, c.expected) << c.n;
    // Without the line end the width is 2 * 4 + 5 + 6n + 3 + 6n columns: 52 for n = 3, 28 for n =
    // 1 and 376 for n = 30. The long one stays a single record, because the wrapping of
    // free-format writes does not apply to a fixed-column one.
    EXPECT_EQ(got.size() - 1, c.n == 3 ? 52u : c.n == 1 ? 28u : 376u) << c.n;
  }
}

TEST_F(writer, inmemoryfailures) {
  struct memcase {
    const char* name;
    std::size_t length;
    std::function<void(memrecord&)> write;
    int failure;
  };
  // In a free write a first piece that is too long gives 219, while a later piece or separator
  // that does not fit asks for a second record and gives 220. So 5 and 6 fail in 14 columns, where
  // 13 and a separator fit but the next 12 do not. Fixed fields past the end give 219. A key of 50
  // columns takes 50 values and refuses 52, and a count of 0 is refused as a repeat count.
  const memcase cases[] = {
      {"free first piece too long", 5, [](memrecord& r) { textio::writefree(r, {5}); }, 219},
      {"free later piece past end", 14,
       [](memrecord& r) {
         textio::writefree(r, {5, 6});
       },
       220},
      {"free separator past end", 13,
       [](memrecord& r) {
         textio::writefree(r, {5, 6});
       },
       220},
      {"free pieces fit exactly", 14,
       [](memrecord& r) {
         textio::writefree(r, {5, "x"});
       },
       220},
      {"fixed field past end", 3, [](memrecord& r) { textio::writefixed(r, "(I4)", {1}); }, 219},
      {"fixed literal past end", 3, [](memrecord& r) { textio::writefixed(r, "(2X, 'ab')", {}); },
       219},
      {"fixed record end", 10,
       [](memrecord& r) {
         textio::writefixed(r, "(I1/I1)", {1, 2});
       },
       220},
      {"items outlast the format", 10,
       [](memrecord& r) {
         textio::writefixed(r, "(I1)", {1, 2});
       },
       220},
      {"key of 26 active orbitals", 50,
       [](memrecord& r) {
         std::vector<std::int32_t> occ(52, 1);
         textio::writefixed(r, "(           52 I1)", {occ});
       },
       219},
      {"key of 25 active orbitals", 50,
       [](memrecord& r) {
         std::vector<std::int32_t> occ(50, 1);
         textio::writefixed(r, "(           50 I1)", {occ});
       },
       0},
      {"key of no active orbitals", 50,
       [](memrecord& r) {
         memrecord keyfmt(20);
         textio::writefree(keyfmt, {"(", 0, "I1)"});
         std::vector<std::int32_t> occ;
         textio::writefixed(r, keyfmt.text(), {occ});
       },
       254},
  };
  for (const auto& c : cases) {
    memrecord r(c.length);
    EXPECT_EQ(failurenumber([&] { c.write(r); }), c.failure) << c.name;
  }
  // Exactly full: a free write of 5 and "x" needs 1 + 12 + 1 + 1 columns.
  memrecord r(15);
  textio::writefree(r, {5, "x"});
  EXPECT_EQ(r.text(), "            5 x");
}

TEST_F(writer, inmemoryblankfill) {
  struct fillcase {
    const char* name;
    const char* format;
    std::string expected;
  };
  // With no items, (I2) stops at its data element before anything is placed, and the old text
  // stays. A format that reaches its end, or places a literal, blanks the rest of the record.
  const fillcase cases[] = {
      {"nothing placed, stops at data element", "(I2)", "abcd"},
      {"nothing placed, ends at format end", "(1X)", "    "},
      {"literal placed", "('x')", "x   "},
      {"column move then literal", "(2X, 'y')", "  y "},
  };
  for (const auto& c : cases) {
    memrecord r(4);
    // Known text goes in first, so that columns left alone can be told from columns filled with
    // blanks.
    r.buffer() = "abcd";
    textio::writefixed(r, c.format, {});
    EXPECT_EQ(r.text(), c.expected) << c.name;
  }
  memrecord r(4);
  r.buffer() = "abcd";
  // A free write without items does not leave the old text: the whole record becomes blank.
  textio::writefree(r, {});
  EXPECT_EQ(r.text(), "    ");
}

}  // namespace
