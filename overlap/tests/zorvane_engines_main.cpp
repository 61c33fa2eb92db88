// zorvane_engines plain|fast [THREADS [BUDGET]]: the main sequence of zorvane in the
// current directory with the chosen engine, so that tests can compare the files of both;
// BUDGET is the bytes the fast engine may keep factors in (default: fitted to the input).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "overlap/zorvane_compute.h"
#include "overlap/zorvane_io.h"
#include "textio/textio.h"

int main(int argc, char** argv) {
  const std::string engine = argc > 1 ? argv[1] : "";
  if (engine != "plain" && engine != "fast") {
    std::fprintf(stderr, "usage: zorvane_engines plain|fast [THREADS [BUDGET]]\n");
    return 2;
  }
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
  const long long budget = argc > 3 ? std::strtoll(argv[3], nullptr, 10) : -1;
  const bool fast = engine == "fast";
  zorvane::model m;
  zorvane::read_step_files(m);
  zorvane::read_state_count(m);
  zorvane::compute_overlaps(m, fast ? zorvane::engine::fast : zorvane::engine::plain, threads,
                            budget);
  zorvane::write_listing(m);
  zorvane::write_energies(m);
  textio::finishrun();
}
