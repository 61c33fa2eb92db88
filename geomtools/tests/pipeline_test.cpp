// A finite-difference gradient run as a workflow drives it: a geometry through skelvard
// and tulvest, energies of every converted frame from a known smooth function, and
// brinmoke's tables checked against that function's analytic gradient.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr double h = 0.01;  // the tools' displacement step, ångström
constexpr double bohrperang = 1.889725989;
constexpr int nstates = 3;

struct atom {
  std::string symbol;
  std::array<double, 3> r;
};

// Six decimals at most, so that every converted coordinate is the displaced one exactly.
const std::vector<atom> geometry = {
    {"O", {0.000000, 0.000000, 0.117300}},   {"H", {0.000000, 0.757200, -0.469200}},
    {"H", {0.000000, -0.757200, -0.469200}}, {"Cl", {1.843000, -1.205500, 0.912345}},
    {"C", {-1.500000, 0.250000, -1.000000}},
};

// Per state: E = e0 + sum_i (a x^3 + b y^2 z + c exp(mu z) + d x y)
//               + k/2 sum_{i<j} |r_i - r_j|^2
struct surface {
  double e0, a, b, c, mu, d, k;
};
const std::array<surface, nstates> surfaces = {{
    {-76.4, 0.050, 0.20, 0.30, 0.8, 0.10, 0.40},
    {-76.1, -0.030, -0.10, 0.05, -1.3, 0.25, 0.15},
    {-75.9, 0.120, 0.07, -0.20, 0.5, -0.40, 0.60},
}};

using coords = std::vector<std::array<double, 3>>;

double energy(const surface& p, const coords& r) {
  double e = p.e0;
  for (const auto& q : r) {
    e += p.a * q[0] * q[0] * q[0] + p.b * q[1] * q[1] * q[2] + p.c * std::exp(p.mu * q[2]) +
         p.d * q[0] * q[1];
  }
  for (std::size_t i = 0; i < r.size(); ++i)
    for (std::size_t j = i + 1; j < r.size(); ++j)
      for (int c = 0; c < 3; ++c) e += 0.5 * p.k * (r[i][c] - r[j][c]) * (r[i][c] - r[j][c]);
  return e;
}

double gradient(const surface& p, const coords& r, std::size_t i, int axis) {
  const auto& q = r[i];
  double g = 0.0;
  if (axis == 0) g = 3.0 * p.a * q[0] * q[0] + p.d * q[1];
  if (axis == 1) g = 2.0 * p.b * q[1] * q[2] + p.d * q[0];
  if (axis == 2) g = p.b * q[1] * q[1] + p.c * p.mu * std::exp(p.mu * q[2]);
  for (std::size_t j = 0; j < r.size(); ++j) g += p.k * (q[axis] - r[j][axis]);
  return g;
}

// Bound of the central-difference error h^2/6 |f'''| over [q - h, q + h]: only the
// cubic and the exponential terms have a third derivative.
double differenceerror(const surface& p, const coords& r, std::size_t i, int axis) {
  if (axis == 0) return h * h / 6.0 * std::fabs(6.0 * p.a);
  if (axis == 2)
    return h * h / 6.0 * std::fabs(p.c * p.mu * p.mu * p.mu) *
           std::exp(p.mu * r[i][2] + std::fabs(p.mu) * h);
  return 0.0;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class pipeline : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/geomtools-pipeline-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs one program in the work directory; the status must be 0.
  void run(const std::string& program, const std::string& in, const std::string& out) {
    const std::string cmd = "cd '" + dir.string() + "' && '" + GEOMTOOLS_BIN + "/" + program +
                            "' < " + in + " > " + out + " 2> " + program + ".err";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << program << " failed: " << slurp(dir / (program + ".err"));
    ASSERT_EQ(slurp(dir / (program + ".err")), "") << program;
  }

  fs::path dir;
};

TEST_F(pipeline, GradientTablesMatchAnalyticGradient) {
  const std::size_t n = geometry.size();
  std::ostringstream xyz;
  xyz << n << "\ntest geometry\n";
  for (const atom& a : geometry) {
    char line[128];
    std::snprintf(line, sizeof line, "%s %.6f %.6f %.6f\n", a.symbol.c_str(), a.r[0], a.r[1],
                  a.r[2]);
    xyz << line;
  }
  spit(dir / "geom.xyz", xyz.str());
  ASSERT_NO_FATAL_FAILURE(run("skelvard", "geom.xyz", "frames.xyz"));

  // The workflow's frame-count file: atoms, then frames.
  spit(dir / "temp.tmp", std::to_string(n) + " " + std::to_string(6 * n) + "\n");
  ASSERT_NO_FATAL_FAILURE(run("tulvest", "frames.xyz", "decks.txt"));

  // Each converted frame: "(I6)", a blank record, then "(A3,F5.1,3F14.6)" per atom.
  const std::vector<std::string> deck = lines(slurp(dir / "decks.txt"));
  ASSERT_EQ(deck.size(), 6 * n * (n + 2));
  std::vector<coords> frames(6 * n, coords(n));
  for (std::size_t f = 0; f < 6 * n; ++f) {
    const std::size_t first = f * (n + 2);
    ASSERT_EQ(std::stoi(deck[first]), static_cast<int>(n)) << "frame " << f + 1;
    for (std::size_t a = 0; a < n; ++a) {
      const std::string& l = deck[first + 2 + a];
      ASSERT_EQ(l.size(), 50u) << "frame " << f + 1 << " atom " << a + 1;
      for (int c = 0; c < 3; ++c) frames[f][a][c] = std::stod(l.substr(8 + 14 * c, 14));
    }
  }

  // The energy file in skelvard's frame order: per atom and axis the minus frame, the
  // plus frame and a separator record.
  std::ostringstream en;
  en << 3 * n << "\n" << nstates << "\n";
  for (std::size_t f = 0; f < 6 * n; ++f) {
    for (const surface& p : surfaces) {
      char v[40];
      std::snprintf(v, sizeof v, " %.17g", energy(p, frames[f]));
      en << v;
    }
    en << "\n";
    if (f % 2 == 1) en << " ----\n";
  }
  spit(dir / "force_en.temp", en.str());
  ASSERT_NO_FATAL_FAILURE(run("brinmoke", "/dev/null", "tables.txt"));

  // State count, then per state the header, one "(I4, 5000F14.8)" row per atom, a blank.
  const std::vector<std::string> table = lines(slurp(dir / "tables.txt"));
  ASSERT_EQ(table.size(), 1 + nstates * (n + 2));
  EXPECT_EQ(std::stoi(table[0]), nstates);
  coords r0(n);
  for (std::size_t a = 0; a < n; ++a) r0[a] = geometry[a].r;
  for (int s = 0; s < nstates; ++s) {
    const std::size_t first = 1 + s * (n + 2);
    EXPECT_EQ(table[first], "            X             Y             Z") << "state " << s + 1;
    EXPECT_EQ(table[first + n + 1], " ") << "state " << s + 1;
    for (std::size_t a = 0; a < n; ++a) {
      const std::string& l = table[first + 1 + a];
      ASSERT_EQ(l.size(), 46u) << "state " << s + 1 << " atom " << a + 1;
      EXPECT_EQ(std::stoi(l.substr(0, 4)), static_cast<int>(a + 1));
      for (int c = 0; c < 3; ++c) {
        const double printed = std::stod(l.substr(4 + 14 * c, 14));
        const double exact = gradient(surfaces[s], r0, a, c) / bohrperang;
        // Finite-difference error, plus half a unit of the 8th decimal printed.
        const double tol = differenceerror(surfaces[s], r0, a, c) / bohrperang + 0.6e-8;
        EXPECT_NEAR(printed, exact, tol) << "state " << s + 1 << " atom " << a + 1 << " axis "
                                         << "xyz"[c];
      }
    }
  }
}

}  // namespace
