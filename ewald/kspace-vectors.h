// The k vectors of the reciprocal-space sum as the set-up tabulates them: octant triples
// (kx, ky, kz >= 0, not all 0) in triple order, each standing for its sign variants, and
// what the per-charge layouts read of the tables of a set-up.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "ewald/ewald.h"

namespace ewald {

// A vector of n value-initialised elements, or the end of the run with heapmessage.
template <class T>
void allocate(std::vector<T>& v, std::size_t n, const char* heapmessage) {
  allocate_or_noheap(heapmessage, [&] { v.assign(n, T{}); });
}

// Gives the memory of v back.
template <class T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// Bounds of one kx of the k-vector table.
struct ktab_row {
  int kymax;               // -1: the row holds no vectors
  std::vector<int> kzmax;  // per ky; -1: no vectors
};

// kz starts at 1 on the row kx = ky = 0: the triple (0, 0, 0) is no vector.
inline int first_kz(int kx, int ky) { return kx == 0 && ky == 0 ? 1 : 0; }

// Sign variants of a triple with a nonzero component: a sign on every nonzero component
// after the first, so that of every pair k, -k exactly one is summed.
inline int variant_count(int kx, int ky, int kz) {
  return 1 << ((kx > 0) + (ky > 0) + (kz > 0) - 1);
}

// Triples and sign variants of the row (kx, ky) up to kzmax, counted at once: kz = 0
// has one sign variant fewer than every kz > 0.
struct row_count {
  long long triples = 0, variants = 0;
};
inline row_count count_row(int kx, int ky, int kzmax) {
  int kz0 = first_kz(kx, ky);
  if (kzmax < kz0) return {};
  return {kzmax - kz0 + 1LL,
          (kz0 == 0 ? variant_count(kx, ky, 0) : 0) + (long long)kzmax * variant_count(kx, ky, 1)};
}

// The sign variants of a triple, by the slot of the phase products that carries each.
struct variants {
  int count;
  int slot[4];
};
constexpr const char* msg_switch = "Ewald switch (k=%d %d %d)";
// In storage order: the triple itself, then -kz, then -ky, then both.
inline variants variants_of(int kx, int ky, int kz) {
  if ((kx > 0) + (ky > 0) + (kz > 0) == 0) fatalf(msg_switch, kx, ky, kz);
  variants v{variant_count(kx, ky, kz), {3, 4, 5, 6}};
  if (v.count == 2 && kz == 0) v.slot[1] = 5;
  return v;
}
inline int ysign(int slot) { return slot == 5 || slot == 6 ? -1 : 1; }
inline int zsign(int slot) { return slot == 4 || slot == 6 ? -1 : 1; }

inline complex mul(complex a, complex b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
// a times the complex conjugate of b
inline complex mulconj(complex a, complex b) {
  return {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}
inline double norm2(complex a) { return a.re * a.re + a.im * a.im; }

// The tables of the last set-up that modes 1 and 2 walk, for the box of this call.
struct ktables {
  const std::vector<ktab_row>& ktab;
  int kxmax;
  int Nq;                          // nonzero charges
  const std::vector<double>& ekk;  // weight of each triple
  std::vector<complex>& S;         // structure factors in structure-factor order

  // Weight of triple n.
  double weight(std::size_t n) const { return n < ekk.size() ? ekk[n] : 0; }
  // Structure factors of the variants of the triple whose first index is j.
  void factors_of(const variants& v, std::size_t j, complex* out) const {
    for (int k = 0; k < v.count; k++) out[k] = j + k < S.size() ? S[j + k] : complex{0, 0};
  }
};

// What mode 2 does with a triple besides its forces (checks, energy and virial terms or
// structure-factor table entries), moving j past the variants it counts. True when the
// triple's forces are formed.
using triple_terms =
    std::function<bool(int kx, int ky, int kz, const variants& v, std::size_t n, std::size_t& j)>;

}  // namespace ewald
