// The free-format record reader: tokens, repeat counts, nulls, slash, and the
// assignment of a token to an integer, real or text item.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "textio/detail.h"

namespace textio {
namespace {

using detail::unitentry;

enum class tk : std::uint8_t {
  null,
  slash,
  integer,
  real,
  nodigits,
  logical,
  infinity,
  nan,
  quoted,
  bare
};

struct token {
  tk k = tk::null;
  std::int64_t i = 0;
  double d = 0.0;
  bool truth = false;
  std::string text;  // quoted and bare text; for a repeated value token its characters
};

inline bool isdigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }
// Characters that end a logical, an infinity, a not-a-number or bare text.
inline bool endsvalue(char c) { return c == ' ' || c == '\t' || c == ',' || c == '/'; }
// Characters that may follow a number.
inline bool endsnumber(char c) {
  return c == ' ' || c == '\t' || c == ',' || c == '/' || c == ';' || c == ')' || c == '*' ||
         c == '\r' || c == '\0';
}
inline bool ishex(char c) { return isdigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

bool fullrulesonly = false;  // tests: every value by the full rules

// Most reals are digits with a point or an E exponent that the conversion reads as they
// stand, followed by a character that may end a number: the end of such a real, with
// its value in v; nullptr for anything else (integers, D or signed exponents, ...),
// which the full rules read. v is left alone then.
const char* plainrealat(const char* b, const char* e, double& v) {
  if (fullrulesonly) return nullptr;
  const char* m = (b < e && *b == '-') ? b + 1 : b;
  if (m >= e || !(isdigit(*m) || *m == '.')) return nullptr;
  // Integers, by far the most common tokens, need no conversion attempt: without a
  // point or an exponent after the leading digits this is no plain real.
  const char* q = m;
  while (q < e && isdigit(*q)) ++q;
  if (q == e || !(*q == '.' || *q == 'e' || *q == 'E')) return nullptr;
  double x;
  auto [ptr, ec] = std::from_chars(b, e, x);
  if (ec != std::errc() || (ptr != e && !endsnumber(*ptr))) return nullptr;
  for (const char* q = m; q < ptr; ++q) {
    if (*q == '.' || *q == 'e' || *q == 'E') {
      v = x;
      return ptr;
    }
  }
  return nullptr;
}

// Most integers are an optional minus and at most nine digits, followed by a character
// that may end a number other than "*" (a repeat count): the end of such an integer,
// with its value in v; nullptr for anything else, which the full rules read.
const char* plainintat(const char* b, const char* e, std::int32_t& v) {
  if (fullrulesonly) return nullptr;
  const bool neg = b < e && *b == '-';
  const char* d = neg ? b + 1 : b;
  const char* p = d;
  std::int32_t x = 0;
  while (p < e && p - d < 9 && isdigit(*p)) x = x * 10 + (*p++ - '0');
  if (p == d || (p < e && (*p == '*' || !endsnumber(*p)))) return nullptr;
  v = neg ? -x : x;
  return p;
}

// Bare text that needs no scan beyond its record (no repeat count, quote, separator or
// continuation): the end of it, with its first characters in v (v's size is the item's
// length, blanks after the text); nullptr for anything else.
const char* baretextat(const char* b, const char* e, std::string& v) {
  if (fullrulesonly || b == e) return nullptr;
  const char c = *b;
  if (isdigit(c) || c == '\'' || c == '"' || c == ',' || c == ';' || c == '\t' || c == '/')
    return nullptr;
  const char* p = b;
  while (p < e && !endsvalue(*p)) ++p;
  if (p == e && p[-1] == '\\') return nullptr;
  const std::size_t n = std::min(v.size(), std::size_t(p - b));
  std::copy_n(b, n, v.begin());
  std::fill(v.begin() + std::ptrdiff_t(n), v.end(), ' ');
  return p;
}

class reader {
public:
  reader(unitentry& u, const where& at) : u_(u), at_(at) {}

  void read(std::span<const item> items) {
    for (const item& it : items) {
      const bool real = it.what() == item::kind::real;
      double* reals = real ? static_cast<double*>(it.place()) : nullptr;
      const bool integer = it.what() == item::kind::integer;
      std::int32_t* ints = integer ? static_cast<std::int32_t*>(it.place()) : nullptr;
      std::string* texts =
          it.what() == item::kind::text ? static_cast<std::string*>(it.place()) : nullptr;
      std::size_t held = it.held();
      for (std::size_t i = 0; i < it.count(); ++i) {
        if (!haverecord_) {
          needrecord(failno::pastend);
          haverecord_ = true;
        }
        if (i >= held) {
          // Doubling, from a small start and never past the count, keeps the storage
          // in proportion to what is read while growing it rarely.
          it.reach(std::min(it.count(), std::max({i + 1, 2 * held, std::size_t{64}})));
          held = it.held();
          if (real) reals = static_cast<double*>(it.place());
          if (integer) ints = static_cast<std::int32_t*>(it.place());
        }
        if (repleft_ == 0) {
          if (reals && plain(reals[i], plainrealat)) continue;
          if (ints && plain(ints[i], plainintat)) continue;
          if (texts && plain(texts[i], baretextat)) continue;
        }
        const token& t = next(it.what());
        if (t.k == tk::slash) return;  // this item and the rest keep their values
        if (t.k == tk::null) continue;
        assign(t, it, i);
      }
    }
    // A read that took no record consumes one, whatever it holds.
    if (!haverecord_) needrecord(failno::pastend);
  }

  // The number of values that a read would take from each record left on the unit.
  std::vector<std::size_t> shape() {
    std::vector<std::size_t> counts;
    while (detail::nextrecord(u_, rec_, operation::freeread, at_)) {
      pos_ = 0;
      commaseen_ = true;
      repleft_ = 0;
      std::size_t n = 0;
      for (;;) {
        while (pos_ < rec_.size() && (rec_[pos_] == ' ' || rec_[pos_] == '\t' || rec_[pos_] == ';'))
          ++pos_;
        if (pos_ >= rec_.size()) break;
        if (rec_[pos_] == ',') {  // commas here, so that a trailing one never reads on
          ++pos_;
          if (commaseen_) ++n;
          commaseen_ = true;
          continue;
        }
        const token& t = next(item::kind::real);
        if (t.k == tk::slash) break;
        n += 1 + std::size_t(repleft_);
        repleft_ = 0;
      }
      counts.push_back(n);
    }
    return counts;
  }

private:
  unitentry& u_;
  const where& at_;
  std::string_view rec_;
  std::size_t pos_ = 0;
  bool haverecord_ = false;
  bool commaseen_ = true;
  std::int32_t repleft_ = 0;
  token rep_;  // the token of a repeat count, delivered repleft_ more times
  token tok_;

  [[noreturn]] void failure(int number) { detail::failon(number, operation::freeread, u_, at_); }

  void needrecord(int atend) {
    if (!detail::nextrecord(u_, rec_, operation::freeread, at_)) failure(atend);
    pos_ = 0;
    commaseen_ = true;  // every record begins as if a comma had just been seen
  }

  // A value written plainly read straight from the record by plainrealat, plainintat or
  // baretextat, blanks before it skipped; false leaves the token to the full rules.
  template <class T>
  bool plain(T& v, const char* (*at)(const char*, const char*, T&)) {
    const char* s = rec_.data();
    const char* e = s + rec_.size();
    const char* b = s + pos_;
    while (b < e && *b == ' ') ++b;
    pos_ = std::size_t(b - s);
    const char* end = at(b, e, v);
    if (!end) return false;
    commaseen_ = false;
    pos_ = std::size_t(end - s);
    return true;
  }

  const token& next(item::kind k) {
    if (repleft_ > 0) {
      --repleft_;
      return rep_;
    }
    for (;;) {
      if (pos_ >= rec_.size()) {
        needrecord(failno::pastend);
        continue;
      }
      char c = rec_[pos_];
      if (c == ' ' || c == '\t' || c == ';') {
        ++pos_;
        continue;
      }
      if (c == ',') {
        ++pos_;
        if (commaseen_) {
          tok_.k = tk::null;
          return tok_;
        }
        commaseen_ = true;
        continue;
      }
      commaseen_ = false;
      if (c == '/') {
        ++pos_;
        tok_.k = tk::slash;
        return tok_;
      }
      if (isdigit(c)) {
        std::int32_t r = repeatcount();
        if (r > 0) return repeated(k, r);
      }
      scanvalue(k, tok_);
      return tok_;
    }
  }

  // The count of "r*" at the scan position (and the position moved past "*"), or 0.
  std::int32_t repeatcount() {
    std::size_t p = pos_;
    std::uint64_t v = 0;
    while (p < rec_.size() && isdigit(rec_[p]) &&
           v <= std::uint64_t(std::numeric_limits<std::int32_t>::max()))
      v = v * 10 + std::uint64_t(rec_[p++] - '0');
    if (p >= rec_.size() || rec_[p] != '*' || v == 0 ||
        v > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
      return 0;
    pos_ = p + 1;
    return std::int32_t(v);
  }

  const token& repeated(item::kind k, std::int32_t r) {
    repleft_ = r - 1;
    if (pos_ >= rec_.size() || endsvalue(rec_[pos_])) {
      rep_.k = tk::null;  // r null values; the character after "*" is scanned as usual
      return rep_;
    }
    std::size_t start = pos_;
    std::int64_t record = u_.record;
    scanvalue(k, rep_);
    // A copy may go to an item of another kind: keep the characters of a value token.
    if (rep_.k != tk::quoted && rep_.k != tk::bare && record == u_.record)
      rep_.text.assign(rec_.substr(start, pos_ - start));
    return rep_;
  }

  void scanvalue(item::kind k, token& t) {
    char c = rec_[pos_];
    if (k == item::kind::text) {
      if (c == '\'' || c == '"')
        quoted(t);
      else
        bare(t);
      return;
    }
    char c1 = pos_ + 1 < rec_.size() ? rec_[pos_ + 1] : '\0';
    switch (c) {
      case '+':
      case '-':
        if (lower(c1) == 'i') {
          ++pos_;
          infinity(t, c == '-');
        } else {
          number(t);
        }
        return;
      case '.':
        if (lower(c1) == 't' || lower(c1) == 'f')
          logical(t, lower(c1) == 't');
        else
          number(t);
        return;
      case 'D':
      case 'd':
      case 'E':
      case 'e': number(t); return;
      case 'T':
      case 't': logical(t, true); return;
      case 'F':
      case 'f': logical(t, false); return;
      case 'I':
      case 'i': infinity(t, false); return;
      case 'N':
      case 'n': notanumber(t); return;
      case '\'':
      case '"': quoted(t); return;
      default:
        if (isdigit(c)) {
          number(t);
          return;
        }
        failure(failno::lexicalerror);  // also "(": no program reads parenthesised pairs
    }
  }

  void number(token& t) {
    if (const char* end = plainrealat(rec_.data() + pos_, rec_.data() + rec_.size(), t.d)) {
      t.k = tk::real;
      pos_ = std::size_t(end - rec_.data());
      return;
    }
    const char* s = rec_.data();
    std::size_t n = rec_.size(), start = pos_, p = pos_;
    bool neg = false;
    if (s[p] == '+' || s[p] == '-') neg = s[p++] == '-';
    std::size_t m0 = p;
    while (p < n && isdigit(s[p])) ++p;
    std::size_t intend = p;
    bool point = false, fracdigits = false;
    if (p < n && s[p] == '.') {
      point = true;
      std::size_t f0 = ++p;
      while (p < n && isdigit(s[p])) ++p;
      fracdigits = p > f0;
    }
    bool digits = intend > m0 || fracdigits;
    std::size_t mantend = p;
    // Exponent: a letter and optional sign, or a sign directly after the mantissa; an
    // exponent without digits is ignored.
    std::size_t e0 = 0, e1 = 0;
    bool letter = false;
    if (p < n && (s[p] == 'E' || s[p] == 'e' || s[p] == 'D' || s[p] == 'd')) {
      std::size_t q = p + 1;
      if (q < n && (s[q] == '+' || s[q] == '-')) ++q;
      std::size_t d0 = q;
      while (q < n && isdigit(s[q])) ++q;
      if (q > d0) e0 = p, e1 = q, letter = true;
      p = q;
    } else if (p < n && (s[p] == '+' || s[p] == '-') && p > m0) {
      std::size_t q = p + 1, d0 = q;
      while (q < n && isdigit(s[q])) ++q;
      if (q > d0) e0 = p, e1 = q;
      p = q;
    }
    if (p < n && !endsnumber(s[p])) failure(failno::conversionerror);
    pos_ = p;
    bool exponent = e1 > 0;
    if (!digits) {
      t.k = tk::nodigits;
      return;
    }
    if (!point && !exponent) {
      std::uint64_t v = 0;
      constexpr std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max());
      for (std::size_t i = m0; i < intend; ++i) {
        std::uint64_t dgt = std::uint64_t(s[i] - '0');
        // one digit more would pass the 8-byte range
        if (v > (limit + 1 - dgt) / 10) failure(failno::conversionerror);
        v = v * 10 + dgt;
      }
      if (v > limit + (neg ? 1 : 0)) failure(failno::conversionerror);
      t.k = tk::integer;
      t.i = neg ? std::int64_t(0 - v) : std::int64_t(v);
      return;
    }
    t.k = tk::real;
    const char* b = s + start;
    const char* e = s + (exponent ? e1 : mantend);
    if (s[start] == '+' || (exponent && (!letter || s[e0] == 'D' || s[e0] == 'd'))) {
      // Spell it the way the conversion takes it: -mantissa e sign digits.
      static thread_local std::string spelled;
      spelled.clear();
      if (neg) spelled.push_back('-');
      spelled.append(s + m0, mantend - m0);
      if (exponent) {
        spelled.push_back('e');
        spelled.append(s + e0 + (letter ? 1 : 0), e1 - e0 - (letter ? 1 : 0));
      }
      b = spelled.data(), e = spelled.data() + spelled.size();
    }
    auto [ptr, ec] = std::from_chars(b, e, t.d);
    if (ec == std::errc::result_out_of_range) {
      // Beyond the double range: the nearest double is an infinity, a subnormal or zero.
      std::string copy(b, e);
      t.d = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != e) {
      failure(failno::conversionerror);
    }
  }

  void logical(token& t, bool truth) {
    while (pos_ < rec_.size() && !endsvalue(rec_[pos_])) ++pos_;
    t.k = tk::logical;
    t.truth = truth;
  }

  // Case-insensitive match of word at the scan position; moves past it on a match.
  bool word(std::string_view w) {
    if (rec_.size() - pos_ < w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i)
      if (lower(rec_[pos_ + i]) != w[i]) return false;
    pos_ += w.size();
    return true;
  }

  void endofword() {
    if (pos_ < rec_.size() && !endsvalue(rec_[pos_])) failure(failno::lexicalerror);
  }

  void infinity(token& t, bool neg) {
    if (!word("inf")) failure(failno::lexicalerror);
    word("inity");
    endofword();
    t.k = tk::infinity;
    t.d = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }

  void notanumber(token& t) {
    if (!word("nan")) failure(failno::lexicalerror);
    if (pos_ < rec_.size() && rec_[pos_] == '(') {
      std::size_t p = pos_ + 1;
      while (p < rec_.size() && ishex(rec_[p])) ++p;
      if (p >= rec_.size() || rec_[p] != ')') failure(failno::lexicalerror);
      pos_ = p + 1;
    }
    endofword();
    t.k = tk::nan;
    t.d = std::numeric_limits<double>::quiet_NaN();
  }

  void quoted(token& t) {
    char q = rec_[pos_++];
    t.text.clear();
    for (;;) {
      std::size_t e = rec_.find(q, pos_);
      if (e == std::string_view::npos) {
        t.text.append(rec_.substr(pos_));  // the line end is not part of the text
        needrecord(failno::lexicalerror);
        continue;
      }
      t.text.append(rec_.substr(pos_, e - pos_));
      pos_ = e + 1;
      if (pos_ < rec_.size() && rec_[pos_] == q) {
        t.text.push_back(q);
        ++pos_;
        continue;
      }
      break;
    }
    commaseen_ = false;
    t.k = tk::quoted;
  }

  void bare(token& t) {
    t.text.clear();
    for (;;) {
      std::size_t p = pos_;
      while (p < rec_.size() && !endsvalue(rec_[p])) ++p;
      if (p == rec_.size() && p > pos_ && rec_[p - 1] == '\\') {
        t.text.append(rec_.substr(pos_, p - 1 - pos_));
        needrecord(failno::lexicalerror);
        continue;
      }
      t.text.append(rec_.substr(pos_, p - pos_));
      pos_ = p;
      break;
    }
    commaseen_ = false;
    t.k = tk::bare;
  }

  // A copy of a token scanned for a text item, going to an integer or real item, is
  // read again from its characters.
  void rescan(const token& t, item::kind k, token& out) {
    std::string chars = t.text;
    std::string_view rec = rec_;
    std::size_t pos = pos_;
    rec_ = chars, pos_ = 0;
    if (chars.empty()) failure(failno::lexicalerror);
    scanvalue(k, out);
    rec_ = rec, pos_ = pos;
  }

  void assign(const token& t, const item& it, std::size_t i) {
    switch (it.what()) {
      case item::kind::integer: {
        std::int32_t& v = static_cast<std::int32_t*>(it.place())[i];
        switch (t.k) {
          case tk::integer:
            if (t.i < std::numeric_limits<std::int32_t>::min() ||
                t.i > std::numeric_limits<std::int32_t>::max())
              failure(failno::conversionerror);
            v = std::int32_t(t.i);
            return;
          case tk::real: {
            double r = std::trunc(t.d);  // toward zero: 2.7 gives 2, -2.7 gives -2
            if (!(r >= -2147483648.0 && r <= 2147483647.0)) failure(failno::conversionerror);
            v = std::int32_t(r);
            return;
          }
          case tk::logical: v = t.truth ? -1 : 0; return;
          case tk::bare: {
            token again;
            rescan(t, it.what(), again);
            assign(again, it, i);
            return;
          }
          default:
            failure(failno::conversionerror);  // no digits, quoted text, infinity, not-a-number
        }
      }
      case item::kind::real: {
        double& v = static_cast<double*>(it.place())[i];
        switch (t.k) {
          case tk::integer: v = double(t.i); return;
          case tk::real:
          case tk::infinity:
          case tk::nan: v = t.d; return;
          case tk::nodigits: v = 0.0; return;
          case tk::logical: v = t.truth ? -1.0 : 0.0; return;
          case tk::bare: {
            token again;
            rescan(t, it.what(), again);
            assign(again, it, i);
            return;
          }
          default: failure(failno::conversionerror);
        }
      }
      case item::kind::text: {
        std::string& v = static_cast<std::string*>(it.place())[i];
        std::size_t n = std::min(v.size(), t.text.size());
        t.text.copy(v.data(), n);
        std::fill(v.begin() + std::ptrdiff_t(n), v.end(), ' ');
        return;
      }
    }
  }
};

// The connected unit, open for reading.
unitentry& readableunit(int unit, const where& at) {
  unitentry* u = detail::findunit(unit);
  if (!u) detail::failnotconnected(operation::freeread, unit, at);
  if (!u->canread) detail::failsystem(EBADF, operation::freeread, *u, at);
  return *u;
}

}  // namespace

void readfree(int unit, std::span<const item> items, const where& at) {
  unitentry* u = &readableunit(unit, at);
  reader r(*u, at);
  try {
    r.read(items);
    for (const item& it : items) it.reach(it.count());
  } catch (const std::bad_alloc&) {
    detail::failon(failno::nomemory, operation::freeread, *u, at);  // a token's text outgrew memory
  }
}

std::vector<std::size_t> readshape(int unit, const where& at) {
  unitentry* u = &readableunit(unit, at);
  reader r(*u, at);
  try {
    return r.shape();
  } catch (const std::bad_alloc&) {
    detail::failon(failno::nomemory, operation::freeread, *u, at);
  }
}

namespace testing {
void plainreader(bool on) { fullrulesonly = on; }
}  // namespace testing

void readfree(int unit, std::initializer_list<item> items, const where& at) {
  readfree(unit, std::span<const item>(items.begin(), items.size()), at);
}

}  // namespace textio
