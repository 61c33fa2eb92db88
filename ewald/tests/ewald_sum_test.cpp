// The whole Ewald sum as the driver runs it: reciprocal space, surface and self terms
// and the real-space sum with the library erfc or the table. Forces against finite
// differences of the total energy, the total energy against the separation parameter,
// and the table against the library erfc.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ewald/erfc-table.h"
#include "ewald/r-space.h"
#include "ewald/tests/ewald_testing.h"

using namespace ewaldtest;
using ewald::el;

namespace {

class EwaldSum : public EwaldTest {
protected:
  struct result {
    double E;
    std::vector<ewald::vector> f;
  };
  // Modes 1 and 2, then one real-space sum, on a set-up already made.
  static result sum(sites& s, bool table) {
    result res{0, std::vector<ewald::vector>(s.ns(), {0, 0, 0})};
    for (double& v : el.virial) v = 0;
    ewald::Ewald_k_space(1, res.f.data(), s.L, s.r.data(), s.q.data());
    double Ek = ewald::Ewald_k_space(2, res.f.data(), s.L, s.r.data(), s.q.data());
    double Er = table ? ewald::Ewald_r_space_spline(res.f.data(), s.L, s.r.data(), s.q.data())
                      : ewald::Ewald_r_space(res.f.data(), s.L, s.r.data(), s.q.data());
    res.E = Ek + Er;
    return res;
  }
  // Set-up with messages; returns its printed energy error estimates (r, k).
  static std::pair<double, double> setup(sites& s) {
    outcome o = capture([&] { ewald::Ewald_k_space(0, nullptr, s.L, nullptr, s.q.data()); });
    EXPECT_EQ(o.status, -1) << o.out;
    double er = -1, ek = -1;
    auto at = o.out.find("* expected non-diagonal cutoff error of total energy:\n");
    if (at != std::string::npos)
      std::sscanf(o.out.c_str() + at,
                  "* expected non-diagonal cutoff error of total energy:\n  r: %lf K k: %lf", &er,
                  &ek);
    return {er, ek};
  }
};

TEST_F(EwaldSum, ForcesAreMinusTheTotalEnergyGradient) {
  struct tcase {
    const char* name;
    double cutoff, alpha, kappa, epsinf;
  } cases[] = {
      {"balanced cutoffs", 5.8, 0.6, 0.6, 3e33},
      {"real space dominates", 5.8, 0.35, 0.4, 3e33},
      {"vacuum surroundings", 5.8, 0.6, 0.6, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sites s = rocksalt(4, 2.95, 0.3, 3);
    use(s, c.cutoff, c.alpha, c.kappa);
    el.epsinf = c.epsinf;
    setup(s);
    result base = sum(s, false);
    const double h = 1e-5;
    for (int i = 0; i < s.ns(); i += 7)
      for (double ewald::vector::*axis :
           {&ewald::vector::x, &ewald::vector::y, &ewald::vector::z}) {
        double keep = s.r[i].*axis;
        s.r[i].*axis = keep + h;
        double Ep = sum(s, false).E;
        s.r[i].*axis = keep - h;
        double Em = sum(s, false).E;
        s.r[i].*axis = keep;
        EXPECT_NEAR(base.f[i].*axis, -(Ep - Em) / (2 * h), 1e-6 * (1 + std::fabs(base.f[i].*axis)))
            << "site " << i;
      }
  }
}

// What the k-space cutoff leaves out of the self (i = j) part of |S|^2: deterministic,
// so the printed (non-diagonal) estimates do not cover it.
double diagonal_kspace_tail(const sites& s, double alpha, double kappa) {
  const double PI = 3.14159265358979323846, top = kappa + 7 * alpha / PI;
  double S2 = 0, sum = 0, V = s.L[0] * s.L[1] * s.L[2];
  for (double q : s.q) S2 += q * q;
  int K[3];
  for (int d = 0; d < 3; d++) K[d] = int(top * s.L[d]) + 1;
  for (int a = -K[0]; a <= K[0]; a++)
    for (int b = -K[1]; b <= K[1]; b++)
      for (int c = -K[2]; c <= K[2]; c++) {
        double m2 =
            (a / s.L[0]) * (a / s.L[0]) + (b / s.L[1]) * (b / s.L[1]) + (c / s.L[2]) * (c / s.L[2]);
        if (m2 <= kappa * kappa || m2 > top * top) continue;
        sum += 0.5 * std::exp(-(PI / alpha) * (PI / alpha) * m2) / m2;  // half of k, -k
      }
  return S2 * sum / (PI * V);
}

TEST_F(EwaldSum, TotalEnergyDoesNotDependOnAlphaBeyondTheEstimates) {
  // the estimates hold for charges without order
  sites s = ionliquid(11.8, 32, 2.0, 5);
  const double rc = 5.8;
  // reference: both cutoff errors far below those of the cases
  use(s, rc, 0.9, 2.0);
  setup(s);
  const double Eref = sum(s, false).E;
  struct tcase {
    double alpha, kappa;
  } cases[] = {{0.45, 0.45}, {0.5, 0.5},  {0.55, 0.45}, {0.6, 0.55},
               {0.7, 0.6},   {0.5, 0.35}, {0.4, 0.5}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.alpha) + " " + std::to_string(c.kappa));
    SetUp();
    use(s, rc, c.alpha, c.kappa);
    auto [er, ek] = setup(s);
    ASSERT_GT(er, 0);
    ASSERT_GT(ek, 0);
    double E = sum(s, false).E + diagonal_kspace_tail(s, c.alpha, el.kappa);
    // The estimates are standard errors of the non-diagonal part: allow three of them.
    EXPECT_LE(std::fabs(E - Eref), 3 * (er + ek)) << "E " << E << " reference " << Eref;
  }
}

TEST_F(EwaldSum, TableAgreesWithLibraryWithinItsAccuracy) {
  sites s = rocksalt(4, 2.95, 0.3, 7, 408.7795860852154);
  const double rc = 5.8, alpha = 0.6;
  use(s, rc, alpha, 0.6);
  setup(s);
  result lib = sum(s, false);

  outcome o = capture([&] { ewald::initerfc(200, 3, 0.5, rc, rc, alpha, 1.0); });
  ASSERT_EQ(o.status, -1) << o.out;
  double eu[2], ed[2];
  auto at = o.out.find("abs err:");
  ASSERT_NE(at, std::string::npos) << o.out;
  ASSERT_EQ(std::sscanf(o.out.c_str() + at, "abs err:  eru in (%lf,%lf)  erd in (%lf,%lf)", &eu[0],
                        &eu[1], &ed[0], &ed[1]),
            4);
  const double maxeu = std::max(-eu[0], eu[1]), maxed = std::max(-ed[0], ed[1]);
  result tab = sum(s, true);

  // The table is shifted to 0 at the cutoff; the library pair terms are not.
  const double su = std::erfc(alpha * rc) / rc;
  const double sd = (std::erfc(alpha * rc) / rc +
                     2 * alpha / std::sqrt(M_PI) * std::exp(-alpha * alpha * rc * rc)) /
                    (rc * rc);
  double shiftE = 0, boundE = 0;
  std::vector<ewald::vector> shiftF(s.ns(), {0, 0, 0}), boundF(s.ns(), {0, 0, 0});
  for (int i = 0; i < s.ns(); i++)
    for (int j = i + 1; j < s.ns(); j++) {
      double d[3] = {s.r[j].x - s.r[i].x, s.r[j].y - s.r[i].y, s.r[j].z - s.r[i].z};
      for (int a = 0; a < 3; a++) d[a] -= s.L[a] * std::round(d[a] / s.L[a]);
      double rr = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      if (rr >= rc * rc) continue;
      double qq = s.q[i] * s.q[j];
      shiftE += qq * su;
      // table error, plus the error of the table's own value at the cutoff
      boundE += std::fabs(qq) * 2 * maxeu;
      double* sf[2] = {&shiftF[i].x, &shiftF[j].x};
      double* bf[2] = {&boundF[i].x, &boundF[j].x};
      for (int a = 0; a < 3; a++) {
        sf[0][a] -= qq * sd * d[a];
        sf[1][a] += qq * sd * d[a];
        bf[0][a] += std::fabs(qq) * 2 * maxed * std::fabs(d[a]);
        bf[1][a] += std::fabs(qq) * 2 * maxed * std::fabs(d[a]);
      }
    }
  EXPECT_NEAR(tab.E, lib.E - shiftE, boundE);
  EXPECT_GT(boundE, 0);
  EXPECT_LT(boundE, 1e-3 * std::fabs(lib.E));
  for (int i = 0; i < s.ns(); i++) {
    EXPECT_NEAR(tab.f[i].x, lib.f[i].x - shiftF[i].x, boundF[i].x) << i;
    EXPECT_NEAR(tab.f[i].y, lib.f[i].y - shiftF[i].y, boundF[i].y) << i;
    EXPECT_NEAR(tab.f[i].z, lib.f[i].z - shiftF[i].z, boundF[i].z) << i;
  }
}

}  // namespace
