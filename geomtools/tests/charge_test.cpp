#include <gtest/gtest.h>

#include <string>

#include "geomtools/convert.h"

namespace {

struct chargecase {
  std::string atsym;  // as the reader leaves it: 2 characters
  double charge;
};

TEST(nuclearcharge, ElementTableForms) {
  const chargecase cases[] = {
      // one-letter elements in either case, padded with a blank
      {"H ", 1.0},
      {"h ", 1.0},
      {"B ", 5.0},
      {"b ", 5.0},
      {"C ", 6.0},
      {"c ", 6.0},
      {"N ", 7.0},
      {"n ", 7.0},
      {"O ", 8.0},
      {"o ", 8.0},
      {"F ", 9.0},
      {"f ", 9.0},
      {"P ", 15.0},
      {"p ", 15.0},
      {"S ", 16.0},
      {"s ", 16.0},
      // two-letter elements: Ab, ab, AB
      {"He", 2.0},
      {"he", 2.0},
      {"HE", 2.0},
      {"Li", 3.0},
      {"li", 3.0},
      {"LI", 3.0},
      {"Be", 4.0},
      {"be", 4.0},
      {"BE", 4.0},
      {"Ne", 10.0},
      {"ne", 10.0},
      {"NE", 10.0},
      {"Na", 11.0},
      {"na", 11.0},
      {"NA", 11.0},
      {"Mg", 12.0},
      {"mg", 12.0},
      {"MG", 12.0},
      {"Al", 13.0},
      {"al", 13.0},
      {"AL", 13.0},
      {"Si", 14.0},
      {"si", 14.0},
      {"SI", 14.0},
      {"Cl", 17.0},
      {"cl", 17.0},
      {"CL", 17.0},
      {"Ar", 18.0},
      {"ar", 18.0},
      {"AR", 18.0},
      // small-capital is no form of any element
      {"hE", 0.0},
      {"lI", 0.0},
      {"cL", 0.0},
      {"aR", 0.0},
      {"nA", 0.0},
      // a one-letter form never matches a symbol with a second character
      {"H1", 0.0},
      {"C1", 0.0},
      {"O2", 0.0},
      {"Hw", 0.0},
      {"Sx", 0.0},
      // the reader keeps two characters: HE1 arrives as HE
      {"HE", 2.0},
      // beyond argon, dummies, numbers, blanks
      {"K ", 0.0},
      {"Ca", 0.0},
      {"Fe", 0.0},
      {"Br", 0.0},
      {"X ", 0.0},
      {"Bq", 0.0},
      {"1 ", 0.0},
      {"8 ", 0.0},
      {"  ", 0.0},
      {" H", 0.0},
  };
  for (const chargecase& c : cases)
    EXPECT_EQ(geomtools::nuclearcharge(c.atsym), c.charge) << "symbol \"" << c.atsym << "\"";
}

}  // namespace
