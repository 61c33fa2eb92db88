// Data model of the state overlap calculator: everything read from the step files and
// everything the engine and the sign repair produce. Arrays are sized from the counts
// read; entries beyond the counts hold zeros, as a state without determinant lines does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace zorvane {

// Storage that cannot be had, with what it was for and its size in bytes, for the
// storage failure.
struct refusedstorage : std::bad_alloc {
  refusedstorage(std::string what, std::uint64_t n) : item(std::move(what)), bytes(n) {}
  const char* what() const noexcept override { return item.c_str(); }
  std::string item;
  std::uint64_t bytes;
};

// Real matrix with 1-based (row, column) indices, columns contiguous, zero-filled.
class matrix {
public:
  matrix() = default;
  matrix(std::int64_t rows, std::int64_t cols)
      : rows_(std::max<std::int64_t>(rows, 0)),
        cols_(std::max<std::int64_t>(cols, 0)),
        v_(elements(rows_, cols_), 0.0) {}
  double& operator()(std::int64_t r, std::int64_t c) { return v_[index(r, c)]; }
  double operator()(std::int64_t r, std::int64_t c) const { return v_[index(r, c)]; }
  std::int64_t rows() const { return rows_; }
  std::int64_t cols() const { return cols_; }
  // Column c, rows 1 to rows().
  double* column(std::int64_t c) { return v_.data() + index(1, c); }
  const double* column(std::int64_t c) const { return v_.data() + index(1, c); }

private:
  // A size beyond what can be counted is storage that cannot be had.
  static std::size_t elements(std::int64_t rows, std::int64_t cols) {
    std::int64_t n = 0;
    std::uint64_t bytes = 0;
    const bool uncountable = __builtin_mul_overflow(rows, cols, &n) ||
                             __builtin_mul_overflow(std::uint64_t(n), sizeof(double), &bytes);
    if (uncountable || std::uint64_t(n) > std::vector<double>().max_size())
      throw refusedstorage(
          "real matrix of " + std::to_string(rows) + " x " + std::to_string(cols) + " elements",
          uncountable ? std::numeric_limits<std::uint64_t>::max() : bytes);
    return static_cast<std::size_t>(n);
  }
  std::size_t index(std::int64_t r, std::int64_t c) const {
    return static_cast<std::size_t>((c - 1) * rows_ + (r - 1));
  }
  std::int64_t rows_ = 0, cols_ = 0;
  std::vector<double> v_;
};

// Occupations of one step: (state i, determinant J, orbital k), k = 1 to norb.
class occtable {
public:
  explicit occtable(std::int64_t norb = 0) : norb_(std::max<std::int64_t>(norb, 0)) {}
  std::int64_t norb() const { return norb_; }
  void setstates(std::size_t n) {
    if (n > dets_.size()) dets_.resize(n);
  }
  std::size_t states() const { return dets_.size(); }
  // Drops the determinants of state i; adddet then appends them one by one, zero-filled,
  // so that memory follows the lines actually read.
  void cleardets(std::int64_t i) { dets_[static_cast<std::size_t>(i - 1)].clear(); }
  std::int32_t* adddet(std::int64_t i) {
    auto& d = dets_[static_cast<std::size_t>(i - 1)];
    d.resize(d.size() + static_cast<std::size_t>(norb_), 0);
    return d.data() + (d.size() - static_cast<std::size_t>(norb_));
  }
  // Orbitals 1 to norb of determinant J of state i.
  std::int32_t* det(std::int64_t i, std::int64_t J) {
    return dets_[static_cast<std::size_t>(i - 1)].data() +
           static_cast<std::size_t>((J - 1) * norb_);
  }
  const std::int32_t* det(std::int64_t i, std::int64_t J) const {
    return dets_[static_cast<std::size_t>(i - 1)].data() +
           static_cast<std::size_t>((J - 1) * norb_);
  }
  std::int32_t operator()(std::int64_t i, std::int64_t J, std::int64_t k) const {
    return det(i, J)[k - 1];
  }

private:
  std::int64_t norb_;
  std::vector<std::vector<std::int32_t>> dets_;
};

// Per-state list of reals or integers: (state i, entry J), 1-based.
template <class T>
class perstate {
public:
  void setstates(std::size_t n) {
    if (n > v_.size()) v_.resize(n);
  }
  std::size_t states() const { return v_.size(); }
  void clear(std::int64_t i) { v_[static_cast<std::size_t>(i - 1)].clear(); }
  T& add(std::int64_t i) { return v_[static_cast<std::size_t>(i - 1)].emplace_back(); }
  T& operator()(std::int64_t i, std::int64_t J) {
    return v_[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(J - 1)];
  }
  const T& operator()(std::int64_t i, std::int64_t J) const {
    return v_[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(J - 1)];
  }

private:
  std::vector<std::vector<T>> v_;
};

using citable = perstate<double>;

// 1-based vector that grows to a state count with zeros.
template <class T>
class statevec {
public:
  void setstates(std::size_t n) {
    if (n > v_.size()) v_.resize(n, T{});
  }
  std::size_t states() const { return v_.size(); }
  T& operator()(std::int64_t i) { return v_[static_cast<std::size_t>(i - 1)]; }
  const T& operator()(std::int64_t i) const { return v_[static_cast<std::size_t>(i - 1)]; }
  const T* data(std::int64_t i) const { return v_.data() + (i - 1); }

private:
  std::vector<T> v_;
};

struct model {
  std::int32_t nmo = 0, nbf = 0;
  std::int32_t nstate = 0, nlo = 0, nhi = 0;
  std::int32_t nst1 = 0, nst2 = 0;
  std::int32_t ncsfst = 0;
  std::int32_t ncsfstates1 = 0;  // state count of the step-1 CSF listing

  matrix cmo1, cmo2;  // (MO p, basis function a)
  matrix aoovl;       // combined basis of both geometries, lower triangle filled

  statevec<std::int32_t> ndet1, ndet2;
  occtable alpha1, beta1, alpha2, beta2;
  citable ci1, ci2;
  perstate<std::string> detkey1, detkey2;
  statevec<double> energy2, stval1, stval2;

  statevec<std::int32_t> ncsf1, ncsf2;
  citable csfc1, csfc2;
  perstate<std::int32_t> csfn1, csfn2;

  matrix spq;          // (MO of step 2, MO of step 1)
  matrix sovl, sovl2;  // (step-1 state, step-2 state)
  citable ci2rep;
  statevec<std::int32_t> repflag;  // logical
  statevec<double> wlost, wnew, wflip, wchange;
  bool below = false;

  // Gives every per-state array at least n states, the new ones empty or zero.
  void setstates(std::size_t n) {
    ndet1.setstates(n);
    ndet2.setstates(n);
    alpha1.setstates(n);
    beta1.setstates(n);
    alpha2.setstates(n);
    beta2.setstates(n);
    ci1.setstates(n);
    ci2.setstates(n);
    detkey1.setstates(n);
    detkey2.setstates(n);
    energy2.setstates(n);
    stval1.setstates(n);
    stval2.setstates(n);
    ncsf1.setstates(n);
    ncsf2.setstates(n);
    csfc1.setstates(n);
    csfc2.setstates(n);
    csfn1.setstates(n);
    csfn2.setstates(n);
    ci2rep.setstates(n);
    repflag.setstates(n);
    wlost.setstates(n);
    wnew.setstates(n);
    wflip.setstates(n);
    wchange.setstates(n);
  }
};

}  // namespace zorvane
