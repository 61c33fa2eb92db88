#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ewald/ewald.h"

namespace ewald {

el_record el;

namespace {
constexpr const char* err_stdout = "cannot write standard output";
bool throwing = false;
double memoryceiling = 0;  // 0: the machine's physical memory
}  // namespace

void holdstandardstreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Opened in the direction the stream is not used: the number is held, so that no
    // file opened later lands on it, and a write to a stream that was closed still fails.
    int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (held != fd && held >= 0) ::close(held);
  }
}

// Standard output holds the report: a write that failed on the way, or a final flush
// or close that fails, turns any end into a failure.
void stop(int status) {
  bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (!throwing && !failed) failed = std::fclose(stdout) != 0;
  if (failed) {
    std::fprintf(stderr, "ERROR %s\n", err_stdout);
    status = 1;
  }
  std::fflush(stderr);
  if (throwing) {
    std::clearerr(stdout);
    throw testing::stopped{status};
  }
  std::exit(status);
}

// The message and its newline are two writes: the message never carries its own.
void fatal(const char* message) {
  std::fputs(message, stdout);
  std::fputc('\n', stdout);
  stop(1);
}

void fatalf(const char* format, ...) {
  // The measuring pass uses up args, so the pass that writes the text needs a copy taken
  // beforehand.
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  int len = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(len > 0 ? len : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  fatal(text.c_str());
}

void error(const char* what) {
  std::fprintf(stderr, "ERROR %s\n", what);
  stop(1);
}

void noheap(const char* text) {
  std::fputs(text, stderr);
  stop(1);
}

double memorybytes() {
  if (memoryceiling != 0) return memoryceiling;
  long pages = ::sysconf(_SC_PHYS_PAGES), pagesize = ::sysconf(_SC_PAGESIZE);
  // Unknown: only what no address space could hold is refused.
  return pages > 0 && pagesize > 0 ? double(pages) * double(pagesize) : 9.2e18;
}

bool fitsinmemory(double bytes) { return bytes <= memorybytes(); }  // false for NaN

void testing::throwonstop(bool on) { throwing = on; }
void testing::setmemoryceiling(double bytes) { memoryceiling = bytes; }

}  // namespace ewald
