// Fast overlap engine: the results of the plain engine to the bit, with the determinant
// overlaps factored per spin, each factor computed once per distinct pair of occupation
// strings and kept across calls, matrix columns reused where their coefficients did not
// change or only changed sign, and the independent sums spread over threads.
#pragma once

#include <cstdint>
#include <vector>

#include "overlap/zorvane_engine.h"
#include "overlap/zorvane_model.h"

namespace zorvane {

// 0 threads: as many as the machine has.
unsigned enginethreads(unsigned threads);

// fillspq with the elements computed in blocks and over threads; every element sums its
// terms in the order of fillspq.
void fastfillspq(std::int32_t nmo, std::int32_t nbf, const matrix& cmo1, const matrix& cmo2,
                 const matrix& aoovl, matrix& spq, unsigned threads = 0);

class fastengine {
public:
  // Takes the occupations, step-1 coefficients and spq of m, which must outlive it.
  explicit fastengine(const model& m, unsigned threads = 0);
  // calccoups on the data of the model, with the step-2 coefficients c2.
  void calccoups(citable& c2, matrix& t);
  coupsroutine routine();

private:
  // Distinct occupied-orbital lists of one spin at one step, and the list of every
  // determinant by state.
  struct strings {
    std::vector<std::vector<std::int64_t>> lists;
    std::vector<std::vector<std::int32_t>> ids;  // (state, determinant)
  };
  // Determinant factors of one spin: (step-2 string, step-1 string).
  struct factors {
    std::int64_t n1 = 0, n2 = 0;
    std::vector<double> value;
    std::vector<std::uint8_t> known;
  };
  void computefactors(const strings& s1, const strings& s2, std::int64_t nel, factors& f,
                      const std::vector<std::uint8_t>& need);
  // t(k, j) summed in the order of the plain engine.
  double element(std::int64_t k, std::int64_t j, const citable& c2) const;
  // t(k, j) for k = k0 to k0 + chains - 1 (at most 4), the sums interleaved.
  void elements(std::int64_t k0, int chains, std::int64_t j, const citable& c2, double* out) const;

  const model& m_;
  unsigned threads_;
  std::int64_t nalpha_ = 0, nbeta_ = 0;
  strings alpha1_, alpha2_, beta1_, beta2_;
  factors fa_, fb_;
  // The step-2 coefficients and the matrix of the last call: a column whose coefficients
  // come back unchanged is taken over.
  std::vector<std::vector<double>> lastc2_;
  matrix lastt_;
};

}  // namespace zorvane
