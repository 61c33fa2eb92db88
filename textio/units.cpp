// The unit table, opening and closing by name, record input, block output, and the
// text-record failure that ends the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>

#include "textio/detail.h"

namespace textio {
namespace {

constexpr std::size_t maxname = 255;
constexpr std::size_t inblock = std::size_t(1) << 16;  // bytes asked of the system per read
constexpr std::size_t outblock = std::size_t(1)
                                 << 20;  // output passed on once this much is buffered
constexpr const char* stdinname = "(standard input)";
constexpr const char* stdoutname = "(standard output)";

struct reasonentry {
  int number;
  const char* text;
};
constexpr reasonentry reasons[] = {
    {failno::connectedelsewhere, "file is already connected to another unit"},
    {failno::nosuchfile, "'OLD' specified for file which does not exist"},
    {failno::nomemory, "dynamic memory allocation failed"},
    {failno::pastend, "attempt to read past end of file"},
    {failno::pastrecordend, "attempt to read/write past end of record"},
    {failno::afterlastrecord, "write after last internal record"},
    {failno::syntaxerror, "syntax error in format string"},
    {failno::unbalanced, "unbalanced parentheses in format string"},
    {failno::badliteral, "illegal Hollerith or character string in format"},
    {failno::lexicalerror, "lexical error-- unknown token type"},
    {failno::unknownletter, "unrecognized edit descriptor letter in format"},
    {failno::conversionerror, "error on data conversion"},
    {failno::mismatch, "edit descriptor does not match item type"},
    {failno::noleftparen, "no initial left parenthesis in format string"},
    {failno::unexpectedend, "unexpected end of format string"},
    {failno::infinitescan, "infinite format scan for edit descriptor"},
    {failno::badreal, "error in format - illegal E, F, G or D descriptor"},
    {failno::numbermissing, "error in format - number missing after '.', '-', or '+'"},
    {failno::badcharacter, "illegal character in format string"},
    {failno::badrepeat, "illegal repeat count in format"},
};

const char* operationtext(operation op) {
  switch (op) {
    case operation::opening: return "opening";
    case operation::closing: return "closing";
    case operation::lookingup: return "looking up a file";
    case operation::freeread: return "free-format read";
    case operation::fixedwrite: return "fixed-column write";
    case operation::freewrite: return "free-format write";
    case operation::parsingformat: return "parsing a record format";
    case operation::allocating: return "allocating storage";
  }
  return "?";
}

bool throwing = false;

// A program started with descriptor 0, 1 or 2 closed would hand that number to the next
// file it opens, and output meant for the closed stream would land in that file. Each
// closed one is held by the null device instead; a closed standard output stays closed
// for the writes (true when it was). A file-size limit then makes a write fail rather
// than end the process, so that the failure can remove the file it was writing.
bool holdstandardstreams() {
  bool stdoutclosed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
    if (fd == 1) stdoutclosed = true;
  }
  std::signal(SIGXFSZ, SIG_IGN);
  return stdoutclosed;
}

// The unit table: lives from the start of the run to its end.
struct unittable {
  std::map<int, std::unique_ptr<detail::unitentry>> units;
  detail::unitentry* last = nullptr;  // the unit of the previous operation, looked up first
  bool stdoutclosed = false;

  unittable() : stdoutclosed(holdstandardstreams()) { connectstandard(); }
  void connectstandard() {
    auto in = std::make_unique<detail::unitentry>();
    in->number = stdinunit, in->fd = 0, in->name = stdinname, in->canread = true,
    in->standard = true;
    auto out = std::make_unique<detail::unitentry>();
    out->number = stdoutunit, out->fd = 1, out->name = stdoutname, out->canwrite = !stdoutclosed,
    out->standard = true;
    if (stdoutclosed) out->writerefused = EBADF;
    units[stdinunit] = std::move(in);
    units[stdoutunit] = std::move(out);
    last = nullptr;
  }
};

void flushatexit();

unittable& table() {
  static unittable t;
  // Registered after t is constructed. Exit handlers and static destructors run in reverse order,
  // so flushatexit still finds a live table.
  static bool registered = (std::atexit(flushatexit), true);
  (void)registered;
  return t;
}

// The table, and with it the hold on the standard streams, before main opens anything.
[[maybe_unused]] const bool startedup = (table(), true);

// New files of replacements in progress are removed: the old files stay as they were.
void discardreplacements() {
  for (auto& [n, u] : table().units) {
    if (u->newname.empty()) continue;
    if (u->newfd >= 0) ::close(u->newfd);
    ::unlink(u->newname.c_str());
    u->newfd = -1, u->newname.clear(), u->pendingreplace = false;
  }
}

std::string_view trimmed(std::string_view name) {
  std::size_t b = name.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  std::size_t e = name.find_last_not_of(' ');
  return name.substr(b, e + 1 - b);
}

// The name a unit is connected by: trimmed, then cut to what the unit table holds.
std::string_view unitname(std::string_view name) { return trimmed(name).substr(0, maxname); }

// Compares spellings, so "a" and "./a" count as different files. Standard units are skipped, so a
// file that has the same name as their label is not mistaken for them.
detail::unitentry* connectedto(std::string_view name) {
  for (auto& [n, u] : table().units)
    if (!u->standard && u->name == name) return u.get();
  return nullptr;
}

// Keeps the last directory and the file name: "/src/textio/units.cpp" becomes "textio/units.cpp".
// A path with fewer than two slashes stays whole.
std::string location(const where& at) {
  std::string_view file = at.file_name();
  std::size_t slash = file.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    std::size_t before = file.rfind('/', slash - 1);
    if (before != std::string_view::npos) file.remove_prefix(before + 1);
  }
  return std::string(file) + ":" + std::to_string(at.line());
}

// Passes every byte of data to the descriptor; the system's error number, or 0.
int writeall(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // The system may take fewer bytes than asked, so the loop goes on with what is left.
    p += k, n -= std::size_t(k);
  }
  return 0;
}

// The new file reaches the disk before it takes the old one's place.
void commitreplacement(detail::unitentry& u, const where& at) {
  if (::fsync(u.newfd) != 0) detail::failsystem(errno, operation::closing, u, at);
  int fd = u.newfd;
  u.newfd = -1;
  if (::close(fd) != 0 && errno != EINTR) detail::failsystem(errno, operation::closing, u, at);
  if (::rename(u.newname.c_str(), u.target.c_str()) != 0)
    detail::failsystem(errno, operation::closing, u, at);
  u.newname.clear();
}

void closeentry(detail::unitentry& u, const where& at) {
  detail::flushunit(u, operation::closing, at);
  if (u.standard) return;
  if (!u.newname.empty()) commitreplacement(u, at);
  if (::close(u.fd) != 0 && errno != EINTR) detail::failsystem(errno, operation::closing, u, at);
  u.fd = -1;
}

// Standard output is closed by the process itself, so that a failure of the close (a
// full disk seen only then) is reported like any failed write.
void closestandardoutput(detail::unitentry& u, const where& at) {
  detail::flushunit(u, operation::closing, at);
  if (::close(u.fd) != 0 && errno != EINTR) detail::failsystem(errno, operation::closing, u, at);
}

// A program that returns from main without finishrun still has its output written.
void flushatexit() {
  if (throwing) return;
  for (auto& [n, u] : table().units)
    if (u->fd >= 0) closeentry(*u, where::current());
}

}  // namespace

std::string_view reasontext(int number) {
  for (const auto& r : reasons)
    if (r.number == number) return r.text;
  // The view may point into a buffer that the next strerror call overwrites, so the text has to be
  // copied before then, as fail does.
  return std::strerror(number);
}

namespace detail {

unitentry* findunit(int unit) {
  auto& t = table();
  if (t.last && t.last->number == unit) return t.last;
  auto it = t.units.find(unit);
  if (it == t.units.end()) return nullptr;
  t.last = it->second.get();
  return t.last;
}

void fail(int number, std::string_view reason, operation op, int unit, std::string_view name,
          std::int64_t record, const where& at) {
  std::string diag =
      "text-record failure " + std::to_string(number) + ": " + std::string(reason) + "\n";
  diag += operationtext(op);
  if (unit == inmemoryunit) {
    diag += ", in-memory record";
  } else if (unit == detail::nounit) {
    if (!name.empty()) diag += ", file \"" + std::string(name) + "\"";
  } else {
    diag += ", unit " + std::to_string(unit);
    if (!name.empty()) diag += ", file \"" + std::string(name) + "\"";
    diag += ", record " + std::to_string(record);
  }
  diag += "\nat " + location(at) + "\n";
  discardreplacements();
  if (throwing) throw failure(number, diag);
  writeall(2, diag.data(), diag.size());
  std::_Exit(127);  // the other units are neither flushed nor closed
}

void failon(int number, operation op, const unitentry& u, const where& at) {
  fail(number, reasontext(number), op, u.number, u.name, u.record, at);
}

void failinmemory(int number, operation op, const where& at) {
  fail(number, reasontext(number), op, inmemoryunit, {}, 0, at);
}

void failnotconnected(operation op, int unit, const where& at) {
  fail(EBADF, reasontext(EBADF), op, unit, "(not connected)", 0, at);
}

void failsystem(int err, operation op, const unitentry& u, const where& at) {
  fail(err, reasontext(err), op, u.number, u.name, u.record, at);
}

bool nextrecord(unitentry& u, std::string_view& rec, operation op, const where& at) {
  if (!u.out.empty()) flushunit(u, op, at);  // a read after writes continues where they ended
  if (!u.standard) u.replaceatfirstwrite = true;
  std::size_t scanned = u.inpos;
  for (;;) {
    const char* base = u.in.data();
    if (u.inend > scanned) {
      const void* nl = std::memchr(base + scanned, '\n', u.inend - scanned);
      if (nl) {
        std::size_t end = std::size_t(static_cast<const char*>(nl) - base);
        rec = std::string_view(base + u.inpos, end - u.inpos);
        u.inpos = end + 1;
        ++u.record;
        return true;
      }
    }
    scanned = u.inend;
    if (u.ineof) {
      if (u.inpos == u.inend) return false;
      rec = std::string_view(base + u.inpos, u.inend - u.inpos);
      u.inpos = u.inend;
      ++u.record;
      return true;
    }
    // Keep the unfinished record at the front and read the next block after it; the
    // buffer grows only when one record outgrows it.
    if (u.inpos > 0) {
      std::memmove(u.in.data(), u.in.data() + u.inpos, u.inend - u.inpos);
      u.inend -= u.inpos, scanned -= u.inpos, u.inpos = 0;
    }
    try {
      if (u.in.size() - u.inend < inblock)
        u.in.resize(std::max(u.in.size() * 2, u.inend + inblock));
    } catch (const std::bad_alloc&) {
      failon(failno::nomemory, op, u, at);
    }
    ssize_t k = ::read(u.fd, u.in.data() + u.inend, u.in.size() - u.inend);
    if (k < 0) {
      if (errno == EINTR) continue;
      failsystem(errno, op, u, at);
    }
    if (k == 0) u.ineof = true;
    u.inend += std::size_t(k);
  }
}

unitentry& unitforwrite(int unit, operation op, const where& at) {
  unitentry* u = findunit(unit);
  if (!u) failnotconnected(op, unit, at);
  if (!u->canwrite) failsystem(u->writerefused ? u->writerefused : EBADF, op, *u, at);
  if (u->replaceatfirstwrite) {
    // The file is replaced from the position the reads reached. A device or a pipe is
    // written as it stands.
    off_t here = ::lseek(u->fd, 0, SEEK_CUR);
    struct stat st;
    if (u->newname.empty() && here >= 0 && ::fstat(u->fd, &st) == 0 && S_ISREG(st.st_mode)) {
      u->pendingreplace = true;
      u->keepbytes = here - off_t(u->inend - u->inpos);
    }
    u->inpos = u->inend = 0;
    u->ineof = false;
    u->replaceatfirstwrite = false;
  }
  return *u;
}

// Counts the record, then passes the buffer on once it holds 1 MiB. Smaller output stays in memory
// until a read on the unit, a close or the end of the run.
void recordwritten(unitentry& u, operation op, const where& at) {
  ++u.record;
  if (u.out.size() >= outblock) flushunit(u, op, at);
}

// The new file of a replacement, in the folder of the file it replaces (a rename works
// only within one file system), with the old file's permissions and the bytes of it
// that the reads had passed.
void beginreplacement(unitentry& u, operation op, const where& at) {
  constexpr std::size_t suffix = 7;  // ".XXXXXX", kept within the longest name a folder holds
  const std::size_t slash = u.target.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string name = u.target.substr(0, base) + u.target.substr(base, maxname - suffix) + ".XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) failsystem(errno, op, u, at);
  u.newfd = fd, u.newname = name;
  struct stat st;
  if (::fstat(u.fd, &st) == 0) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // another owner cannot be given: the new file stays the caller's
    }
    if (::fchmod(fd, st.st_mode & 0777) != 0) failsystem(errno, op, u, at);
  }
  std::vector<char> block(std::min<std::int64_t>(u.keepbytes, std::int64_t(inblock)));
  for (std::int64_t done = 0; done < u.keepbytes;) {
    ssize_t k =
        ::pread(u.fd, block.data(),
                std::size_t(std::min<std::int64_t>(u.keepbytes - done, std::int64_t(block.size()))),
                off_t(done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) failsystem(k < 0 ? errno : EIO, op, u, at);
    if (int err = writeall(fd, block.data(), std::size_t(k))) failsystem(err, op, u, at);
    done += k;
  }
}

void flushunit(unitentry& u, operation op, const where& at) {
  if (u.out.empty()) return;
  if (u.pendingreplace) {
    u.pendingreplace = false;
    beginreplacement(u, op, at);
  }
  if (int err = writeall(u.newfd >= 0 ? u.newfd : u.fd, u.out.data(), u.out.size()))
    failsystem(err, op, u, at);
  u.out.clear();
}

}  // namespace detail

void openunit(int unit, std::string_view givenname, openmode mode, const where& at) {
  std::string name(unitname(givenname));
  if (detail::unitentry* other = connectedto(name); other && other->number != unit)
    detail::fail(failno::connectedelsewhere, reasontext(failno::connectedelsewhere),
                 operation::opening, unit, name, 0, at);
  auto& units = table().units;
  if (auto it = units.find(unit); it != units.end()) {
    if (!it->second->standard && it->second->name == name) return;
    closeentry(*it->second, at);
    units.erase(it);
    table().last = nullptr;
  }
  struct stat st;
  if (mode == openmode::mustexist && ::lstat(name.c_str(), &st) != 0 &&
      (errno == ENOENT || errno == ENOTDIR))
    detail::fail(failno::nosuchfile, reasontext(failno::nosuchfile), operation::opening, unit, name,
                 0, at);
  // An input that is not a regular file (a pipe, a device) is opened for reading only:
  // holding a pipe's write end would wait for ever for the end of a short input.
  const bool readonly =
      mode == openmode::mustexist && ::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  int flags = readonly ? O_RDONLY : mode == openmode::mustexist ? O_RDWR : (O_RDWR | O_CREAT);
  int fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
  int refused = 0;
  if (fd < 0 && !readonly &&
      (errno == EACCES || errno == EROFS || errno == EISDIR || errno == ETXTBSY ||
       errno == EPERM)) {
    // Writing refused: read only. When that fails too, the refusal is what to report.
    refused = errno;
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    int err = refused ? refused : errno;
    detail::fail(err, reasontext(err), operation::opening, unit, name, 0, at);
  }
  auto u = std::make_unique<detail::unitentry>();
  u->number = unit, u->fd = fd, u->name = name;
  // Replaced through where the name leads, so that a symbolic link stays and the file
  // it points to is the one replaced.
  if (char* resolved = ::realpath(name.c_str(), nullptr)) {
    u->target = resolved;
    std::free(resolved);
  } else {
    u->target = name;
  }
  if (readonly) refused = EBADF;
  u->canread = true, u->canwrite = refused == 0, u->writerefused = refused;
  u->replaceatfirstwrite = true;
  units[unit] = std::move(u);
}

// Looked up by the whole name, not cut like an opened one: a name too long for the
// file system names no entry.
bool fileexists(std::string_view givenname, const where& at) {
  std::string name(trimmed(givenname));
  if (connectedto(name)) return true;
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return false;
  int err = errno;
  detail::fail(err, reasontext(err), operation::lookingup, detail::nounit, name, 0, at);
}

// Closing a unit that is not connected does nothing.
void closeunit(int unit, const where& at) {
  auto& units = table().units;
  auto it = units.find(unit);
  if (it == units.end()) return;
  closeentry(*it->second, at);
  if (it->second->standard) return;  // standard streams stay connected
  units.erase(it);
  table().last = nullptr;
}

// Standard output first: the files replaced by name take their new contents only
// once everything else of the run has been written.
void finishrun(const where& at) {
  auto& units = table().units;
  for (auto& [n, u] : units)
    if (u->standard) u->number == stdoutunit ? closestandardoutput(*u, at) : closeentry(*u, at);
  for (auto& [n, u] : units)
    if (!u->standard) closeentry(*u, at);
  units.clear();
  std::exit(0);
}

void textfail(int number, operation op, int unit, const where& at) {
  if (unit == inmemoryunit) detail::failinmemory(number, op, at);
  // This call does not return, so the line below serves only units that are not connected, with no
  // file name and record 0.
  if (detail::unitentry* u = detail::findunit(unit)) detail::failon(number, op, *u, at);
  detail::fail(number, reasontext(number), op, unit, {}, 0, at);
}

void textfail(int number, std::string_view reason, operation op, int unit, const where& at) {
  if (unit != inmemoryunit)
    if (detail::unitentry* u = detail::findunit(unit))
      detail::fail(number, reason, op, unit, u->name, u->record, at);
  detail::fail(number, reason, op, unit, {}, 0, at);
}

void allocationfailed(int unit, const where& at) {
  textfail(failno::nomemory, operation::freeread, unit, at);
}

void storagefail(std::string_view what, std::uint64_t bytes, const where& at) {
  const std::string size = bytes == std::numeric_limits<std::uint64_t>::max()
                               ? "more bytes than can be counted"
                               : std::to_string(bytes) + " bytes";
  const std::string reason =
      std::string(reasontext(failno::nomemory)) + ": " + std::string(what) + ", " + size;
  detail::fail(failno::nomemory, reason, operation::allocating, detail::nounit, {}, 0, at);
}

namespace testing {
void throwonfailure(bool on) { throwing = on; }
void reset() {
  auto& t = table();
  discardreplacements();
  for (auto& [n, u] : t.units)
    if (!u->standard && u->fd >= 0) ::close(u->fd);
  t.units.clear();
  t.connectstandard();
  setsignrule(signrule::plain);
  detail::clearformatcache();
}
}  // namespace testing

}  // namespace textio
