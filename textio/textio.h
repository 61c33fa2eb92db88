// Text-record routines: units, the free-format record reader, record formats, the
// fixed-column and free-format record writers, in-memory records and the text-record
// failure. Every text the programs of the overlap and geometry tools read or write
// goes through here; a caller never sees an error: every failure ends the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "textio/failures.h"

namespace textio {

// The place in the calling program that a failure diagnostic names; taken at the call
// site through the default argument, like std::source_location (which not every
// compiler of this code base provides).
struct where {
  const char* file = "";
  unsigned number = 0;
  static constexpr where current(const char* f = __builtin_FILE(),
                                 unsigned n = __builtin_LINE()) noexcept {
    return where{f, n};
  }
  constexpr const char* file_name() const noexcept { return file; }
  constexpr unsigned line() const noexcept { return number; }
};

// Standard units; files are connected to other unit numbers by name.
inline constexpr int stdinunit = 5;
inline constexpr int stdoutunit = 6;

enum class openmode { mustexist, openorcreate };

// Operation named in a failure diagnostic.
enum class operation {
  opening,
  closing,
  lookingup,
  freeread,
  fixedwrite,
  freewrite,
  parsingformat,
  allocating
};

// ---- units -------------------------------------------------------------------------

void openunit(int unit, std::string_view name, openmode mode, const where& at = where::current());
bool fileexists(std::string_view name, const where& at = where::current());
void closeunit(int unit, const where& at = where::current());
// Flushes and closes every unit, then ends the process with status 0.
[[noreturn]] void finishrun(const where& at = where::current());

// ---- reading -----------------------------------------------------------------------

// A place that a read fills: an integer, a real, a text of fixed length (the string's
// size is its length n; it must be sized before the read), or an array of them, read
// element by element. An empty array gives no item.
class item {
public:
  enum class kind { integer, real, text };
  item(std::int32_t& v) : k_(kind::integer), p_(&v), count_(1) {}
  item(double& v) : k_(kind::real), p_(&v), count_(1) {}
  item(std::string& v) : k_(kind::text), p_(&v), count_(1) {}
  item(std::span<std::int32_t> v) : k_(kind::integer), p_(v.data()), count_(v.size()) {}
  item(std::span<double> v) : k_(kind::real), p_(v.data()), count_(v.size()) {}
  item(std::span<std::string> v) : k_(kind::text), p_(v.data()), count_(v.size()) {}
  item(std::vector<std::int32_t>& v) : item(std::span<std::int32_t>(v)) {}
  item(std::vector<double>& v) : item(std::span<double>(v)) {}
  item(std::vector<std::string>& v) : item(std::span<std::string>(v)) {}
  // An array of n elements whose storage grows as the read reaches them, so that a
  // count without the values behind it costs no memory. Elements already held keep
  // their values where the read leaves them unchanged; after the read the vector holds
  // at least n elements (zeros where nothing was assigned).
  item(std::vector<std::int32_t>& v, std::size_t n)
      : k_(kind::integer), p_(&v), count_(n), grows_(true) {}
  item(std::vector<double>& v, std::size_t n) : k_(kind::real), p_(&v), count_(n), grows_(true) {}

  kind what() const { return k_; }
  // The first element; for a growing array valid until the next reach.
  void* place() const {
    if (!grows_) return p_;
    if (k_ == kind::integer) return static_cast<std::vector<std::int32_t>*>(p_)->data();
    return static_cast<std::vector<double>*>(p_)->data();
  }
  // A growing array holds at least n elements afterwards; may throw std::bad_alloc.
  void reach(std::size_t n) const {
    if (!grows_) return;
    if (k_ == kind::integer) {
      auto& v = *static_cast<std::vector<std::int32_t>*>(p_);
      if (v.size() < n) v.resize(n, 0);
    } else {
      auto& v = *static_cast<std::vector<double>*>(p_);
      if (v.size() < n) v.resize(n, 0.0);
    }
  }
  std::size_t count() const { return count_; }
  // The elements the place holds now: for a growing array its size, else the count.
  std::size_t held() const {
    if (!grows_) return count_;
    if (k_ == kind::integer) return static_cast<std::vector<std::int32_t>*>(p_)->size();
    return static_cast<std::vector<double>*>(p_)->size();
  }

private:
  kind k_;
  void* p_;
  std::size_t count_;
  bool grows_ = false;
};

// One free-format read from a unit.
void readfree(int unit, std::initializer_list<item> items, const where& at = where::current());
void readfree(int unit, std::span<const item> items, const where& at = where::current());

// A read without items: drops one whole record, whatever it holds.
inline void droprecord(int unit, const where& at = where::current()) {
  readfree(unit, std::span<const item>{}, at);
}

// Reads every record left on a unit and gives, per record, the number of values that a
// free-format read would take from it (repeat counts expanded, null values counted, up
// to a slash): how a file's records are laid out, for checking it before reading it.
std::vector<std::size_t> readshape(int unit, const where& at = where::current());

// ---- writing -----------------------------------------------------------------------

// A logical write item: true when its lowest bit is 1 (-1 is true).
struct logical {
  std::int32_t v;
};

// A value that a write takes: integer, real, text, logical, or an array of them.
class value {
public:
  enum class kind { integer, real, text, logical };
  value(std::int32_t v) : k_(kind::integer), i_(v) {}
  value(double v) : k_(kind::real), d_(v) {}
  value(logical v) : k_(kind::logical), i_(v.v) {}
  value(std::string_view v) : k_(kind::text), s_(v) {}
  value(const char* v) : k_(kind::text), s_(v) {}
  value(const std::string& v) : k_(kind::text), s_(v) {}
  value(std::span<const std::int32_t> v) : k_(kind::integer), count_(v.size()), ip_(v.data()) {}
  value(std::span<const double> v) : k_(kind::real), count_(v.size()), dp_(v.data()) {}
  value(const std::vector<std::int32_t>& v) : value(std::span<const std::int32_t>(v)) {}
  value(const std::vector<double>& v) : value(std::span<const double>(v)) {}

  kind what() const { return k_; }
  std::size_t count() const { return count_; }  // elements this value stands for
  std::int32_t integer(std::size_t i) const { return ip_ ? ip_[i] : i_; }
  double real(std::size_t i) const { return dp_ ? dp_[i] : d_; }
  std::string_view text() const { return s_; }

private:
  kind k_;
  std::int32_t i_ = 0;
  double d_ = 0.0;
  std::string_view s_;
  std::size_t count_ = 1;
  const std::int32_t* ip_ = nullptr;
  const double* dp_ = nullptr;
};

// A fixed-length text variable that a write fills in place of a file record.
class memrecord {
public:
  explicit memrecord(std::size_t length) : text_(length, ' ') {}
  std::string_view text() const { return text_; }
  std::string& buffer() { return text_; }
  std::size_t length() const { return text_.size(); }

private:
  std::string text_;
};

// A parsed record format. A format that failed to parse holds its failure number,
// raised by the write that uses it.
class format {
public:
  struct element;
  format();
  ~format();
  format(const format&);
  format& operator=(const format&);
  format(format&&) noexcept;
  format& operator=(format&&) noexcept;

  int failure() const { return failure_; }  // 0 when the format parsed
  const std::vector<element>& elements() const;
  std::size_t reversion() const { return reversion_; }

private:
  friend format parseformat(std::string_view text);
  std::unique_ptr<std::vector<element>> elements_;
  std::size_t reversion_ = 0;
  int failure_ = 0;
};

format parseformat(std::string_view text);

void writefixed(int unit, std::string_view fmt, std::initializer_list<value> values,
                const where& at = where::current());
void writefixed(int unit, const format& fmt, std::initializer_list<value> values,
                const where& at = where::current());
void writefixed(int unit, const format& fmt, std::span<const value> values,
                const where& at = where::current());
void writefixed(memrecord& rec, std::string_view fmt, std::initializer_list<value> values,
                const where& at = where::current());
void writefixed(memrecord& rec, const format& fmt, std::initializer_list<value> values,
                const where& at = where::current());
void writefixed(int unit, std::string_view fmt, std::span<const value> values,
                const where& at = where::current());
void writefixed(memrecord& rec, const format& fmt, std::span<const value> values,
                const where& at = where::current());
void writefixed(memrecord& rec, std::string_view fmt, std::span<const value> values,
                const where& at = where::current());

void writefree(int unit, std::initializer_list<value> values, const where& at = where::current());
void writefree(int unit, std::span<const value> values, const where& at = where::current());
void writefree(memrecord& rec, std::initializer_list<value> values,
               const where& at = where::current());
void writefree(memrecord& rec, std::span<const value> values, const where& at = where::current());

// A write without items: a record holding one blank.
inline void writeblankrecord(int unit, const where& at = where::current()) {
  writefree(unit, std::span<const value>{}, at);
}

// Minus-sign rule of Fw.d for the whole run: `plain` drops the sign of a value that
// prints as all zeros; `keepnegzero` keeps it (the displacement generator and the
// gradient assembler).
enum class signrule { plain, keepnegzero };
void setsignrule(signrule rule);

// ---- failure -----------------------------------------------------------------------

inline constexpr int inmemoryunit = -1;  // the unit argument of a failure in an in-memory record

// Writes the diagnostic on standard error and ends the process with status 127,
// without flushing the other units. The reason text is the one of the failure number
// (or the system's description for an operating-system error number).
[[noreturn]] void textfail(int number, operation op, int unit, const where& at = where::current());
// The same with a reason text of the caller's.
[[noreturn]] void textfail(int number, std::string_view reason, operation op, int unit,
                           const where& at = where::current());

// Memory for what a read of the unit needs ran out: the storage failure (failno::nomemory)
// of that read.
[[noreturn]] void allocationfailed(int unit, const where& at = where::current());

// A refused allocation outside any unit: the storage failure, its reason naming what was
// being allocated and how many bytes were asked (the largest value: more than can be
// counted).
[[noreturn]] void storagefail(std::string_view what, std::uint64_t bytes,
                              const where& at = where::current());

// The reason text of a failure number.
std::string_view reasontext(int number);

// For tests and fuzzing: failures throw this (after composing the diagnostic, which is
// not written) instead of ending the process; reset() restores a fresh unit table.
struct failure : std::runtime_error {
  failure(int n, std::string diag) : std::runtime_error(diag), number(n) {}
  int number;
};
namespace testing {
void throwonfailure(bool on);
void reset();
// Reads every value by the full token rules, without the shortcuts for plain integers,
// reals and bare texts.
void plainreader(bool on);
}  // namespace testing

}  // namespace textio
