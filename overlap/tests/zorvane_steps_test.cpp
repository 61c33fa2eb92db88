/*
 * Checks the step-file reader and the overlap calculation on generated input. Each test writes a
 * pair of steps into a scratch directory, reads them into a model by relative file name, and
 * compares the result with something known independently. Two identical steps must give unit
 * matrices, determinant keys must match a second parse of the same listing, and a changed electron
 * count must end in a failure that names the place.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "overlap/zorvane_compute.h"
#include "overlap/zorvane_engine.h"
#include "overlap/zorvane_io.h"
#include "stepgen.h"
#include "textio/textio.h"

namespace zorvane {
namespace {

// Generated step files in a scratch directory that is the working directory meanwhile.
class scratchsteps {
public:
  // Files are written before the directory change, and the reader then finds them by bare name.
  // Failures are switched to exceptions so that a test can catch textio::failure.
  explicit scratchsteps(const stepgen::settings& s) {
    char name[] = "/tmp/zorvane_steps_XXXXXX";
    dir_ = ::mkdtemp(name);
    old_ = std::filesystem::current_path();
    stepgen::write_step_files(dir_, s);
    std::filesystem::current_path(dir_);
    textio::testing::reset();
    textio::testing::throwonfailure(true);
  }
  // Steps back to the old directory before deleting the scratch one. The working directory belongs
  // to the whole process, so lifetimes of these objects must not interleave.
  ~scratchsteps() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

private:
  // Absolute, so it still names the directory after the change into it.
  std::string dir_;
  std::filesystem::path old_;
};

TEST(identicalsteps, givetheidentitymatrix) {
  struct sizecase {
    const char* name;
    stepgen::settings s;
  };
  auto sized = [](int nbf, int nmo, int nlo, int nhi, int nela, int nelb, int nstate, int ndet) {
    stepgen::settings s;
    s.nbf = nbf, s.nmo = nmo, s.nlo = nlo, s.nhi = nhi, s.nela = nela, s.nelb = nelb;
    // The seed follows nbf, so the four cases draw from seeds 12, 13, 24 and 17.
    s.nstate = nstate, s.ndet = ndet, s.tiny = 0, s.identical = true, s.seed = 7 + nbf;
    return s;
  };
  const sizecase cases[] = {
      {"one state, one determinant", sized(5, 5, 2, 4, 1, 1, 1, 1)},
      {"no beta electrons", sized(6, 6, 1, 6, 3, 0, 2, 6)},
      {"fewer MOs than basis functions", sized(17, 12, 3, 12, 4, 3, 4, 30)},
      {"MOs a multiple of five", sized(10, 10, 2, 9, 3, 3, 3, 15)},
  };
  for (const auto& c : cases) {
    scratchsteps steps(c.s);
    model m;
    read_step_files(m);
    read_state_count(m);
    // Must come before the state overlaps, which are built from m.spq. The matrix comes from the
    // default fast engine, the state overlaps from the plain one.
    calcspqmatrix(m);
    plaincoups(m)(m.ci2, m.sovl);
    for (int p = 1; p <= m.nmo; ++p)
      for (int q = 1; q <= m.nmo; ++q)
        EXPECT_NEAR(m.spq(p, q), p == q ? 1.0 : 0.0, 5e-9)
            << c.name << ": spq(" << p << "," << q << ")";
    // Up to the printed digits, except for the pairs that the screening leaves out: each
    // of them overlaps by at most 1 in magnitude (a minor of an orthogonal matrix).
    for (int k = 1; k <= m.nst1; ++k)
      for (int i = 1; i <= m.nst2; ++i) {
        // Repeats the cutoff of calccoups, so the two thresholds must stay equal. Coefficients
        // 0.002 and 0.004 give 8e-6, below 1e-5, and widen the tolerance by 8e-6. Sign flips in
        // ci2 do not matter because magnitudes are summed.
        double screened = 0.0;
        for (int I = 1; I <= m.ndet1(k); ++I)
          for (int J = 1; J <= m.ndet2(i); ++J)
            if (std::fabs(m.ci1(k, I) * m.ci2(i, J)) < 1.0e-5)
              screened += std::fabs(m.ci1(k, I) * m.ci2(i, J));
        EXPECT_NEAR(m.sovl(k, i), k == i ? 1.0 : 0.0, 5e-9 + screened)
            << c.name << ": sovl(" << k << "," << i << ")";
      }
  }
}

// A file that cannot be opened yields empty text, which keysoflisting turns into no states, so the
// size assertions stop the test.
std::string filetext(const char* name) {
  std::string text;
  FILE* f = std::fopen(name, "r");
  for (int ch; f && (ch = std::fgetc(f)) != EOF;) text += static_cast<char>(ch);
  if (f) std::fclose(f);
  return text;
}

// The keys as the determinant lines of a CI listing spell them: the alpha then the beta
// occupations of the active orbitals, one column each (a digit, or * for any other value),
// blanks up to 50 characters. Keyed by state, in line order.
std::vector<std::vector<std::string>> keysoflisting(const std::string& text) {
  std::vector<std::vector<std::string>> keys;
  std::size_t at = text.find('\n') + 1;  // past the first record
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    // A last line without a newline ends the loop here, since end + 1 would wrap to 0.
    at = end == std::string::npos ? text.size() : end + 1;
    // Opens the list of a new state; determinant lines are appended to the latest list, so one
    // such line must precede them.
    if (line.find("STATE") != std::string::npos) {
      keys.emplace_back();
      continue;
    }
    std::string key;
    std::size_t from = 0;
    // Reads the two fields before the second bar and ignores the rest: 1 0 | 0 1 | gives 1001 and
    // then 46 blanks.
    for (int part = 0; part < 2; ++part) {
      const std::size_t bar = line.find('|', from);
      std::istringstream occupations(line.substr(from, bar - from));
      for (std::string v; occupations >> v;)
        key += (v.size() == 1 && v[0] >= '0' && v[0] <= '9') ? v[0] : '*';
      from = bar + 1;
    }
    key.resize(50, ' ');
    keys.back().push_back(key);
  }
  return keys;
}

TEST(readstepfiles, determinantkeysspelltheactiveoccupations) {
  struct keycase {
    const char* name;
    int nlo, nhi;
    const char* replacement;  // for the first 0 of the second determinant line, or null
  };
  const keycase cases[] = {
      {"no core orbitals", 1, 6, nullptr},
      {"core orbitals left out", 4, 9, nullptr},
      {"25 active orbitals fill all 50 characters", 3, 27, nullptr},
      {"a value of one digit prints as it is", 2, 8, "7"},
      {"a negative value fills its column with an asterisk", 2, 8, "-1"},
      {"a value of two digits fills its column with an asterisk", 2, 8, "12"},
  };
  for (const auto& c : cases) {
    stepgen::settings s;
    // The active range has nhi - nlo + 1 orbitals: 3 to 27 makes 25, and alpha plus beta then take
    // exactly 50 columns.
    s.nlo = c.nlo, s.nhi = c.nhi, s.nmo = s.nbf = std::max(c.nhi, 6);
    s.nela = 2, s.nelb = 1, s.nstate = 2, s.ndet = 4;
    scratchsteps steps(s);
    if (c.replacement) {
      std::string text = filetext("ci_kzp1.temp");
      // Three newlines are passed: the first record, the state line and determinant 1.
      const std::size_t line4 = text.find('\n', text.find('\n', text.find('\n') + 1) + 1) + 1;
      const std::size_t zero = text.find(" 0 ", line4);
      // Also fails when no 0 was found, and keeps the edit inside the alpha field.
      ASSERT_LT(zero, text.find('|', line4)) << c.name;
      // Only the digit between the blanks is replaced, so a two-character value is still separated
      // from its neighbours.
      text.replace(zero + 1, 1, c.replacement);
      FILE* f = std::fopen("ci_kzp1.temp", "w");
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    const auto keys1 = keysoflisting(filetext("ci_kzp1.temp"));
    const auto keys2 = keysoflisting(filetext("ci_kzp2.temp"));
    model m;
    read_step_files(m);
    // Fatal checks on purpose: the loops below index the lists by these sizes.
    ASSERT_EQ(keys1.size(), 2u) << c.name;
    ASSERT_EQ(keys2.size(), 2u) << c.name;
    for (int i = 1; i <= 2; ++i) {
      ASSERT_EQ(m.ndet1(i), static_cast<std::int32_t>(keys1[i - 1].size())) << c.name;
      ASSERT_EQ(m.ndet2(i), static_cast<std::int32_t>(keys2[i - 1].size())) << c.name;
      for (int J = 1; J <= m.ndet1(i); ++J)
        EXPECT_EQ(m.detkey1(i, J), keys1[i - 1][J - 1])
            << c.name << ": step 1, state " << i << ", determinant " << J;
      for (int J = 1; J <= m.ndet2(i); ++J)
        EXPECT_EQ(m.detkey2(i, J), keys2[i - 1][J - 1])
            << c.name << ": step 2, state " << i << ", determinant " << J;
    }
  }
}

TEST(readstepfiles, rejectsdeterminantswithotherelectroncounts) {
  stepgen::settings s;
  scratchsteps steps(s);
  // Determinant 1 of state 1 at step 2 loses its first active alpha electron.
  std::string text;
  {
    FILE* f = std::fopen("ci_kzp2.temp", "r");
    for (int ch; (ch = std::fgetc(f)) != EOF;) text += static_cast<char>(ch);
    std::fclose(f);
  }
  const auto line3 = text.find('\n', text.find('\n') + 1) + 1;
  // Makes sure that the line starts with an occupied orbital in a two-character column, so
  // overwriting the second character removes exactly one alpha electron.
  ASSERT_EQ(text.substr(line3, 2), " 1");
  text[line3 + 1] = '0';
  FILE* f = std::fopen("ci_kzp2.temp", "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  model m;
  try {
    read_step_files(m);
    // Reached only if the reader accepts the file; it records the failure and leaves the test.
    FAIL() << "no failure";
  } catch (const textio::failure& e) {
    const std::string diag = e.what();
    EXPECT_NE(diag.find("ci_kzp2.temp, state 1, determinant 1"), std::string::npos) << diag;
  }
}

}  // namespace
}  // namespace zorvane
