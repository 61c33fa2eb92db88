/*
 * Feeds short texts to kit::io::load_xyz and frames to kit::io::save_xyz through string streams,
 * and compares the results to the last character. The load tests cover what is stored, what stays
 * unread in the stream, and what the outputs hold after an exception. The save tests fix the
 * column layout and the formatting state the caller gets back. Most cases sit in tables whose name
 * field labels the failure message.
 */
#include "WATERMODELS/io-xyz.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace {

// One XYZ frame. Coordinates are flat, so atom i owns xyz[3*i] to xyz[3*i + 2] and xyz is three
// times as long as elements.
struct frame {
    std::string comment;
    std::vector<std::string> elements;
    std::vector<double> xyz;
};

frame load(std::istream& is)
{
    frame f;
    kit::io::load_xyz(is, f.comment, f.elements, f.xyz);
    return f;
}

struct good_case {
    const char* name;
    std::string text;
    frame expected;
    std::string rest; // what the reader must leave in the stream
};

TEST(LoadXyz, ReadsFrames)
{
    // Blank lines between atoms are skipped, and the carriage return stays in the comment but does
    // not disturb the numbers. Reading stops once the count is reached: with "1" in the first
    // line, the second frame's count line is still in the stream.
    const good_case cases[] = {
        {"empty input", "", {}, ""},
        {"count line without newline", "3", {}, ""},
        {"count 0 and no atoms", "0\nnothing here\n", {"nothing here", {}, {}}, ""},
        {"count 0 without comment newline", "0\nc", {"c", {}, {}}, ""},
        {"extra words ignored", "1\nc\nO 1 2 3 more words\n", {"c", {"O"}, {1, 2, 3}}, ""},
        {"text after the count",
         "  2 atoms\n\tcomment  kept \n"
         "HW1 -1.5e+00 .25 7E-1\nOW 0 0 0",
         {"\tcomment  kept ", {"HW1", "OW"}, {-1.5, 0.25, 0.7, 0, 0, 0}},
         ""},
        {"empty lines skipped",
         "2\nc\n\nO 1 2 3\n\n\nH 4 5 6\n",
         {"c", {"O", "H"}, {1, 2, 3, 4, 5, 6}},
         ""},
        {"carriage returns",
         "2\r\nhello\r\nO 1 2 3\r\nH 4 5 6\r\n",
         {"hello\r", {"O", "H"}, {1, 2, 3, 4, 5, 6}},
         ""},
        {"second frame stays",
         "1\na\nO 1 2 3\n1\nb\nH 4 5 6\n",
         {"a", {"O"}, {1, 2, 3}},
         "1\nb\nH 4 5 6\n"},
        {"missing comment line", "0\n", {}, ""},
    };
    for (const good_case& c : cases) {
        std::istringstream is(c.text);
        frame f;
        // The outputs start with old contents, so the cases expecting an empty frame show that the
        // reader clears them even when the input ends before any atom.
        f.comment = "stale";
        f.elements = {"X"};
        f.xyz = {9, 9, 9};
        ASSERT_NO_THROW(kit::io::load_xyz(is, f.comment, f.elements, f.xyz)) << c.name;
        EXPECT_EQ(f.comment, c.expected.comment) << c.name;
        EXPECT_EQ(f.elements, c.expected.elements) << c.name;
        EXPECT_EQ(f.xyz, c.expected.xyz) << c.name;
        std::string rest;
        // A read that hit the end leaves state bits set, and getline would then extract nothing.
        // The '\0' delimiter does not occur in the texts, so one call takes all that remains,
        // newlines included.
        is.clear();
        std::getline(is, rest, '\0');
        EXPECT_EQ(rest, c.rest) << c.name;
    }
}

TEST(LoadXyz, ReadsConsecutiveFrames)
{
    std::istringstream is("1\na\nO 1 2 3\n1\nb\nH 4 5 6\n");
    const frame first = load(is);
    const frame second = load(is);
    EXPECT_EQ(first.elements, std::vector<std::string>{"O"});
    EXPECT_EQ(second.comment, "b");
    EXPECT_EQ(second.xyz, (std::vector<double>{4, 5, 6}));
}

struct bad_case {
    const char* name;
    std::string text;
    std::string message;
    // Number of complete atoms stored before the exception; a line that fails to parse adds
    // neither a symbol nor a coordinate.
    std::size_t atoms_read;
};

TEST(LoadXyz, RejectsBadFrames)
{
    const bad_case cases[] = {
        {"count without atoms", "3\n", "wrong number of atoms (0 instead of 3) in the XYZ stream",
         0},
        {"too few atoms", "3\nc\nO 0 0 0\nH 1 1 1",
         "wrong number of atoms (2 instead of 3) in the XYZ stream", 2},
        {"count 0 with atoms", "0\nc\nO 1 2 3\nH 1 2 3\n",
         "wrong number of atoms (2 instead of 0) in the XYZ stream", 2},
        {"no number on count line", "x\nc\nO 1 2 3\n",
         "wrong number of atoms (1 instead of 0) in the XYZ stream", 1},
        {"empty line counted", "3\nc\n\nO 1 2\n", "unexpected text at line 4 of the XYZ stream", 0},
        {"blank-only line", "2\nc\nO 1 2 3\n   \n", "unexpected text at line 4 of the XYZ stream",
         1},
        {"missing z", "1\nc\nO 1 2\n", "unexpected text at line 3 of the XYZ stream", 0},
        {"carriage return only", "1\r\nc\r\n\r\n", "unexpected text at line 3 of the XYZ stream",
         0},
        {"word for a number", "1\nc\nO 1 two 3\n", "unexpected text at line 3 of the XYZ stream",
         0},
        {"line 12", "2\nc\nO 1 2 3\n\n\n\n\n\n\n\n\nH x\n",
         "unexpected text at line 12 of the XYZ stream", 1},
    };
    for (const bad_case& c : cases) {
        std::istringstream is(c.text);
        frame f;
        try {
            kit::io::load_xyz(is, f.comment, f.elements, f.xyz);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
        EXPECT_EQ(f.elements.size(), c.atoms_read) << c.name;
        EXPECT_EQ(f.xyz.size(), 3 * c.atoms_read) << c.name;
    }
}

TEST(LoadXyz, FailureLeavesStreamAfterFailingLine)
{
    std::istringstream is("3\nc\nO 1 2 3\nH 1 2\nH 4 5 6\n");
    frame f;
    EXPECT_THROW(kit::io::load_xyz(is, f.comment, f.elements, f.xyz), std::runtime_error);
    EXPECT_EQ(f.comment, "c");
    EXPECT_EQ(f.elements, std::vector<std::string>{"O"});
    std::string rest;
    std::getline(is, rest, '\0');
    EXPECT_EQ(rest, "H 4 5 6\n");
}

TEST(LoadXyz, AbsurdCountIsAStorageFailure)
{
    // The second count exceeds 64 bits; the third is 2^62, which fits, but that many doubles would
    // need 2^65 bytes. Only std::exception is required, because containers may report either
    // length_error or bad_alloc, and neither is a runtime_error.
    for (const char* text : {"-3\nc\n", "99999999999999999999\nc\n", "4611686018427387904\nc\n"}) {
        std::istringstream is(text);
        frame f;
        EXPECT_THROW(kit::io::load_xyz(is, f.comment, f.elements, f.xyz), std::exception) << text;
    }
}

struct save_case {
    const char* name;
    frame f;
    std::string text;
};

TEST(SaveXyz, WritesExactText)
{
    // Symbols are padded on the right to 5 characters and each number on the left to 18, so a
    // three-digit exponent uses up padding, not width. "Oxygen7" is longer than its field: it is
    // kept whole and shifts the numbers by two.
    const save_case cases[] = {
        {"empty frame", {"", {}, {}}, "    0\n\n"},
        {"two atoms",
         {"water.xyz", {"O", "HW1"}, {0, -1.5, 123456.789, 1e-300, -0.0, 2.5e100}},
         "    2\nwater.xyz\n"
         "O       0.000000000e+00  -1.500000000e+00   1.234567890e+05\n"
         "HW1    1.000000000e-300  -0.000000000e+00  2.500000000e+100\n"},
        {"long symbol",
         {"c", {"Oxygen7"}, {1, 2, 3}},
         "    1\nc\nOxygen7   1.000000000e+00   2.000000000e+00   3.000000000e+00\n"},
        {"rounding to 9 digits",
         {"", {"H"}, {0.1234567895, 9.99999999951, -2.0000000004}},
         "    1\n\nH       1.234567895e-01   1.000000000e+01  -2.000000000e+00\n"},
    };
    for (const save_case& c : cases) {
        std::ostringstream os;
        kit::io::save_xyz(os, c.f.comment, c.f.elements, c.f.xyz);
        EXPECT_EQ(os.str(), c.text) << c.name;
        // Precision is the one setting that stays changed: a new stream has 6.
        EXPECT_EQ(os.precision(), 9) << c.name;
        EXPECT_EQ(os.flags(), std::ostringstream().flags()) << c.name;
        EXPECT_EQ(os.width(), 0) << c.name;
    }
}

TEST(SaveXyz, CountFollowsEntryFlagsWhichAreRestored)
{
    std::ostringstream os;
    os.setf(std::ios::left, std::ios::adjustfield);
    os.setf(std::ios::fixed, std::ios::floatfield);
    const std::ios::fmtflags entry = os.flags();
    kit::io::save_xyz(os, "c", {"O"}, {0.5, 0, 0});
    // The count obeys the caller's left adjustment and becomes "1    ", while the atom line is
    // scientific despite the caller's fixed.
    EXPECT_EQ(os.str(), "1    \nc\nO       5.000000000e-01   0.000000000e+00   0.000000000e+00\n");
    EXPECT_EQ(os.flags(), entry);
    EXPECT_EQ(os.precision(), 9);
}

TEST(SaveXyzDeathTest, StopsOnCoordinateCountMismatch)
{
    std::ostringstream os;
    // Two elements need six coordinates and get three.
    EXPECT_DEATH(kit::io::save_xyz(os, "c", {"O", "H"}, {1, 2, 3}),
                 "kit::io::save_xyz.*3\\*elements.size\\(\\) == xyz.size\\(\\)");
}

} // namespace
