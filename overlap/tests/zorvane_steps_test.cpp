#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "overlap/zorvane_engine.h"
#include "overlap/zorvane_io.h"
#include "stepgen.h"
#include "textio/textio.h"

namespace zorvane {
namespace {

// Generated step files in a scratch directory that is the working directory meanwhile.
class scratchsteps {
public:
  explicit scratchsteps(const stepgen::spec& s) {
    char name[] = "/tmp/zorvane_steps_XXXXXX";
    dir_ = ::mkdtemp(name);
    old_ = std::filesystem::current_path();
    stepgen::write_step_files(dir_, s);
    std::filesystem::current_path(dir_);
    textio::testing::reset();
    textio::testing::throwonfailure(true);
  }
  ~scratchsteps() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

private:
  std::string dir_;
  std::filesystem::path old_;
};

TEST(identicalsteps, givetheidentitymatrix) {
  struct sizecase {
    const char* name;
    stepgen::spec s;
  };
  auto spec = [](int nbf, int nmo, int nlo, int nhi, int nela, int nelb, int nstate, int ndet) {
    stepgen::spec s;
    s.nbf = nbf, s.nmo = nmo, s.nlo = nlo, s.nhi = nhi, s.nela = nela, s.nelb = nelb;
    s.nstate = nstate, s.ndet = ndet, s.tiny = 0, s.identical = true, s.seed = 7 + nbf;
    return s;
  };
  const sizecase cases[] = {
      {"one state, one determinant", spec(5, 5, 2, 4, 1, 1, 1, 1)},
      {"no beta electrons", spec(6, 6, 1, 6, 3, 0, 2, 6)},
      {"fewer MOs than basis functions", spec(17, 12, 3, 12, 4, 3, 4, 30)},
      {"MOs a multiple of five", spec(10, 10, 2, 9, 3, 3, 3, 15)},
  };
  for (const auto& c : cases) {
    scratchsteps steps(c.s);
    model m;
    read_step_files(m);
    read_state_count(m);
    calcspqmatrix(m);
    plaincoups(m)(m.ci2, m.sovl);
    for (int p = 1; p <= m.nmo; ++p)
      for (int q = 1; q <= m.nmo; ++q)
        EXPECT_NEAR(m.spq(p, q), p == q ? 1.0 : 0.0, 5e-9) << c.name << ": spq(" << p << "," << q << ")";
    // Up to the printed digits, except for the pairs that the screening leaves out: each
    // of them overlaps by at most 1 in magnitude (a minor of an orthogonal matrix).
    for (int k = 1; k <= m.nst1; ++k)
      for (int i = 1; i <= m.nst2; ++i) {
        double screened = 0.0;
        for (int I = 1; I <= m.ndet1(k); ++I)
          for (int J = 1; J <= m.ndet2(i); ++J)
            if (std::fabs(m.ci1(k, I) * m.ci2(i, J)) < 1.0e-5) screened += std::fabs(m.ci1(k, I) * m.ci2(i, J));
        EXPECT_NEAR(m.sovl(k, i), k == i ? 1.0 : 0.0, 5e-9 + screened) << c.name << ": sovl(" << k << "," << i << ")";
      }
  }
}

TEST(readstepfiles, rejectsdeterminantswithotherelectroncounts) {
  stepgen::spec s;
  scratchsteps steps(s);
  // Determinant 1 of state 1 at step 2 loses its first active alpha electron.
  std::string text;
  {
    FILE* f = std::fopen("ci_kzp2.temp", "r");
    for (int ch; (ch = std::fgetc(f)) != EOF;) text += static_cast<char>(ch);
    std::fclose(f);
  }
  const auto line3 = text.find('\n', text.find('\n') + 1) + 1;
  ASSERT_EQ(text.substr(line3, 2), " 1");
  text[line3 + 1] = '0';
  FILE* f = std::fopen("ci_kzp2.temp", "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  model m;
  try {
    read_step_files(m);
    FAIL() << "no failure";
  } catch (const textio::failure& e) {
    const std::string diag = e.what();
    EXPECT_NE(diag.find("ci_kzp2.temp, state 1, determinant 1"), std::string::npos) << diag;
  }
}

}  // namespace
}  // namespace zorvane
