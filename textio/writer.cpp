// The fixed-column and free-format record writers, to a unit or an in-memory record.
#include <charconv>
#include <cstring>
#include <new>

#include "textio/detail.h"

namespace textio {
namespace {

using element = format::element;
using detail::unitentry;

constexpr std::size_t freewidth = 79;  // a free-format record ends before it passes this
constexpr int integerpiece = 12;
constexpr int realpiece = 25;

// Shared by all writes in the program and read as a real item is placed, so a change takes effect
// from the next fixed-format real item on.
signrule rule = signrule::plain;

// Records built straight into the unit's output buffer.
class unitsink {
public:
  unitsink(unitentry& u, operation op, const where& at)
      : u_(u), out_(u.out), op_(op), at_(at), start_(out_.size()) {}

  // col_ is where the next field starts and may lie beyond the bytes stored so far. The gap is
  // filled with blanks here: after a skip of 3, a 2-wide field first appends 3 blanks, then grows
  // the record to 5. The pointer returned holds only until the buffer grows again.
  char* field(std::size_t w) {
    std::size_t len = out_.size() - start_;
    if (col_ > len) out_.append(col_ - len, ' ');
    std::size_t old = out_.size();
    out_.resize(old + w);
    col_ += w;
    return out_.data() + old;
  }
  void put(std::string_view s) {
    // An empty text returns before field(), so a skip still pending adds no blanks.
    if (!s.empty()) std::memcpy(field(s.size()), s.data(), s.size());
  }
  // Just a note of the new column. A skip with no field after it in the record leaves no trailing
  // blanks.
  void move(std::size_t n) { col_ += n; }
  std::size_t length() const { return out_.size() - start_; }
  void endrecord() {
    out_.push_back('\n');
    detail::recordwritten(u_, op_, at_);
    // Read again after recordwritten, which is handed the unit that owns this buffer, so the
    // offset fits whatever size the buffer then has.
    start_ = out_.size();
    col_ = 0;
  }
  // Another record of this write.
  void nextrecord() { endrecord(); }
  void finish(bool /*stoppedatdata*/) { endrecord(); }
  [[noreturn]] void fail(int number) { detail::failon(number, op_, u_, at_); }

private:
  unitentry& u_;
  std::string& out_;
  operation op_;
  const where& at_;
  // Offset in out_ where the current record begins. An offset survives reallocation of the buffer,
  // and what stands before it belongs to earlier output.
  std::size_t start_;
  std::size_t col_ = 0;
};

// A fixed-length text variable that takes exactly one record.
class memsink {
public:
  memsink(memrecord& r, operation op, const where& at) : buf_(r.buffer()), op_(op), at_(at) {}

  char* field(std::size_t w) {
    // Tested before blankfill, so a first field that does not fit leaves the old text in place.
    // With 10 characters and col_ at 8, a width of 2 fits and a width of 3 fails.
    if (w > 0 && col_ + w > buf_.size()) fail(failno::pastrecordend);
    blankfill();
    char* p = buf_.data() + col_;
    col_ += w;
    return p;
  }
  void put(std::string_view s) {
    if (!s.empty()) std::memcpy(field(s.size()), s.data(), s.size());
  }
  // Moving past the end is no error in itself; the failure comes with the next field of nonzero
  // width.
  void move(std::size_t n) { col_ += n; }
  // There is just one record, so a record end in the format, or items left over when the format
  // runs out, ends here.
  void nextrecord() { fail(failno::afterlastrecord); }
  // A write that placed nothing and stopped at a data element leaves the text as it was.
  void finish(bool stoppedatdata) {
    if (!stoppedatdata) blankfill();
  }
  [[noreturn]] void fail(int number) { detail::failinmemory(number, op_, at_); }

  // The free-format writer's pieces: the first from column 2, the rest directly after.
  void beginfree() {
    blankfill();
    col_ = 1;
  }
  void piece(std::string_view s, bool first) {
    // The failure number tells a first item that does not fit from a later piece, separators
    // included, that runs out of room.
    if (col_ + s.size() > buf_.size())
      fail(first ? failno::pastrecordend : failno::afterlastrecord);
    if (!s.empty()) std::memcpy(buf_.data() + col_, s.data(), s.size());
    col_ += s.size();
  }

private:
  std::string& buf_;
  operation op_;
  const where& at_;
  std::size_t col_ = 0;
  // Set once the old text has been blanked. Later fields rely on it so as not to wipe what earlier
  // ones wrote.
  bool filled_ = false;

  void blankfill() {
    if (!filled_) std::fill(buf_.begin(), buf_.end(), ' '), filled_ = true;
  }
};

// Writes v (at least m digits; m = 0 and v = 0 gives no digits) right-justified in w.
void integerfield(std::int64_t v, std::int32_t w, std::int32_t m, char* out) {
  char digits[24];
  // Negating in unsigned arithmetic keeps the most negative 64-bit value well defined, where -v
  // would overflow.
  std::uint64_t mag = v < 0 ? 0 - std::uint64_t(v) : std::uint64_t(v);
  std::size_t n =
      mag == 0 ? 0 : std::size_t(std::to_chars(digits, digits + sizeof digits, mag).ptr - digits);
  // Digits are zero-padded up to m and the sign comes on top: v = -7, m = 3, w = 5 gives nd = 3
  // and len = 4, hence " -007". With w = 3 the field becomes "***".
  std::size_t nd = std::max(n, std::size_t(m < 0 ? 0 : m));
  std::size_t len = nd + (v < 0 ? 1 : 0);
  std::size_t width = std::size_t(w);
  if (len > width) {
    std::memset(out, '*', width);
    return;
  }
  std::memset(out, ' ', width - len);
  char* p = out + (width - len);
  if (v < 0) *p++ = '-';
  std::memset(p, '0', nd - n);
  std::memcpy(p + (nd - n), digits, n);
}

// Walks the format's elements in step with the values. advance() finds the next data element and
// applies the control elements before it, place() formats one item into the sink, and write()
// alternates the two. Sink supplies field, put, move, nextrecord, finish and fail, and so decides
// what a new record means.
template <class Sink>
class fixedwriter {
public:
  fixedwriter(Sink& s, const format& f) : s_(s), els_(f.elements()), reversion_(f.reversion()) {}

  void write(std::span<const value> values) {
    for (const value& v : values) {
      for (std::size_t i = 0; i < v.count(); ++i) {
        const element& e = advance(false);
        place(e, v, i);
        took_ = true;
        // The repeat is used up here and not in advance(), which hands out a data element without
        // consuming it.
        if (--reps_ == 0) ++idx_;
      }
    }
    // Control elements after the last item are still applied, up to the next data element.
    bool stoppedatdata = &advance(true) != &none_;
    s_.finish(stoppedatdata);
  }

private:
  // One open group: the index of its opening element and the passes left, counting the current
  // one.
  struct level {
    std::size_t open;
    std::int32_t left;
  };
  Sink& s_;
  const std::vector<element>& els_;
  std::size_t reversion_;
  std::size_t idx_ = 0;
  std::int32_t reps_ = 0;  // repetitions of els_[idx_] still pending
  std::vector<level> groups_;
  // sawend_ says the format has run out at least once; took_ says an item was placed since the
  // write began or the format last ran out.
  bool sawend_ = false, took_ = false;
  element none_;

  // The next data element, applying the control elements met on the way; with
  // trailing set, none_ at the end of the format.
  const element& advance(bool trailing) {
    for (;;) {
      if (reps_ == 0) {
        if (idx_ == els_.size()) {
          if (trailing) return none_;
          // A scan from end to end that places no item would repeat for ever. The first time the
          // format runs out is let through; the next one fails if nothing was placed in between.
          if (sawend_ && !took_) s_.fail(failno::infinitescan);
          sawend_ = true, took_ = false;
          s_.nextrecord();
          // Items remain, so the format is reused from its reversion point on a new record, with
          // no group open.
          idx_ = reversion_;
          groups_.clear();
          continue;
        }
        const element& e = els_[idx_];
        if (e.k == element::kind::groupclose) {
          // A repeat of 2 is pushed as left = 2. The first close lowers it to 1 and jumps back
          // just inside the group, past the opening element so that it is not pushed again; the
          // second reaches 0 and goes on.
          if (--groups_.back().left > 0) {
            idx_ = groups_.back().open + 1;
          } else {
            groups_.pop_back();
            ++idx_;
          }
          continue;
        }
        // Both counters are tested only after being lowered, so they must start at 1 or more.
        if (e.repeat <= 0) s_.fail(failno::badrepeat);
        if (e.k == element::kind::groupopen) {
          groups_.push_back({idx_, e.repeat});
          ++idx_;
          continue;
        }
        reps_ = e.repeat;
      }
      const element& e = els_[idx_];
      if (e.isdata()) return e;
      switch (e.k) {
        case element::kind::skip: s_.move(std::size_t(e.w)); break;
        case element::kind::literal: s_.put(e.literal); break;
        case element::kind::recordend: s_.nextrecord(); break;
        default: break;
      }
      // A repeated control element is applied once per turn of the loop until its count is spent.
      if (--reps_ == 0) ++idx_;
    }
  }

  void place(const element& e, const value& v, std::size_t i) {
    // Integer and logical items may be written through either kind of field.
    bool integral = v.what() == value::kind::integer || v.what() == value::kind::logical;
    switch (e.k) {
      case element::kind::integer:
        if (!integral) s_.fail(failno::mismatch);
        // With m = 0 a zero value shows no digits, so the field is all blanks.
        if (e.hasm && e.m == 0 && v.integer(i) == 0) {
          std::memset(s_.field(std::size_t(e.w)), ' ', std::size_t(e.w));
          return;
        }
        // Without a given m at least one digit is asked for, which makes zero print as "0".
        integerfield(v.integer(i), e.w, e.hasm ? e.m : 1, s_.field(std::size_t(e.w)));
        return;
      case element::kind::logical: {
        if (!integral) s_.fail(failno::mismatch);
        std::size_t w = e.haswidth ? std::size_t(e.w) : 2;
        if (w == 0) return;
        char* p = s_.field(w);
        std::memset(p, ' ', w - 1);
        // The lowest bit alone decides: 3 gives T, 2 gives F.
        p[w - 1] = (v.integer(i) & 1) ? 'T' : 'F';
        return;
      }
      case element::kind::real:
        if (v.what() != value::kind::real) s_.fail(failno::mismatch);
        detail::realfield(v.real(i), e.w, e.d, rule == signrule::keepnegzero,
                          s_.field(std::size_t(e.w)));
        return;
      case element::kind::text: {
        if (v.what() != value::kind::text) s_.fail(failno::mismatch);
        std::string_view t = v.text();
        if (!e.haswidth) return s_.put(t);
        std::size_t w = std::size_t(e.w);
        // Too long a text keeps its leftmost w characters: "ABCDE" in width 3 gives "ABC", while
        // "A" gives "  A".
        if (t.size() >= w) return s_.put(t.substr(0, w));
        char* p = s_.field(w);  // a shorter text is right-justified
        std::memset(p, ' ', w - t.size());
        std::memcpy(p + (w - t.size()), t.data(), t.size());
        return;
      }
      default: return;
    }
  }
};

template <class Sink>
void writefixedto(Sink& s, const format& fmt, std::span<const value> values) {
  // Running out of memory while the format is walked or the buffer grows is reported through the
  // sink like other write failures.
  try {
    fixedwriter<Sink> w(s, fmt);
    w.write(values);
  } catch (const std::bad_alloc&) {
    s.fail(failno::nomemory);
  }
}

// The piece of text of one free-format item.
std::string_view freepiece(const value& v, std::size_t i, char* buf) {
  switch (v.what()) {
    case value::kind::integer: {
      // A number needing more than 12 characters, sign included, comes out as 12 asterisks.
      integerfield(v.integer(i), integerpiece, 1, buf);
      return {buf, std::size_t(integerpiece)};
    }
    case value::kind::logical:
      buf[0] = ' ', buf[1] = (v.integer(i) & 1) ? 'T' : 'F';
      return {buf, 2};
    case value::kind::real: {
      // No program writes one; the shortest text that reads back as the same double.
      char digits[32];
      // The sign rule plays no part here: negative zero gives "-0". The shortest form of a double
      // takes at most 24 characters, so it fits the 25-wide piece.
      std::size_t n =
          std::size_t(std::to_chars(digits, digits + sizeof digits, v.real(i)).ptr - digits);
      std::size_t w = std::max(n, std::size_t(realpiece));
      std::memset(buf, ' ', w - n);
      std::memcpy(buf + (w - n), digits, n);
      return {buf, w};
    }
    case value::kind::text: return v.text();
  }
  return {};
}

// Calls piece(text, first) for every separator and item piece of a free-format write.
template <class F>
void freepieces(std::span<const value> values, F&& piece) {
  char buf[64];
  bool first = true, previoustext = false;
  for (const value& v : values) {
    bool text = v.what() == value::kind::text;
    for (std::size_t i = 0; i < v.count(); ++i) {
      // Adjacent texts run together without a blank; any other pair of neighbours gets one. The
      // separator is a piece of its own, so it counts towards the record length and may itself
      // start a record.
      if (!first && !(text && previoustext)) piece(std::string_view(" ", 1), false);
      piece(freepiece(v, i, buf), first);
      first = false;
      previoustext = text;
    }
  }
}

const format& checked(const format& fmt, int unit, const where& at) {
  // Called before a sink exists, so a format that failed to parse is reported before any output is
  // touched.
  if (fmt.failure()) {
    if (unit == inmemoryunit) detail::failinmemory(fmt.failure(), operation::parsingformat, at);
    textfail(fmt.failure(), operation::parsingformat, unit, at);
  }
  return fmt;
}

}  // namespace

void setsignrule(signrule r) { rule = r; }

namespace detail {
signrule currentsignrule() { return rule; }
}  // namespace detail

void writefixed(int unit, const format& fmt, std::span<const value> values, const where& at) {
  checked(fmt, unit, at);
  unitentry& u = detail::unitforwrite(unit, operation::fixedwrite, at);
  unitsink s(u, operation::fixedwrite, at);
  writefixedto(s, fmt, values);
}

void writefixed(int unit, const format& fmt, std::initializer_list<value> values, const where& at) {
  // The span views the list's array, which lives until the caller's full expression ends, longer
  // than this write.
  writefixed(unit, fmt, std::span<const value>(values.begin(), values.size()), at);
}

void writefixed(int unit, std::string_view fmt, std::span<const value> values, const where& at) {
  writefixed(unit, detail::cachedformat(fmt), values, at);
}

void writefixed(int unit, std::string_view fmt, std::initializer_list<value> values,
                const where& at) {
  writefixed(unit, detail::cachedformat(fmt), std::span<const value>(values.begin(), values.size()),
             at);
}

void writefixed(memrecord& rec, const format& fmt, std::span<const value> values, const where& at) {
  checked(fmt, inmemoryunit, at);
  memsink s(rec, operation::fixedwrite, at);
  writefixedto(s, fmt, values);
}

void writefixed(memrecord& rec, const format& fmt, std::initializer_list<value> values,
                const where& at) {
  writefixed(rec, fmt, std::span<const value>(values.begin(), values.size()), at);
}

void writefixed(memrecord& rec, std::string_view fmt, std::span<const value> values,
                const where& at) {
  writefixed(rec, detail::cachedformat(fmt), values, at);
}

void writefixed(memrecord& rec, std::string_view fmt, std::initializer_list<value> values,
                const where& at) {
  writefixed(rec, detail::cachedformat(fmt), std::span<const value>(values.begin(), values.size()),
             at);
}

void writefree(int unit, std::span<const value> values, const where& at) {
  unitentry& u = detail::unitforwrite(unit, operation::freewrite, at);
  unitsink s(u, operation::freewrite, at);
  try {
    s.put(" ");
    std::size_t onrecord = 0;
    freepieces(values, [&](std::string_view p, bool) {
      // A piece that would bring the record past 79 columns begins the next record,
      // unless it is the first piece of its record.
      if (onrecord > 0 && s.length() + p.size() > freewidth) {
        s.endrecord();
        s.put(" ");
        onrecord = 0;
      }
      s.put(p);
      ++onrecord;
    });
    // Also run when there are no values, which gives a record of one blank.
    s.endrecord();
  } catch (const std::bad_alloc&) {
    s.fail(failno::nomemory);
  }
}

void writefree(int unit, std::initializer_list<value> values, const where& at) {
  writefree(unit, std::span<const value>(values.begin(), values.size()), at);
}

void writefree(memrecord& rec, std::span<const value> values, const where& at) {
  memsink s(rec, operation::freewrite, at);
  // Blanks the whole text at once, so no finish() is needed and an empty value list leaves all
  // blanks.
  s.beginfree();
  freepieces(values, [&](std::string_view p, bool first) { s.piece(p, first); });
}

void writefree(memrecord& rec, std::initializer_list<value> values, const where& at) {
  writefree(rec, std::span<const value>(values.begin(), values.size()), at);
}

}  // namespace textio
