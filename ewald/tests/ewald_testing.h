// Helpers of the Ewald unit tests: a fresh module state per test, runs whose standard
// output and error are captured and whose end (status) is caught, small charge sets.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ewald/ewald.h"

namespace ewaldtest {

struct outcome {
  std::string out, err;
  int status = -1;  // -1: returned normally
};

template <class Fn>
outcome capture(Fn&& fn) {
  outcome o;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    fn();
  } catch (const ewald::testing::stopped& s) {
    o.status = s.status;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  o.err = ::testing::internal::GetCapturedStderr();
  o.out = ::testing::internal::GetCapturedStdout();
  return o;
}

// A set of point charges in a box.
struct sites {
  double L[3];
  std::vector<ewald::vector> r;
  std::vector<double> q;
  int ns() const { return int(q.size()); }
};

// n ion pairs +1/-1 (times unit) at random positions in the box; neutral.
inline sites ionbox(double Lx, double Ly, double Lz, int pairs, unsigned seed, double unit = 1.0) {
  sites s{{Lx, Ly, Lz}, {}, {}};
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < 2 * pairs; i++) {
    s.r.push_back({u(gen) * Lx, u(gen) * Ly, u(gen) * Lz});
    s.q.push_back(i % 2 ? -unit : unit);
  }
  return s;
}

// n ion pairs +1/-1 (times unit) at random positions no closer than mindist (minimum
// image), like a molten salt.
inline sites ionliquid(double L, int pairs, double mindist, unsigned seed, double unit = 1.0) {
  sites s{{L, L, L}, {}, {}};
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, L);
  while (s.ns() < 2 * pairs) {
    ewald::vector p{u(gen), u(gen), u(gen)};
    bool clear = true;
    for (auto& o : s.r) {
      double d[3] = {p.x - o.x, p.y - o.y, p.z - o.z}, rr = 0;
      for (double& c : d) c -= L * std::round(c / L), rr += c * c;
      clear = clear && rr >= mindist * mindist;
    }
    if (!clear) continue;
    s.r.push_back(p);
    s.q.push_back(s.ns() % 2 ? -unit : unit);
  }
  return s;
}

// Rock-salt box of n^3 ions (n even), spacing a, each ion moved by up to +-jitter.
inline sites rocksalt(int n, double a, double jitter, unsigned seed, double unit = 1.0) {
  double L = n * a;
  sites s{{L, L, L}, {}, {}};
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-jitter, jitter);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      for (int k = 0; k < n; k++) {
        s.r.push_back({(i + 0.5) * a + u(gen), (j + 0.5) * a + u(gen), (k + 0.5) * a + u(gen)});
        s.q.push_back((i + j + k) % 2 ? -unit : unit);
      }
  return s;
}

// Module state as at program start, stop() throwing, el set as the driver sets it.
class EwaldTest : public ::testing::Test {
protected:
  void SetUp() override {
    ewald::testing::resetkspace();
    ewald::testing::setmemoryceiling(0);
    ewald::testing::throwonstop(true);
    std::memset(&ewald::el, 0, sizeof ewald::el);
    ewald::charges = {0, 0, 0};
    ewald::el.epsinf = 3e33;
    ewald::el.measure = 1;
    ewald::el.estimprint = 1;
  }
  void TearDown() override {
    ewald::testing::throwonstop(false);
    ewald::testing::setmemoryceiling(0);
    ewald::testing::resetkspace();
  }
  static void use(sites& s, double cutoff, double alpha, double kappa) {
    ewald::el.ns = s.ns();
    ewald::el.cutoff = cutoff;
    ewald::el.alpha = alpha;
    ewald::el.kappa = kappa;
  }
};

}  // namespace ewaldtest
