// A tiny program on the text-record routines, run by the tests to see the real end of
// a run: exit status, standard error, and what reached standard output and files.
#include <string>

#include "textio/textio.h"

int main(int argc, char** argv) {
  using namespace textio;
  std::string mode = argc > 1 ? argv[1] : "";
  std::int32_t n = 0;
  if (mode == "echo") {
    std::vector<double> v(3);
    readfree(stdinunit, {n, v});
    writefixed(stdoutunit, "(I4, 5000F14.8)", {n, v});
    writefree(stdoutunit, {});
    finishrun();
  }
  writefree(stdoutunit, {"to standard output"});
  openunit(20, "out.txt", openmode::openorcreate);
  writefixed(20, "(A)", {"to a file"});
  if (mode == "fail") readfree(stdinunit, {n});
  if (mode == "finish") finishrun();
  return 0;  // "return": a body that returns without finishrun
}
