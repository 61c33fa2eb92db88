/*
 * Pins down how kit::is_water recognises and reorders water, and what kit::make_water_elements
 * writes. Without reordering, the symbols alone decide; with it, hydrogens are matched to oxygens
 * by distance and both arrays are permuted in place. Tables of small geometries drive the tests,
 * and make_frame turns their atoms into the two parallel arrays that is_water takes.
 */
#include "WATERMODELS/xyz-water-utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

struct atom {
    std::string symbol;
    double x, y, z;
};

// Atom a has its symbol in elements[a] and its coordinates in xyz[3a] to xyz[3a + 2], so the two
// arrays must be permuted together.
struct frame {
    std::vector<std::string> elements;
    std::vector<double> xyz;
};

frame make_frame(const std::vector<atom>& atoms)
{
    frame f;
    for (const atom& a : atoms) {
        f.elements.push_back(a.symbol);
        f.xyz.insert(f.xyz.end(), {a.x, a.y, a.z});
    }
    return f;
}

// Molecule m in water order: oxygen Om at (4m, 0, 0), hydrogens Am and Bm 0.96 away.
std::vector<atom> cluster_in_water_order(int nw)
{
    std::vector<atom> atoms;
    for (int m = 0; m < nw; ++m) {
        // At a spacing of 4, HA of one molecule is 4 - 0.96 = 3.04 from the next oxygen, well
        // beyond the 1.3 cutoff, so no hydrogen has two candidates.
        const double x = 4.0 * m;
        // The number makes each symbol unique, so an atom can be traced after reordering, while
        // its first letter still marks it as oxygen or hydrogen.
        const std::string id = std::to_string(m);
        atoms.push_back({"O" + id, x, 0, 0});
        atoms.push_back({"HA" + id, x + 0.96, 0, 0});
        atoms.push_back({"HB" + id, x - 0.24, 0.93, 0});
    }
    return atoms;
}

TEST(IsWater, WithoutReorderLooksAtSymbolsOnly)
{
    struct test_case {
        const char* name;
        std::vector<std::string> elements;
        bool expected;
    };
    // The first character that is not a blank decides: O, o or 8 is oxygen, H, h or 1 is hydrogen.
    // Hence "Os" passes as oxygen and "He" as hydrogen, and "16O" is taken for hydrogen because it
    // starts with 1.
    const test_case cases[] = {
        {"no atoms", {}, false},
        {"four atoms", {"O", "H", "H", "O"}, false},
        {"dimer in order", {"O", "H", "H", "O", "H", "H"}, true},
        {"dimer out of order", {"O", "H", "H", "H", "O", "H"}, false},
        {"oxygen forms", {"OW", "H", "H", "Os", "h", "H", "o", "H", "H", "8", "H", "H"}, true},
        {"hydrogen forms", {"O", "HW1", "He", "O", "1H", "16O", "O", "h", "1"}, true},
        {"leading blanks skipped", {"  O", " H", "H"}, true},
        {"tab is not skipped", {"\tO", "H", "H"}, false},
        {"other element", {"O", "H", "D"}, false},
        {"oxygen for hydrogen", {"O", "O", "H"}, false},
    };
    for (const test_case& c : cases) {
        std::vector<std::string> elements = c.elements;
        std::vector<double> xyz(3 * elements.size(), 100.0); // far apart: not looked at
        EXPECT_EQ(kit::is_water(elements, xyz, false, 1.3), c.expected) << c.name;
        EXPECT_EQ(elements, c.elements) << c.name << ": nothing moved";
    }
}

TEST(IsWater, ReorderGivesWaterOrder)
{
    struct test_case {
        const char* name;
        std::vector<atom> input;
        std::vector<std::string> expected; // symbols after reordering
    };
    // The expected lists fix the exact permutation, including the order of the two hydrogens
    // within a molecule, which need not be the input order: in the first case Hc comes before Ha
    // although Ha is read first. A change to the matching that is still chemically right can
    // therefore fail here.
    const test_case cases[] = {
        {"dimer H H O H O H",
         {{"Ha", 0.96, 0, 0},
          {"Hb", 4.5, 0.85, 0},
          {"OA", 0, 0, 0},
          {"Hc", -0.24, 0.93, 0},
          {"OB", 4.0, 0, 0},
          {"Hd", 4.96, 0, 0}},
         {"OA", "Hc", "Ha", "OB", "Hb", "Hd"}},
        {"monomer with hydrogens first",
         {{"H1", 0.96, 0, 0}, {"H2", -0.24, 0.93, 0}, {"O", 0, 0, 0}},
         {"O", "H2", "H1"}},
        {"one in order", cluster_in_water_order(1), {"O0", "HA0", "HB0"}},
        {"two in order", cluster_in_water_order(2), {"O0", "HA0", "HB0", "O1", "HA1", "HB1"}},
        {"three in order",
         cluster_in_water_order(3),
         {"O0", "HA0", "HB0", "O1", "HA1", "HB1", "O2", "HA2", "HB2"}},
        {"four in order",
         cluster_in_water_order(4),
         {"O0", "HA0", "HB0", "O1", "HA1", "HB1", "O2", "HA2", "HB2", "O3", "HA3", "HB3"}},
        {"five in order: first pair exchanged",
         cluster_in_water_order(5),
         {"O0", "HB0", "HA0", "O1", "HA1", "HB1", "O2", "HA2", "HB2", "O3", "HA3", "HB3", "O4",
          "HA4", "HB4"}},
        {"six in order",
         cluster_in_water_order(6),
         {"O0", "HA0", "HB0", "O1", "HA1", "HB1", "O2", "HA2", "HB2", "O3", "HA3", "HB3", "O4",
          "HA4", "HB4", "O5", "HA5", "HB5"}},
    };
    for (const test_case& c : cases) {
        frame f = make_frame(c.input);
        const frame original = f;
        // A fatal assertion, since the checks below make sense only for a frame that was accepted
        // and reordered.
        ASSERT_TRUE(kit::is_water(f.elements, f.xyz, true, 1.3)) << c.name;
        EXPECT_EQ(f.elements, c.expected) << c.name;
        // Every atom keeps its own coordinates.
        for (std::size_t a = 0; a < f.elements.size(); ++a) {
            std::size_t b = 0;
            // The search has no end check: it relies on symbols being unique within a case and on
            // reordering only permuting them.
            while (original.elements[b] != f.elements[a])
                ++b;
            // Exact equality is right here because coordinates are moved, not recomputed.
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(f.xyz[3 * a + k], original.xyz[3 * b + k]) << c.name << " atom " << a;
        }
        // Each hydrogen follows an oxygen within 1.3.
        for (std::size_t a = 0; a < f.elements.size(); ++a) {
            // Rounds down to the start of the triple: atoms 3, 4 and 5 all give 3. The oxygen is
            // compared with itself, at distance 0.
            const std::size_t o = a - a % 3;
            double rsq = 0;
            for (int k = 0; k < 3; ++k)
                rsq += std::pow(f.xyz[3 * a + k] - f.xyz[3 * o + k], 2);
            EXPECT_LT(rsq, 1.69) << c.name << " atom " << a;
        }
    }
}

TEST(IsWater, ReorderRejects)
{
    struct test_case {
        const char* name;
        std::vector<atom> input;
    };
    // The last cases have valid symbols and counts, so only the distances can reject them. The
    // cutoff is strict: a hydrogen at exactly rOH is not bonded. In the shared case the hydrogen
    // at 1.2 lies 1.2 from both oxygens, and the one at 10 is near neither. Comparisons with NaN
    // are false, so a test written as "reject if too far" would let the NaN atom through.
    const test_case cases[] = {
        {"no atoms", {}},
        {"four atoms", {{"O", 0, 0, 0}, {"H", 1, 0, 0}, {"H", 0, 1, 0}, {"H", 0, 0, 1}}},
        {"three oxygens in six atoms",
         {{"O", 0, 0, 0},
          {"O", 4, 0, 0},
          {"O", 8, 0, 0},
          {"H", 1, 0, 0},
          {"H", 5, 0, 0},
          {"H", 9, 0, 0}}},
        {"one oxygen in six atoms",
         {{"O", 0, 0, 0},
          {"H", 1, 0, 0},
          {"H", 0, 1, 0},
          {"H", 0, 0, 1},
          {"H", -1, 0, 0},
          {"H", 0, -1, 0}}},
        {"other element", {{"O", 0, 0, 0}, {"H", 1, 0, 0}, {"C", 0, 1, 0}}},
        {"hydrogen too far", {{"O", 0, 0, 0}, {"H", 1, 0, 0}, {"H", 0, 1.3000001, 0}}},
        {"distance exactly rOH", {{"O", 0, 0, 0}, {"H", 1, 0, 0}, {"H", 0, 0, 1.25}}},
        {"three hydrogens near one oxygen",
         {{"O", 0, 0, 0},
          {"H", 1, 0, 0},
          {"H", 0, 1, 0},
          {"O", 4, 0, 0},
          {"H", -1, 0, 0},
          {"H", 5, 0, 0}}},
        {"hydrogen shared by two oxygens",
         {{"O", 0, 0, 0},
          {"H", -1, 0, 0},
          {"H", 1.2, 0, 0},
          {"O", 2.4, 0, 0},
          {"H", 3.4, 0, 0},
          {"H", 10, 0, 0}}},
        {"NaN distance", {{"O", 0, 0, 0}, {"H", 1, 0, 0}, {"H", NAN, 0, 0}}},
    };
    for (const test_case& c : cases) {
        frame f = make_frame(c.input);
        // rOH = 1.25 makes the "exactly" case exact: 1.25^2 is a double.
        const double rOH = std::string(c.name) == "distance exactly rOH" ? 1.25 : 1.3;
        EXPECT_FALSE(kit::is_water(f.elements, f.xyz, true, rOH)) << c.name;
    }
}

TEST(IsWaterDeathTest, BlankSymbolStops)
{
    for (const char* blank : {"", "   "}) {
        // The valid oxygen in front lets the scan reach the symbol that has no character to
        // classify. The stop happens in the death test's child process, and the pattern is matched
        // against what that process prints to standard error.
        std::vector<std::string> elements = {"O", blank, "H"};
        std::vector<double> xyz(9, 0.0);
        EXPECT_DEATH(kit::is_water(elements, xyz, false, 1.3), "a != std::string::npos")
            << "'" << blank << "'";
    }
}

TEST(MakeWaterElements, RepeatsOHH)
{
    struct test_case {
        std::size_t nw;
        std::vector<std::string> expected;
    };
    const test_case cases[] = {
        {0, {}},
        {1, {"O", "H", "H"}},
        {2, {"O", "H", "H", "O", "H", "H"}},
    };
    for (const test_case& c : cases) {
        // Starts with unrelated entries to show that the old contents are replaced, not appended
        // to; for nw = 0 the result must be empty.
        std::vector<std::string> elements = {"X", "Y"};
        kit::make_water_elements(c.nw, elements);
        EXPECT_EQ(elements, c.expected) << c.nw;
    }
}

} // namespace
