// The input reading of pomrath (site count, box, one line per site, neutralisation) on
// arbitrary standard input. The program's own ends (missing data, a charged system, no
// heap) are ordinary ends here: they throw instead of ending the process.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#define main pomrath_main
#include "ewald/pomrath.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ewald::testing::throwonstop(true);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = "/tmp/fuzz_pomrath." + std::to_string(::getpid());
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  if (!std::freopen(path.c_str(), "rb", stdin)) return 0;
  el.ns = 0;
  try {
    pomrath p;
    read_sites(p);
    neutralise(p);
  } catch (const ewald::testing::stopped&) {
  }
  ::unlink(path.c_str());
  return 0;
}
