/*
 * Makes up the input for one state overlap calculation: two geometries with their basis overlaps,
 * orbitals, CI vectors and CSF lists, written as seven text files. write_step_files checks the
 * settings, builds everything in memory, deriving step 2 from step 1, and writes last. One
 * generator r is handed from helper to helper, so a draw added, dropped or moved shifts the
 * numbers drawn after it for the same seed. Both steps refer to one pool of determinants by index,
 * so an equal index means an equal determinant. setfield fills the settings from name=value text
 * beforehand.
 */
#include "stepgen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace zorvane::stepgen {

namespace {

using dmatrix = std::vector<std::vector<double>>;

struct gaussian {
  double x, y, z, exponent;
};

// Overlap of two normalised s-type Gaussians.
double overlap(const gaussian& a, const gaussian& b) {
  // Closed form (2 sqrt(ab) / p)^1.5 exp(-ab r2 / p). A function with itself gives 1: exponents
  // 0.35 and 0.35 make p = 0.7, base 2 * 0.35 / 0.7 = 1 and r2 = 0.
  const double p = a.exponent + b.exponent;
  const double r2 =
      (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z);
  return std::pow(2.0 * std::sqrt(a.exponent * b.exponent) / p, 1.5) *
         std::exp(-a.exponent * b.exponent / p * r2);
}

// Deals the functions round robin over ceil(nbf / 4) atoms, so an atom carries at most four, with
// different exponents. For nbf = 12 there are 3 atoms, and functions 0, 3, 6 and 9 sit on atom 0
// with 0.35, 1.1, 3.3 and 9.0. Two equal functions on one centre would make the overlap matrix
// singular.
std::vector<gaussian> basis(const settings& s, rng& r, bool step2) {
  static constexpr double exponents[] = {0.35, 1.1, 3.3, 9.0, 0.6, 2.0, 5.5, 15.0};
  const int natoms = std::max(1, (s.nbf + 3) / 4);
  std::vector<gaussian> f;
  std::vector<std::array<double, 3>> shift(static_cast<std::size_t>(natoms), {0.0, 0.0, 0.0});
  for (auto& d : shift) {
    // Drawn for step 1 as well, although its shifts stay zero, so that both calls use up three
    // numbers per atom and step 2 is free to replay them.
    const double dx = r.symmetric(), dy = r.symmetric(), dz = r.symmetric();
    const double n = std::sqrt(dx * dx + dy * dy + dz * dz) + 1e-12;
    if (step2 && !s.identical)
      d = {s.displacement * dx / n, s.displacement * dy / n, s.displacement * dz / n};
  }
  for (int j = 0; j < s.nbf; ++j) {
    const int a = j % natoms;
    const auto& d = shift[static_cast<std::size_t>(a)];
    f.push_back(
        {1.8 * a + d[0], 0.6 * (a % 2) + d[1], 0.3 * (a % 3) + d[2], exponents[(j / natoms) % 8]});
  }
  return f;
}

// Rows of c made orthonormal in the metric sm (modified Gram-Schmidt, twice), with the
// products sm c of the finished rows kept so that a large basis stays affordable.
void orthonormalise(dmatrix& c, const dmatrix& sm) {
  // sm must be symmetric and the rows linearly independent in it: a dependent row is projected
  // down to about zero, and dividing by its norm would leave noise or NaN.
  const std::size_t n = sm.size();
  dmatrix sc(c.size(), std::vector<double>(n, 0.0));
  auto dot = [&](const std::vector<double>& u, const std::vector<double>& v) {
    double t = 0.0;
    for (std::size_t a = 0; a < n; ++a) t += u[a] * v[a];
    return t;
  };
  for (std::size_t p = 0; p < c.size(); ++p) {
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t q = 0; q < p; ++q) {
        // sc[q] already contains the metric, so the overlap of rows q and p costs n products
        // instead of n squared.
        const double t = dot(sc[q], c[p]);
        for (std::size_t a = 0; a < n; ++a) c[p][a] -= t * c[q][a];
      }
    for (std::size_t b = 0; b < n; ++b) {
      double t = 0.0;
      for (std::size_t a = 0; a < n; ++a) t += sm[b][a] * c[p][a];
      sc[p][b] = t;
    }
    const double norm = std::sqrt(dot(sc[p], c[p]));
    for (std::size_t a = 0; a < n; ++a) {
      // Dividing both by the same norm keeps sc[p] equal to sm c[p] for the rows that follow.
      c[p][a] /= norm;
      sc[p][a] /= norm;
    }
  }
}

struct det {
  std::vector<int> alpha, beta;  // active occupations
  bool operator<(const det& o) const { return std::tie(alpha, beta) < std::tie(o.alpha, o.beta); }
};

// Moves up to level electrons, one at a time, from a random occupied to a random empty orbital,
// which keeps the electron count. A later move may undo an earlier one, so level is an upper
// bound. With no electron or no hole it stops, as below(0) would divide by zero.
std::vector<int> excite(std::vector<int> occ, rng& r, int level) {
  for (int e = 0; e < level; ++e) {
    std::vector<int> on, off;
    for (std::size_t k = 0; k < occ.size(); ++k) (occ[k] ? on : off).push_back(static_cast<int>(k));
    if (on.empty() || off.empty()) break;
    occ[static_cast<std::size_t>(
        on[static_cast<std::size_t>(r.below(static_cast<int>(on.size())))])] = 0;
    occ[static_cast<std::size_t>(
        off[static_cast<std::size_t>(r.below(static_cast<int>(off.size())))])] = 1;
  }
  return occ;
}

// count distinct determinants: the reference first, then excitations of it; with
// distinct strings no two share their alpha string.
std::vector<det> detpool(const settings& s, rng& r, std::size_t count) {
  const int m = s.nhi - s.nlo + 1;
  det ref{std::vector<int>(static_cast<std::size_t>(m), 0),
          std::vector<int>(static_cast<std::size_t>(m), 0)};
  for (int k = 0; k < s.nela; ++k) ref.alpha[static_cast<std::size_t>(k)] = 1;
  for (int k = 0; k < s.nelb; ++k) ref.beta[static_cast<std::size_t>(k)] = 1;
  std::vector<det> pool{ref};
  std::set<det> seen{ref};
  std::set<std::vector<int>> alphas{ref.alpha};
  for (std::size_t tries = 0; pool.size() < count; ++tries) {
    // Rejected draws count too, which ends the loop when the active space has run out: for count =
    // 23 the limit is 5600 tries.
    if (tries > 200 * count + 1000)
      throw std::runtime_error("active space too small for the determinant count");
    const int levela = r.below(s.distinct ? 5 : 3), levelb = r.below(3);
    det d{excite(ref.alpha, r, levela), excite(ref.beta, r, levelb)};
    // Tested before the insertion, so that seen holds exactly the determinants of the pool. Alpha
    // level 0 reproduces the reference string and is turned down here.
    if (s.distinct && alphas.count(d.alpha)) continue;
    if (seen.insert(d).second) {
      pool.push_back(d);
      alphas.insert(d.alpha);
    }
  }
  return pool;
}

void normalise(std::vector<double>& c) {
  double n = 0.0;
  for (double v : c) n += v * v;
  n = std::sqrt(n);
  for (double& v : c) v /= n;
}

// dets and coef run in parallel and have equal length. Slot 0 is the principal determinant, which
// the tiny, swap and repair steps leave alone; the last slot is the one exchanged at step 2.
struct state {
  std::vector<int> dets;  // indices into the pool
  std::vector<double> coef;
  double energy = 0.0, stval = 0.0;
};

struct step {
  dmatrix cmo;  // (MO, basis function)
  std::vector<state> states;
};

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::ofstream create(const std::string& dir, const char* name) {
  std::ofstream out(dir + "/" + name);
  if (!out) throw std::runtime_error(std::string("cannot write ") + dir + "/" + name);
  return out;
}

void write_mos(const std::string& dir, const char* name, const settings& s, const step& st) {
  auto out = create(dir, name);
  out << "  " << s.nmo << "  " << s.nbf << "\n";
  const int natoms = std::max(1, (s.nbf + 3) / 4);
  for (int first = 0; first < s.nmo; first += 5) {
    const int width = std::min(5, s.nmo - first);
    out << "\n" << std::string(15, ' ');
    for (int p = first; p < first + width; ++p) out << fmt("%11.0f", p + 1.0);
    out << "\n" << std::string(15, ' ');
    for (int p = first; p < first + width; ++p) out << fmt("%11.4f", -2.0 + 0.15 * p);
    out << "\n" << std::string(15, ' ');
    for (int p = first; p < first + width; ++p) out << "          A";
    out << "\n";
    for (int a = 0; a < s.nbf; ++a) {
      char head[32];
      // a % natoms repeats the round robin of basis(), so the printed atom is the one the function
      // sits on; the formula for natoms has to agree in both places.
      std::snprintf(head, sizeof head, "%5d  C %4d  S  ", a + 1, a % natoms + 1);
      out << head;
      for (int p = first; p < first + width; ++p)
        out << fmt(" %13.10f", st.cmo[static_cast<std::size_t>(p)][static_cast<std::size_t>(a)]);
      out << "\n";
    }
  }
}

void write_ci(const std::string& dir, const char* name, const settings& s, const step& st,
              const std::vector<det>& pool) {
  auto out = create(dir, name);
  out << "  " << s.nstate << "  " << s.nlo << "  " << s.nhi << "  " << fmt("%.6f", 9.1681) << "\n";
  for (const state& x : st.states) {
    out << " STATE " << fmt("%.8f", x.energy) << "  " << x.dets.size() << "  "
        << fmt("%.4f", x.stval) << "\n";
    for (std::size_t J = 0; J < x.dets.size(); ++J) {
      const det& d = pool[static_cast<std::size_t>(x.dets[J])];
      for (int v : d.alpha) out << ' ' << v;
      out << "  |";
      for (int v : d.beta) out << ' ' << v;
      out << "  | " << fmt("%15.10f", x.coef[J]) << "\n";
    }
  }
}

// CSF j of a state mirrors its determinant j: the same coefficient, a number given by the
// determinant, so that common, lost and new CSFs follow the determinants.
void write_csf(const std::string& dir, const char* name, const step& st) {
  auto out = create(dir, name);
  out << "  " << st.states.size() << "\n";
  for (const state& x : st.states) {
    out << " STATE " << x.dets.size() << "\n";
    for (std::size_t j = 0; j < x.dets.size(); ++j)
      out << "  CSF " << fmt("%15.10f", x.coef[j]) << "  " << 3 * x.dets[j] + 7 << "\n";
  }
}

// Prints the lower triangle in blocks of five columns. The functions of step 1 come first, so rows
// nbf + 1 to 2 nbf against columns 1 to nbf hold the overlaps between the two geometries.
void write_ao(const std::string& dir, const std::vector<gaussian>& all) {
  auto out = create(dir, "over_kzp.temp");
  const int n = static_cast<int>(all.size());
  out << " OVERLAP MATRIX OF THE COMBINED BASIS\n";
  for (int first = 0; first < n; first += 5) {
    const int width = std::min(5, n - first);
    out << "\n" << std::string(16, ' ');
    for (int c = first; c < first + width; ++c) out << fmt("%13.0f", c + 1.0);
    out << "\n\n";
    for (int r = first; r < n; ++r) {
      char head[32];
      std::snprintf(head, sizeof head, "%5d  C  %3d  S  ", r + 1, r / 5 + 1);
      out << head;
      for (int c = first; c < first + std::min(width, r - first + 1); ++c)
        out << fmt(" %12.10f",
                   overlap(all[static_cast<std::size_t>(r)], all[static_cast<std::size_t>(c)]));
      out << "\n";
    }
  }
}

}  // namespace

void write_step_files(const std::string& dir, const settings& s) {
  const int m = s.nhi - s.nlo + 1;
  if (s.nmo > s.nbf || s.nmo < 0) throw std::runtime_error("nmo must lie in 0..nbf");
  if (s.nela > m || s.nelb > m || s.nela < 0 || s.nelb < 0)
    throw std::runtime_error("electrons beyond the active space");
  if (s.nstate > s.ndet && s.ndet > 0) throw std::runtime_error("fewer determinants than states");
  rng r{s.seed};

  // basis() takes three numbers per atom from r. r2 replays just those, while r goes on
  // undisturbed to the orbitals, the pool and the coefficients.
  const auto g1 = basis(s, r, false);
  rng r2{s.seed};  // same directions: step 2 moves the atoms of step 1
  const auto g2 = basis(s, r2, true);
  std::vector<gaussian> all = g1;
  all.insert(all.end(), g2.begin(), g2.end());
  dmatrix s11(static_cast<std::size_t>(s.nbf),
              std::vector<double>(static_cast<std::size_t>(s.nbf)));
  dmatrix s22 = s11;
  for (int a = 0; a < s.nbf; ++a)
    for (int b = 0; b < s.nbf; ++b) {
      s11[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] =
          overlap(g1[static_cast<std::size_t>(a)], g1[static_cast<std::size_t>(b)]);
      s22[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] =
          overlap(g2[static_cast<std::size_t>(a)], g2[static_cast<std::size_t>(b)]);
    }

  step st1, st2;
  dmatrix start(static_cast<std::size_t>(s.nmo),
                std::vector<double>(static_cast<std::size_t>(s.nbf)));
  // Orbital p is basis function p plus admixtures of up to 0.25. Both steps start from these rows
  // and differ just by their metric, so orbital p of step 2 resembles orbital p of step 1, and
  // equals it when identical is set.
  for (int p = 0; p < s.nmo; ++p)
    for (int a = 0; a < s.nbf; ++a)
      start[static_cast<std::size_t>(p)][static_cast<std::size_t>(a)] =
          (p == a ? 1.0 : 0.0) + 0.25 * r.symmetric();
  st1.cmo = start;
  orthonormalise(st1.cmo, s11);
  st2.cmo = start;
  orthonormalise(st2.cmo, s22);

  // Each state holds ndet determinants of the pool, its principal one first; step 2
  // swaps the last determinant of each state for one not used at step 1.
  // With distinct strings state i holds determinants i ndet to (i + 1) ndet - 1 of the
  // pool instead, and the new ones of step 2 follow all of those.
  const int fresh = (s.ndet > 1 && !s.identical) ? s.nstate : 0;  // determinants new at step 2
  // With the defaults 20 shared determinants and 3 new ones make a pool of 23; with distinct it is
  // 3 * 20 + 3 = 63. New ones have indices from used on, which no state of step 1 refers to.
  const int used = s.distinct ? s.nstate * s.ndet : std::max(s.ndet, s.nstate);
  const auto pool = detpool(s, r, static_cast<std::size_t>(used + fresh));
  std::vector<state> states1;
  for (int i = 0; i < s.nstate; ++i) {
    state x1;
    // The other determinants share the weight 1 - principal^2: 0.19 normally, but 0.51 for the
    // state to be repaired, which leaves room to negate the default 0.25 of it.
    const double principal = (i + 1 == s.repairstate) ? 0.7 : 0.9;
    const int base = s.distinct ? i * s.ndet : 0;
    x1.dets.push_back(s.distinct ? base : i);
    x1.coef.push_back(principal);
    // Runs by size because j skips the principal one. With ndet = 4 state 1 gets 1, 0, 2, 3 from
    // the shared pool, or 4, 5, 6, 7 with distinct.
    for (int j = 0; static_cast<int>(x1.dets.size()) < s.ndet; ++j)
      if (s.distinct ? j != 0 : j != i) {
        x1.dets.push_back(base + j);
        // Magnitudes from 0.02 keep all but the tiny coefficients out of the screening.
        const double u = r.symmetric();
        x1.coef.push_back(u < 0.0 ? -0.02 + 0.28 * u : 0.02 + 0.28 * u);
      }
    const double rest = std::sqrt(1.0 - principal * principal);
    double w = 0.0;
    for (std::size_t J = 1; J < x1.coef.size(); ++J) w += x1.coef[J] * x1.coef[J];
    for (std::size_t J = 1; J < x1.coef.size(); ++J)
      x1.coef[J] *= w > 0.0 ? rest / std::sqrt(w) : 0.0;
    x1.energy = -76.4 + 0.15 * i + 0.01 * r.uniform();
    x1.stval = (i == 1) ? 2.0 : 0.0;
    states1.push_back(x1);
  }
  // The tiny coefficients sit on the same determinants in all states; they are left out
  // of the orthogonalisation and set afterwards, which keeps the states orthogonal.
  auto tinyslot = [&](std::size_t J) {
    // The last tiny slots, never slot 0: ndet = 20 and tiny = 2 select J = 18 and 19. Writing a
    // sum avoids ndet - tiny, which would wrap around as an unsigned number when tiny exceeds
    // ndet.
    return s.tiny > 0 && J + static_cast<std::size_t>(s.tiny) >= static_cast<std::size_t>(s.ndet) &&
           J > 0;
  };
  for (auto& x : states1)
    for (std::size_t J = 0; J < x.coef.size(); ++J)
      if (tinyslot(J)) x.coef[J] = 0.0;
  // States of one step are orthonormal: Gram-Schmidt over the determinants they share
  // (states of distinct strings share none).
  if (s.nstate <= s.ndet && !s.distinct) {
    // position[i][d] is the slot of determinant d in state i. Slots differ because each state
    // lists its principal determinant first: determinant 0 is in slot 0 of state 0 but in slot 1
    // of state 1.
    std::vector<std::vector<std::size_t>> position(
        static_cast<std::size_t>(s.nstate),
        std::vector<std::size_t>(static_cast<std::size_t>(s.ndet)));
    for (int i = 0; i < s.nstate; ++i)
      for (std::size_t J = 0; J < states1[static_cast<std::size_t>(i)].dets.size(); ++J)
        position[static_cast<std::size_t>(i)]
                [static_cast<std::size_t>(states1[static_cast<std::size_t>(i)].dets[J])] = J;
    auto at = [&](state& x, int d) -> double& {
      // The state's number comes from its address, so x must be an element of states1 and not a
      // copy.
      return x.coef[position[static_cast<std::size_t>(&x - states1.data())]
                            [static_cast<std::size_t>(d)]];
    };
    for (int i = 0; i < s.nstate; ++i) {
      state& xi = states1[static_cast<std::size_t>(i)];
      for (int q = 0; q < i; ++q) {
        state& xq = states1[static_cast<std::size_t>(q)];
        double t = 0.0;
        for (int d = 0; d < s.ndet; ++d) t += at(xq, d) * at(xi, d);
        for (int d = 0; d < s.ndet; ++d) at(xi, d) -= t * at(xq, d);
      }
      normalise(xi.coef);
    }
  }
  for (int i = 0; i < s.nstate; ++i) {
    state x1 = states1[static_cast<std::size_t>(i)];
    for (std::size_t J = 0; J < x1.coef.size(); ++J)
      if (tinyslot(J)) x1.coef[J] = 1.0e-4 * (1.0 + r.uniform());
    normalise(x1.coef);

    state x2 = x1;
    if (!s.identical) {
      for (double& c : x2.coef) c += s.noise * std::fabs(c) * r.symmetric();
      if (s.ndet > 1) x2.dets.back() = used + i;  // a determinant new at step 2
      normalise(x2.coef);
      x2.energy = x1.energy + 0.002 * r.symmetric();
    }
    if (i + 1 == s.repairstate) {
      std::vector<std::size_t> order;
      for (std::size_t J = 1; J < x2.coef.size(); ++J) order.push_back(J);
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::fabs(x2.coef[a]) > std::fabs(x2.coef[b]);
      });
      double w = 0.0;
      for (std::size_t J : order) {
        // Tested before adding, so the last one may overshoot: weights 0.2, 0.1 and 0.05 with
        // repairweight 0.25 negate the first two, 0.3 in all.
        if (w >= s.repairweight) break;
        w += x2.coef[J] * x2.coef[J];
        x2.coef[J] = -x2.coef[J];
      }
    }
    if (i + 1 == s.flipstate)
      for (double& c : x2.coef) c = -c;
    st1.states.push_back(x1);
    st2.states.push_back(x2);
  }

  // Nothing is written until here, so refused settings or a pool that cannot be filled leave the
  // directory as it was.
  write_mos(dir, "orb_kzp1.temp", s, st1);
  write_mos(dir, "orb_kzp2.temp", s, st2);
  write_ci(dir, "ci_kzp1.temp", s, st1, pool);
  write_ci(dir, "ci_kzp2.temp", s, st2, pool);
  write_csf(dir, "csf_kzp1.temp", st1);
  write_csf(dir, "csf_kzp2.temp", st2);
  write_ao(dir, all);
}

// Splits at the first '='. Ranges are left to write_step_files; a value that is no number makes
// std::stoi, std::stod or std::stoull throw instead of giving false.
bool setfield(settings& s, const std::string& assignment) {
  const auto eq = assignment.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = assignment.substr(0, eq), v = assignment.substr(eq + 1);
  std::pair<const char*, int*> ints[] = {{"nbf", &s.nbf},
                                         {"nmo", &s.nmo},
                                         {"nlo", &s.nlo},
                                         {"nhi", &s.nhi},
                                         {"nela", &s.nela},
                                         {"nelb", &s.nelb},
                                         {"nstate", &s.nstate},
                                         {"ndet", &s.ndet},
                                         {"tiny", &s.tiny},
                                         {"flipstate", &s.flipstate},
                                         {"repairstate", &s.repairstate}};
  for (auto [n, p] : ints)
    if (name == n) return *p = std::stoi(v), true;
  std::pair<const char*, double*> reals[] = {
      {"displacement", &s.displacement}, {"noise", &s.noise}, {"repairweight", &s.repairweight}};
  for (auto [n, p] : reals)
    if (name == n) return *p = std::stod(v), true;
  if (name == "seed") return s.seed = std::stoull(v), true;
  if (name == "identical") return s.identical = (v == "1" || v == "true"), true;
  if (name == "distinct") return s.distinct = (v == "1" || v == "true"), true;
  return false;
}

}  // namespace zorvane::stepgen
