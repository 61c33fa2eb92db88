/*
 * Ends the process on a failure: each reporter writes its text and calls stop, which flushes both
 * streams, then exits or, after throwonstop(true), throws testing::stopped.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ewald/ewald.h"

namespace ewald {

el_record el;

namespace {
bool throwing = false;
}

void stop(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (throwing) throw testing::stopped{status};
  std::exit(status);
}

// The message and its newline are two writes: the message never carries its own.
void fatal(const char* message) {
  std::fputs(message, stdout);
  std::fputc('\n', stdout);
  stop(0);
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

void testing::throwonstop(bool on) { throwing = on; }

}  // namespace ewald
