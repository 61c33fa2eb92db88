#include "overlap/couplings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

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

constexpr int allocationfailure = 210;

[[noreturn]] void allocation_failed() {
  textio::textfail(allocationfailure, textio::operation::freeread, fileunit);
}

std::size_t order(const couplingrun& c) { return c.ovlcur.order(); }

}  // namespace

// A row of the coupling listing is one record whatever the state count: beyond 5000
// states the repeat count grows with it, since reverting to the start of "(I4, ...)"
// would hand a real to the I4 and end the run after the memory was already rewritten.
std::string listingformat(const char* lead, std::size_t n, const char* descriptor) {
  return std::string("(") + lead + ", " + std::to_string(std::max<std::size_t>(5000, n)) + descriptor + ")";
}

template <class T>
void square<T>::setorder(std::int32_t n) {
  n_ = n > 0 ? static_cast<std::size_t>(n) : 0;
  v_.reset();
  if (n_ == 0) return;
  // calloc hands out untouched zero pages for large blocks: rows that are never read
  // are never paid for.
  void* p = (n_ > std::numeric_limits<std::size_t>::max() / sizeof(T) / n_) ? nullptr : std::calloc(n_ * n_, sizeof(T));
  if (p == nullptr) allocation_failed();
  v_.reset(static_cast<T*>(p));
}

template <class T>
void square<T>::release::operator()(T* p) const {
  std::free(p);
}

template class square<double>;
template class square<std::int32_t>;

void setorder(couplingrun& c) {
  for (auto* m : {&c.ovlprev, &c.ovlcur, &c.asymcur, &c.asymprev, &c.extrap, &c.extrapprev, &c.coups})
    m->setorder(c.nstates);
  c.sign1.setorder(c.nstates);
  c.sign2.setorder(c.nstates);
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
  setorder(c);
}

namespace {

// Header and column labels are passed over; each row brings its label and N values.
void read_listing(const char* name, square<double>& ovl) {
  std::string label(1, ' ');
  std::int32_t count = 0;
  textio::openunit(fileunit, name, textio::openmode::mustexist);
  textio::readfree(fileunit, {label, count});
  textio::readfree(fileunit, {});
  for (std::size_t i = 1; i <= ovl.order(); ++i) textio::readfree(fileunit, {label, ovl.row(i)});
  textio::closeunit(fileunit);
}

}  // namespace

void read_listings(couplingrun& c) {
  read_listing(prevlistingfile, c.ovlprev);
  read_listing(curlistingfile, c.ovlcur);
}

void read_sign_memory(couplingrun& c) {
  c.havemem = textio::fileexists(memoryfile);
  if (c.havemem) {
    const std::size_t n = order(c);
    textio::openunit(fileunit, memoryfile, textio::openmode::mustexist);
    for (std::size_t i = 1; i <= n; ++i) textio::readfree(fileunit, {c.extrapprev.row(i)});
    for (std::size_t i = 1; i <= n; ++i) textio::readfree(fileunit, {c.sign1.row(i, i)});
    for (std::size_t i = 1; i <= n; ++i) textio::readfree(fileunit, {c.sign2.row(i, i)});
    textio::closeunit(fileunit);
  }
}

void write_sign_memory(const couplingrun& c) {
  const std::size_t n = order(c);
  const textio::format extrapformat = textio::parseformat(memextrapformat);
  const textio::format signformat = textio::parseformat(memsignformat);
  textio::openunit(fileunit, memoryfile, textio::openmode::openorcreate);
  for (std::size_t i = 1; i <= n; ++i) textio::writefixed(fileunit, extrapformat, {c.extrap.row(i)});
  for (std::size_t i = 1; i <= n; ++i) textio::writefixed(fileunit, signformat, {c.sign1.row(i, i)});
  for (std::size_t i = 1; i <= n; ++i) textio::writefixed(fileunit, signformat, {c.sign2.row(i, i)});
  textio::closeunit(fileunit);
}

void write_coupling_listing(const couplingrun& c) {
  const std::size_t n = order(c);
  std::vector<std::int32_t> labels(n);
  for (std::size_t j = 1; j <= n; ++j) labels[j - 1] = static_cast<std::int32_t>(j);
  const textio::format rowformat = textio::parseformat(listingformat("I4", n, "F14.8"));
  textio::writefixed(textio::stdoutunit, countformat, {c.nstates, c.nstates});
  textio::writefixed(textio::stdoutunit, listingformat("1X", n, "I14"), {labels});
  for (std::size_t i = 1; i <= n; ++i)
    textio::writefixed(textio::stdoutunit, rowformat, {static_cast<std::int32_t>(i), c.coups.row(i)});
}

}  // namespace couplings
