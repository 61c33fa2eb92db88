#include "overlap/couplings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "overlap/listingformat.h"
#include "textio/textio.h"

namespace couplings {

namespace {

constexpr int fileunit = 11;
constexpr const char* statecountfile = "str.state.tmp";
constexpr const char* prevlistingfile = "before_asym_zorvane.dat";
constexpr const char* curlistingfile = "asym_zorvane.dat";
constexpr const char* memoryfile = "sym_data.tmp";

constexpr const char* memextrapformat = "(5000F14.7)";
constexpr const char* memsignformat = "(5000I3)";
constexpr const char* countformat = "(2I6)";

constexpr std::size_t memrecordvalues = 5000;  // the repeat counts of the memory's formats

// A sign memory that does not fit this run: the reason names what differs.
constexpr const char* memoryreason = "coupling sign memory does not fit this run";
constexpr const char* restarthint = "deleting it restarts the sign history";

std::size_t order(const couplingrun& c) { return c.ovlcur.order(); }

}  // namespace

template <class T>
void square<T>::setorderbyrows(std::int32_t n) {
  n_ = n > 0 ? static_cast<std::size_t>(n) : 0;
  rows_ = capacity_ = 0;
  v_.reset();
}

template <class T>
void square<T>::appendrow(std::span<const T> values) {
  if (rows_ == capacity_) {
    // Room doubles, so that a count far beyond the rows read costs no memory.
    const std::size_t rows = std::min(n_, std::max<std::size_t>(1, 2 * capacity_));
    void* p = (n_ > std::numeric_limits<std::size_t>::max() / sizeof(T) / rows)
                  ? nullptr
                  : std::realloc(v_.get(), rows * n_ * sizeof(T));
    if (p == nullptr) textio::allocationfailed(fileunit);
    (void)v_.release();
    v_.reset(static_cast<T*>(p));
    capacity_ = rows;
  }
  std::copy(values.begin(), values.begin() + std::ptrdiff_t(n_), v_.get() + rows_ * n_);
  ++rows_;
}

template <class T>
void square<T>::setorder(std::int32_t n) {
  setorderbyrows(n);
  if (n_ == 0) return;
  // calloc hands out untouched zero pages for large blocks: rows that are never read
  // are never paid for.
  void* p = (n_ > std::numeric_limits<std::size_t>::max() / sizeof(T) / n_)
                ? nullptr
                : std::calloc(n_ * n_, sizeof(T));
  if (p == nullptr) textio::allocationfailed(fileunit);
  v_.reset(static_cast<T*>(p));
}

template <class T>
void square<T>::release::operator()(T* p) const {
  std::free(p);
}

template class square<double>;
template class square<std::int32_t>;

void setresultorder(couplingrun& c) {
  for (auto* m : {&c.asymcur, &c.asymprev, &c.extrap, &c.extrapprev, &c.coups})
    m->setorder(c.nstates);
  c.sign1.setorder(c.nstates);
  c.sign2.setorder(c.nstates);
}

void setorder(couplingrun& c) {
  c.ovlprev.setorder(c.nstates);
  c.ovlcur.setorder(c.nstates);
  setresultorder(c);
}

extrapolation extrapolate(double a, double b) {
  // Strict: a and b of the same sign and neither 0. Anything else, a not-a-number
  // included, treats b as if its sign agreed with a.
  const bool oppsign = !(std::fabs(a + b) > std::fabs(a - b));
  const double r = oppsign ? ((a * 3.0) + b) * 0.5 : ((a * 3.0) - b) * 0.5;
  return {oppsign, r};
}

std::int32_t negated(std::int32_t s) {
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(s));
}

void process_pairs(couplingrun& c) {
  const std::size_t n = order(c);
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = i + 1; j <= n; ++j) {
      const double a = (c.ovlcur(j, i) - c.ovlcur(i, j)) * 0.5;
      const double b = (c.ovlprev(j, i) - c.ovlprev(i, j)) * 0.5;
      c.asymcur(i, j) = a;
      c.asymprev(i, j) = b;
      const auto [oppsign, r] = extrapolate(a, b);
      // The memory keeps the value without any sign correction.
      c.coups(i, j) = r;
      c.extrap(i, j) = r;
      if (!c.havemem) {
        c.sign2(i, j) = 1;
        c.sign1(i, j) = (0.0 >= a) ? -1 : 1;
        c.coups(i, j) = static_cast<double>(c.sign1(i, j)) * c.coups(i, j);
      } else {
        const double p = c.extrapprev(i, j);
        // Exceeds 1.5 only when r and p have opposite signs and neither is 0; not a
        // number when both are 0.
        const double reldiff = std::fabs(r - p) / std::fabs(r + p);
        if (reldiff > 1.5) c.sign1(i, j) = negated(c.sign1(i, j));
        c.coups(i, j) = static_cast<double>(c.sign1(i, j)) * c.coups(i, j);
        if (reldiff > 1.5 && !oppsign) c.sign2(i, j) = negated(c.sign2(i, j));
        c.coups(i, j) = static_cast<double>(c.sign2(i, j)) * c.coups(i, j);
      }
    }
  }
}

void complete_lower_triangle(couplingrun& c) {
  const std::size_t n = order(c);
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = i + 1; j <= n; ++j) c.coups(j, i) = 0.0 - c.coups(i, j);
}

void set_diagonal(couplingrun& c) {
  const std::size_t n = order(c);
  for (std::size_t i = 1; i <= n; ++i) c.coups(i, i) = c.ovlcur(i, i);
}

// ---- input and output ----------------------------------------------------------------

void read_state_count(couplingrun& c) {
  textio::openunit(fileunit, statecountfile, textio::openmode::mustexist);
  textio::readfree(fileunit, {c.nstates});
  textio::closeunit(fileunit);
}

namespace {

// Header and column labels are passed over; each row brings its label and N values.
// The matrix grows row by row: memory follows the rows that the listing holds.
void read_listing(const char* name, std::int32_t nstates, square<double>& ovl) {
  std::string label(1, ' ');
  std::int32_t count = 0;
  std::vector<double> row;
  ovl.setorderbyrows(nstates);
  textio::openunit(fileunit, name, textio::openmode::mustexist);
  textio::readfree(fileunit, {label, count});
  textio::droprecord(fileunit);
  for (std::size_t i = 1; i <= ovl.order(); ++i) {
    row.clear();
    textio::readfree(fileunit, {label, textio::item(row, ovl.order())});
    ovl.appendrow(row);
  }
  textio::closeunit(fileunit);
}

[[noreturn]] void fail_memory(const std::string& what) {
  textio::textfail(textio::failno::badmemory,
                   std::string(memoryreason) + ": " + what + "; " + restarthint,
                   textio::operation::freeread, fileunit);
}

// A memory written for another state count, or edited, would lend this run signs of
// other pairs, and the signs it writes back would carry the fault on to every later
// run.
void check_memory_shape(std::size_t n) {
  const std::vector<std::size_t> shape = textio::readshape(fileunit);
  const std::vector<std::size_t> want = memoryshape(n);
  if (shape == want) return;
  // The state count of a memory as this program writes it, when it is one (its shape
  // is built only when the records read could hold it).
  if (!shape.empty() && shape.size() >= 3 * shape[0] && shape == memoryshape(shape[0]))
    fail_memory("it holds " + std::to_string(shape[0]) + " states and this run " +
                std::to_string(n));
  std::size_t r = 0;
  while (r < shape.size() && r < want.size() && shape[r] == want[r]) ++r;
  if (r == shape.size())
    fail_memory("it ends after record " + std::to_string(r) + ", a memory of " + std::to_string(n) +
                " states has " + std::to_string(want.size()) + " records");
  if (r == want.size())
    fail_memory("it has more than the " + std::to_string(want.size()) + " records of a memory of " +
                std::to_string(n) + " states");
  fail_memory("record " + std::to_string(r + 1) + " holds " + std::to_string(shape[r]) +
              " values where a memory of " + std::to_string(n) + " states has " +
              std::to_string(want[r]));
}

void check_memory_signs(const square<std::int32_t>& sign, const char* which) {
  const std::size_t n = sign.order();
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = i + 1; j <= n; ++j)
      if (sign(i, j) != 1 && sign(i, j) != -1)
        fail_memory(std::string(which) + " sign of states " + std::to_string(i) + " and " +
                    std::to_string(j) + " is " + std::to_string(sign(i, j)) + ", not 1 or -1");
}

}  // namespace

std::vector<std::size_t> memoryshape(std::size_t n) {
  std::vector<std::size_t> shape;
  auto row = [&shape](std::size_t values) {
    for (; values > memrecordvalues; values -= memrecordvalues) shape.push_back(memrecordvalues);
    shape.push_back(values);
  };
  for (std::size_t i = 1; i <= n; ++i) row(n);
  for (int block = 0; block < 2; ++block)
    for (std::size_t i = 1; i <= n; ++i) row(n - i + 1);
  return shape;
}

void read_listings(couplingrun& c) {
  read_listing(prevlistingfile, c.nstates, c.ovlprev);
  read_listing(curlistingfile, c.nstates, c.ovlcur);
  setresultorder(c);
}

void read_sign_memory(couplingrun& c) {
  c.havemem = textio::fileexists(memoryfile);
  if (c.havemem) {
    const std::size_t n = order(c);
    if (n == 0) return;  // nothing is read: the memory stays as it is
    textio::openunit(fileunit, memoryfile, textio::openmode::mustexist);
    check_memory_shape(n);
    textio::closeunit(fileunit);
    textio::openunit(fileunit, memoryfile, textio::openmode::mustexist);
    for (std::size_t i = 1; i <= n; ++i) textio::readfree(fileunit, {c.extrapprev.row(i)});
    for (std::size_t i = 1; i <= n; ++i) textio::readfree(fileunit, {c.sign1.row(i, i)});
    for (std::size_t i = 1; i <= n; ++i) textio::readfree(fileunit, {c.sign2.row(i, i)});
    check_memory_signs(c.sign1, "first");
    check_memory_signs(c.sign2, "second");
    textio::closeunit(fileunit);
  }
}

void write_sign_memory(const couplingrun& c) {
  const std::size_t n = order(c);
  const textio::format extrapformat = textio::parseformat(memextrapformat);
  const textio::format signformat = textio::parseformat(memsignformat);
  textio::openunit(fileunit, memoryfile, textio::openmode::openorcreate);
  for (std::size_t i = 1; i <= n; ++i)
    textio::writefixed(fileunit, extrapformat, {c.extrap.row(i)});
  for (std::size_t i = 1; i <= n; ++i)
    textio::writefixed(fileunit, signformat, {c.sign1.row(i, i)});
  for (std::size_t i = 1; i <= n; ++i)
    textio::writefixed(fileunit, signformat, {c.sign2.row(i, i)});
}

void write_coupling_listing(const couplingrun& c) {
  const std::size_t n = order(c);
  std::vector<std::int32_t> labels(n);
  for (std::size_t j = 1; j <= n; ++j) labels[j - 1] = static_cast<std::int32_t>(j);
  const textio::format rowformat = textio::parseformat(overlap::listingformat("I4", n, "F14.8"));
  textio::writefixed(textio::stdoutunit, countformat, {c.nstates, c.nstates});
  textio::writefixed(textio::stdoutunit, overlap::listingformat("1X", n, "I14"), {labels});
  for (std::size_t i = 1; i <= n; ++i)
    textio::writefixed(textio::stdoutunit, rowformat,
                       {static_cast<std::int32_t>(i), c.coups.row(i)});
}

}  // namespace couplings
