// zorvane_stepgen DIR [name=value ...]: writes step files of the given sizes into DIR.
#include <cstdio>
#include <exception>

#include "stepgen.h"

// Exit status 2 means a wrong command line, 1 that the files could not be made, 0 success.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: zorvane_stepgen DIR [nbf=12 nmo=12 nlo=3 nhi=10 nela=3 nelb=3 nstate=3 "
                 "ndet=20 seed=1\n"
                 "       displacement=0.05 noise=0.02 tiny=2 flipstate=0 repairstate=0 "
                 "repairweight=0.25 identical=0 distinct=0]\n");
    return 2;
  }
  zorvane::stepgen::settings s;
  // All settings are read before anything is written, so an unknown name leaves DIR untouched. A
  // name given twice takes its last value.
  for (int a = 2; a < argc; ++a) {
    if (!zorvane::stepgen::setfield(s, argv[a])) {
      std::fprintf(stderr, "zorvane_stepgen: unknown setting %s\n", argv[a]);
      return 2;
    }
  }
  try {
    zorvane::stepgen::write_step_files(argv[1], s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorvane_stepgen: %s\n", e.what());
    return 1;
  }
}
