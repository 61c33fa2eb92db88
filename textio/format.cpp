// Record formats: parsing the text in parentheses into elements, and the cache that
// lets a format given as text be parsed once however often it is written by.
#include <limits>

#include "textio/detail.h"

namespace textio {

using element = format::element;

format::format() : elements_(std::make_unique<std::vector<element>>()) {}
// element is completed only in detail.h, so the members that create or destroy the list are
// defined here.
format::~format() = default;
// A deep copy, taken through elements() so that a moved-from source gives an empty list instead of
// a null dereference.
format::format(const format& o)
    : elements_(std::make_unique<std::vector<element>>(o.elements())),
      reversion_(o.reversion_),
      failure_(o.failure_) {}
format& format::operator=(const format& o) {
  if (this != &o) {
    // The new list is built before the old one is released; if the allocation throws, this format
    // is unchanged.
    elements_ = std::make_unique<std::vector<element>>(o.elements());
    reversion_ = o.reversion_;
    failure_ = o.failure_;
  }
  return *this;
}
// A moved-from format holds no elements.
format::format(format&& o) noexcept
    : elements_(std::move(o.elements_)), reversion_(o.reversion_), failure_(o.failure_) {}
format& format::operator=(format&& o) noexcept {
  elements_ = std::move(o.elements_);
  reversion_ = o.reversion_;
  failure_ = o.failure_;
  return *this;
}
// Stands in one shared empty list for the null pointer a move leaves behind, so callers need no
// test.
const std::vector<element>& format::elements() const {
  static const std::vector<element> none;
  return elements_ ? *elements_ : none;
}

namespace {

// Counts the outer parenthesis too: nineteen groups may nest inside it, and a twentieth fails.
constexpr int maxdepth = 20;

struct parsefailure {
  int number;
};

// Reads the text once, left to right, into a flat list in which the two ends of a group name each
// other by index. A parser serves for one parse, which moves the list out.
class parser {
public:
  explicit parser(std::string_view t) : t_(t) {}

  std::vector<element> parse(std::size_t& reversion) {
    while (p_ < t_.size() && t_[p_] == ' ') ++p_;
    if (p_ >= t_.size() || t_[p_] != '(') throw parsefailure{failno::noleftparen};
    ++p_;
    std::vector<std::size_t> open;         // indices of the open groups
    std::vector<std::size_t> firstinside;  // element count when each parenthesis opened
    firstinside.push_back(0);
    reversion = 0;
    bool haverepeat = false;
    std::int32_t repeat = 1;
    for (;;) {
      char c = peek();
      // peek() also returns NUL for a NUL inside the text, so the position decides; such a
      // character falls through to badcharacter.
      if (c == '\0' && p_ >= t_.size())
        throw parsefailure{open.empty() ? failno::unexpectedend : failno::unbalanced};
      if (c == ',') {
        if (haverepeat) throw parsefailure{failno::syntaxerror};
        ++p_;
        continue;
      }
      if (c == ')') {
        ++p_;
        // Refuses a count with nothing after it and empty parentheses, where no element was added
        // since the opening one.
        if (haverepeat || els_.size() == firstinside.back())
          throw parsefailure{failno::syntaxerror};
        firstinside.pop_back();
        if (open.empty()) return std::move(els_);  // what follows the format is not read
        element e;
        e.k = element::kind::groupclose;
        e.partner = open.back();
        // In (I4, 2(F6.2), A3) the group opens at element 1 and closes at 3; each gets the other's
        // index, and reversion stays 1.
        els_[open.back()].partner = els_.size();
        open.pop_back();
        els_.push_back(std::move(e));
        continue;
      }
      if (c == '(') {
        ++p_;
        if (open.size() + 2 > std::size_t(maxdepth)) throw parsefailure{failno::syntaxerror};
        element e;
        e.k = element::kind::groupopen;
        e.repeat = haverepeat ? repeat : 1;
        haverepeat = false;
        if (open.empty()) reversion = els_.size();  // the last group at the outer level
        open.push_back(els_.size());
        firstinside.push_back(els_.size() + 1);
        els_.push_back(std::move(e));
        continue;
      }
      // A signed or zero repeat count passes here, so -1F6.2 parses with repeat -1;
      // check_state_counts refuses such counts itself.
      if (isdigit(c) || c == '+' || c == '-') {
        bool sign = c == '+' || c == '-';
        bool neg = c == '-';
        if (sign) ++p_;
        if (!isdigit(peek())) throw parsefailure{failno::numbermissing};
        std::int64_t v = number();
        if (neg) v = -v;
        char next = upper(peek());
        if (next == 'X') {
          if (sign) throw parsefailure{failno::syntaxerror};  // a column count has no sign
          ++p_;
          // The count of nX goes into w and repeat stays 1: 3X is one skip of three columns.
          add(element::kind::skip, 1).w = std::int32_t(v);
          continue;
        }
        // A count must stand before something it can repeat, and two counts may not follow each
        // other.
        if (haverepeat || next == ',' || next == ')') throw parsefailure{failno::syntaxerror};
        haverepeat = true;
        repeat = std::int32_t(v);
        continue;
      }
      std::int32_t r = haverepeat ? repeat : 1;
      haverepeat = false;
      ++p_;
      switch (upper(c)) {
        case 'I': {
          element& e = add(element::kind::integer, r);
          if (!isdigit(peek())) throw parsefailure{failno::syntaxerror};
          e.w = width();
          if (peek() == '.') {
            ++p_;
            if (!isdigit(peek())) throw parsefailure{failno::numbermissing};
            e.m = width();
            e.hasm = true;
          }
          break;
        }
        case 'F': {
          element& e = add(element::kind::real, r);
          // F needs both width and decimals: F14.8 gives w 14 and d 8, while F14 alone fails with
          // badreal.
          if (!isdigit(peek())) throw parsefailure{failno::badreal};
          e.w = width();
          if (peek() != '.') throw parsefailure{failno::badreal};
          ++p_;
          if (!isdigit(peek())) throw parsefailure{failno::numbermissing};
          e.d = width();
          break;
        }
        case 'A':
        case 'L': {
          element& e = add(upper(c) == 'A' ? element::kind::text : element::kind::logical, r);
          // Without digits haswidth stays false, as for the bare L of the repair report.
          if (isdigit(peek())) e.w = width(), e.haswidth = true;
          break;
        }
        case 'X': add(element::kind::skip, 1).w = 1; break;
        case '/': add(element::kind::recordend, r); break;
        case '\'':
        // literal() adds no elements, so the reference from add() still holds when the text is
        // assigned.
        case '"': add(element::kind::literal, r).literal = literal(c); break;
        // These letters have their own failure number; others without a case, such as E or G,
        // report badcharacter.
        case 'C':
        case 'J':
        case 'K':
        case 'M':
        case 'N':
        case 'U':
        case 'V':
        case 'W':
        case 'Y': throw parsefailure{failno::unknownletter};
        default: throw parsefailure{failno::badcharacter};
      }
    }
  }

private:
  std::string_view t_;
  std::size_t p_ = 0;
  std::vector<element> els_;

  static bool isdigit(char c) { return c >= '0' && c <= '9'; }
  static char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c; }
  static bool ignored(char c) { return c == ' ' || c == '\t' || c == '\r'; }

  // The next character that carries meaning, or NUL at the end of the text.
  char peek() {
    while (p_ < t_.size() && ignored(t_[p_])) ++p_;
    return p_ < t_.size() ? t_[p_] : '\0';
  }

  // Digits, blanks between them ignored.
  std::int64_t number() {
    std::int64_t v = 0;
    // peek() skips blanks between digits as well, so 1 4 reads as 14.
    while (isdigit(peek())) {
      v = v * 10 + (t_[p_++] - '0');
      // Testing after each digit keeps v far from 64-bit overflow and makes the later casts to 32
      // bits exact, negated or not.
      if (v > std::numeric_limits<std::int32_t>::max()) throw parsefailure{failno::syntaxerror};
    }
    return v;
  }
  std::int32_t width() { return std::int32_t(number()); }

  // The reference points into els_ and the next add() may invalidate it, so each case fills its
  // element before another is added.
  element& add(element::kind k, std::int32_t repeat) {
    element e;
    e.k = k;
    e.repeat = repeat;
    els_.push_back(std::move(e));
    return els_.back();
  }

  // Reads the raw text without peek(), so blanks are kept; a doubled quote stands for one, and
  // 'it''s' gives it's.
  std::string literal(char q) {
    std::string s;
    for (;;) {
      if (p_ >= t_.size()) throw parsefailure{failno::badliteral};
      char c = t_[p_++];
      if (c == q) {
        if (p_ < t_.size() && t_[p_] == q) {
          s.push_back(q);
          ++p_;
          continue;
        }
        return s;
      }
      s.push_back(c);
    }
  }
};

struct cacheentry {
  std::string text;
  format parsed;
};

constexpr std::size_t cachesize = 64;

std::vector<cacheentry>& cache() {
  static std::vector<cacheentry> c;
  return c;
}

}  // namespace

// A bad format does not throw parsefailure to the caller: it comes back without elements and with
// the number in failure(), which the caller has to check.
format parseformat(std::string_view text) {
  format f;
  try {
    parser p(text);
    *f.elements_ = p.parse(f.reversion_);
  } catch (const parsefailure& e) {
    f.elements_->clear();
    // The parser sets this through its reference while reading, so a failure part way may leave an
    // index into a list that is gone.
    f.reversion_ = 0;
    f.failure_ = e.number;
  }
  return f;
}

namespace detail {

// The reference lasts only until a call with a new text, which may erase or move entries, or until
// the cache is cleared. Failed formats are kept too, with their failure number.
const format& cachedformat(std::string_view text) {
  auto& c = cache();
  for (auto& e : c)
    if (e.text == text) return e.parsed;
  // The entry added first goes, however recently it was used.
  if (c.size() >= cachesize) c.erase(c.begin());
  c.push_back({std::string(text), parseformat(text)});
  return c.back().parsed;
}

void clearformatcache() { cache().clear(); }

}  // namespace detail
}  // namespace textio
