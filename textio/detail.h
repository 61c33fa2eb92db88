// Internals shared by the parts of the text-record library: the unit table entries,
// the failure paths and the parsed record format elements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "textio/textio.h"

namespace textio {

struct format::element {
  enum class kind : std::uint8_t {
    integer,
    real,
    text,
    logical,
    skip,
    literal,
    recordend,
    groupopen,
    groupclose
  };
  kind k = kind::literal;
  std::int32_t repeat = 1;  // for skip: unused (the column count is w)
  std::int32_t w = 0;       // width, or columns of nX
  std::int32_t m = 1;       // least digits of Iw.m
  std::int32_t d = 0;       // decimals of Fw.d
  bool haswidth = false;    // A and L may come without width
  bool hasm = false;
  std::string literal;
  std::size_t partner = 0;  // index of the matching group parenthesis
  bool isdata() const { return k <= kind::logical; }
};

namespace detail {

inline constexpr int nounit = -2;  // a failure that concerns a file name only (looking up)

// One connected unit. Input and output are buffered here; nothing reaches the system
// except in large blocks, and nothing buffered reaches it when a failure ends the run.
struct unitentry {
  int number = 0;
  int fd = -1;
  std::string name;
  bool canread = false;
  bool canwrite = false;
  int writerefused = 0;  // the system's error number when write access was refused
  std::int64_t record = 0;
  bool replaceatfirstwrite = false;
  bool standard = false;
  // A regular file opened by name is never written in place: its first block starts a
  // new file beside the one the name leads to, holding the first keepbytes bytes of the
  // old one, and closing renames it over the old one. A failure removes it.
  bool pendingreplace = false;
  std::int64_t keepbytes = 0;
  std::string target;  // the file the name leads to, symbolic links followed
  int newfd = -1;
  std::string newname;

  std::vector<char> in;  // in[inpos, inend) is read but not yet consumed
  std::size_t inpos = 0, inend = 0;
  bool ineof = false;

  std::string out;  // records written but not yet passed to the system
};

// The connected unit, or nullptr.
unitentry* findunit(int unit);

// Failure paths. Every one composes the diagnostic and ends the run (or throws in tests).
[[noreturn]] void fail(int number, std::string_view reason, operation op, int unit,
                       std::string_view name, std::int64_t record, const where& at);
[[noreturn]] void failon(int number, operation op, const unitentry& u, const where& at);
[[noreturn]] void failinmemory(int number, operation op, const where& at);
[[noreturn]] void failnotconnected(operation op, int unit, const where& at);
[[noreturn]] void failsystem(int err, operation op, const unitentry& u, const where& at);

// Next record of a unit opened for reading; false at end of file. The view stays
// valid until the next call on this unit.
bool nextrecord(unitentry& u, std::string_view& rec, operation op, const where& at);

// Called before a write places anything on a unit / after a record is complete.
unitentry& unitforwrite(int unit, operation op, const where& at);
void recordwritten(unitentry& u, operation op, const where& at);
void flushunit(unitentry& u, operation op, const where& at);

// Writes Fw.d of x into exactly w characters at out.
void realfield(double x, int w, int d, bool keepnegzero, char* out);
signrule currentsignrule();

// The parsed format of a format text, parsed once and kept for later writes.
const format& cachedformat(std::string_view text);
void clearformatcache();

}  // namespace detail
}  // namespace textio
