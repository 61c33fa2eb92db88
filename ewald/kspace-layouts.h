// Two layouts of the per-charge work arrays of modes 1 and 2 of the reciprocal-space
// sum, giving the same numbers by the same arithmetic in the same order:
//  - chargewise_store keeps the seven phase-product slots and the phase factors of each
//    charge together and walks all triples for all charges at once on the calling
//    thread; it is the reference;
//  - planewise_store keeps each slot and each phase factor in a plane across charges
//    and walks the triples for blocks of charges that stay in cache: the structure
//    factors are split over threads by k vectors, each summed over the charges in their
//    order, and the forces by charges, each summed over the k vectors in their order.
// Both take the tables of the set-up as arguments and own only their per-charge arrays.
#pragma once

#include <cstddef>
#include <vector>

#include "ewald/ewald.h"
#include "ewald/kspace-vectors.h"

namespace ewald {

struct chargewise_store {
  bool ready(int Nq) const { return ex.size() == std::size_t(Nq); }
  void allocate(int Nq);
  void allocateF(int Nq);
  void set(int o, double q, complex x, complex y, complex z);
  void reset(int o, double q) { qtab[o][0] = {q, 0}; }
  void factors(const ktables& k);
  // The forces of every triple whose terms say so; returns the structure factors counted.
  std::size_t terms_and_forces(const ktables& k, const double* L, const triple_terms& terms);
  vector force(int o) const { return F[o]; }
  void release();

private:
  // Phase products of one nonzero charge for the triple in hand (slots 0 to 6).
  struct slots {
    complex s[7];
    complex& operator[](int i) { return s[i]; }
    const complex& operator[](int i) const { return s[i]; }
  };
  void start_kx(int Nq, int kx);
  void start_ky(int Nq, int ky);
  void step_kz(int Nq);
  template <class Visit>
  void walk(const ktables& k, Visit&& visit);
  void sums(int Nq, const variants& v, complex* S) const;
  void add_forces(int Nq, int kx, int ky, int kz, const double* m, const variants& v, double w,
                  const complex* S);

  std::vector<slots> qtab;
  std::vector<complex> ex, ey, ez;
  std::vector<vector> F;
};

// A row (kx, ky) of the k-vector table that holds vectors, with its kz range, its first
// triple n and its first structure factor j.
struct krow {
  int kx, ky, kz0, kzmax;
  std::size_t n, j;
};

struct planewise_store {
  bool ready(int Nq) const { return exr.size() == std::size_t(Nq); }
  void allocate(int Nq);
  void allocateF(int Nq);
  void set(int o, double q, complex x, complex y, complex z);
  void reset(int o, double q) { qv[o] = q; }
  // The rows give the count of the set-up, which the weight update has checked.
  void factors(const ktables& k);
  std::size_t terms_and_forces(const ktables& k, const double* L, const triple_terms& terms);
  vector force(int o) const { return {Fx[o], Fy[o], Fz[o]}; }
  void release();

private:
  static constexpr std::size_t block = 256;  // charges whose slots stay in cache together

  struct block_slots;  // the slots of one block of charges, in planes

  void make_scratch();
  bool make_rows(const ktables& k);
  template <class Visit>
  void walk(double* space, std::size_t o0, std::size_t nb, std::size_t r0, std::size_t r1,
            Visit&& visit) const;
  void start_row(block_slots& s, const krow& row, int& cx, int& cy) const;
  void step_kz(block_slots& s, const krow& row) const;
  std::vector<std::size_t> row_runs() const;
  void add_forces(std::size_t o0, std::size_t nb, int kx, int ky, int kz, const double* m,
                  const variants& v, double w, const complex* S, double* const* sre,
                  double* const* sim);

  std::vector<double> qv, exr, exi, eyr, eyi, ezr, ezi;  // per nonzero charge
  std::vector<double> Fx, Fy, Fz;
  std::vector<krow> rows;
  std::vector<std::vector<double>> scratch;  // per thread: the 7 slots of a block, re and im
};

}  // namespace ewald
