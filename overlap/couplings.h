// Coupling finisher: from the state overlap listings of two consecutive steps, the
// nonadiabatic coupling times the time step at the current time, with a sign kept
// consistent from run to run through the coupling sign memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace couplings {

// An N x N matrix, 1-based, row-major, all entries 0 when ordered. The storage comes
// from the system as zero pages, so rows that are never written cost address space only.
template <class T>
class square {
public:
  // Allocates the matrix; a failed allocation ends the run as a text-record failure.
  void setorder(std::int32_t n);
  // The order without storage: the rows come one by one, as they are read.
  void setorderbyrows(std::int32_t n);
  void appendrow(std::span<const T> values);  // the next row, N values
  std::size_t order() const { return n_; }
  T& operator()(std::size_t i, std::size_t j) { return v_[(i - 1) * n_ + (j - 1)]; }
  const T& operator()(std::size_t i, std::size_t j) const { return v_[(i - 1) * n_ + (j - 1)]; }
  // Columns j to N of row i.
  std::span<T> row(std::size_t i, std::size_t j = 1) { return {&(*this)(i, j), n_ - j + 1}; }
  std::span<const T> row(std::size_t i, std::size_t j = 1) const {
    return {&(*this)(i, j), n_ - j + 1};
  }

private:
  struct release {
    void operator()(T* p) const;
  };
  std::size_t n_ = 0;
  std::size_t rows_ = 0, capacity_ = 0;  // rows held and room for them, while appending
  std::unique_ptr<T[], release> v_;
};

// The data of one run. Entries not set by a step stay 0.
struct couplingrun {
  std::int32_t nstates = 0;
  square<double> ovlprev;     // row i, column j of "before_asym_zorvane.dat"
  square<double> ovlcur;      // row i, column j of "asym_zorvane.dat"
  square<double> asymcur;     // i < j only
  square<double> asymprev;    // i < j only
  square<double> extrap;      // unsigned extrapolated coupling, i < j only
  square<double> extrapprev;  // extrap of the previous run, from the memory
  square<double> coups;       // the printed coupling matrix
  square<std::int32_t> sign1;
  square<std::int32_t> sign2;
  bool havemem = false;
};

// Orders every matrix for nstates.
void setorder(couplingrun& c);
// Orders the matrices that the steps after the reading of the listings fill.
void setresultorder(couplingrun& c);

// Extrapolation of one pair from the antisymmetrised current overlap a and previous
// overlap b.
struct extrapolation {
  bool oppsign;
  double r;
};
extrapolation extrapolate(double a, double b);

// Sign flip of a later run: +1 becomes -1 and back; any other stored value is negated
// with wrap-around, so that no value read from the memory can overflow.
std::int32_t negated(std::int32_t s);

// Antisymmetrisation, extrapolation and signs of every pair i < j.
void process_pairs(couplingrun& c);
void complete_lower_triangle(couplingrun& c);
void set_diagonal(couplingrun& c);

// The input and output steps, through the text-record routines.
void read_state_count(couplingrun& c);
void read_listings(couplingrun& c);
// The values of each record of the sign memory as a run for n states writes it: N reals
// per row, then N-i+1 integers per row twice, a row going on in a further record after
// every 5000 values.
std::vector<std::size_t> memoryshape(std::size_t n);
// The memory is checked first: records of another shape than this run writes (another
// state count) or signs other than 1 and -1 above the diagonal end the run with it kept.
void read_sign_memory(couplingrun& c);
// Written, but left connected: it replaces the memory of the run before only when the
// run ends, after the coupling listing has been written.
void write_sign_memory(const couplingrun& c);
void write_coupling_listing(const couplingrun& c);

}  // namespace couplings
