// The command line and the input reading of pomrath on arbitrary data: the first line
// holds the arguments (split at blanks), the rest is standard input (site count, box,
// one line per site). Then the coinciding-site check, the neutralisation and the
// k-vector set-up, in a memory small enough that every set fits in a run. The program's
// own ends (usage, missing data, a charged system, no heap) are ordinary ends here:
// they throw instead of ending the process.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define main pomrath_main
#include "ewald/pomrath.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ewald::testing::throwonstop(true);
  ewald::testing::setmemoryceiling(16 << 20);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* eol = static_cast<const char*>(std::memchr(text, '\n', size));
  std::size_t argsize = eol ? std::size_t(eol - text) : size;
  std::vector<std::string> words;
  for (std::size_t k = 0; k < argsize;) {
    while (k < argsize && (text[k] == ' ' || text[k] == '\t')) k++;
    std::size_t start = k;
    while (k < argsize && text[k] != ' ' && text[k] != '\t') k++;
    if (k > start) words.emplace_back(text + start, k - start);
  }
  std::vector<char*> argv{const_cast<char*>("pomrath")};
  for (std::string& w : words) argv.push_back(w.data());  // an embedded NUL ends a word
  argv.push_back(nullptr);

  const std::string path = "/tmp/fuzz_pomrath." + std::to_string(::getpid());
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (eol) std::fwrite(eol + 1, 1, size - argsize - 1, f);
    std::fclose(f);
  } else {
    return 0;
  }
  if (!std::freopen(path.c_str(), "rb", stdin)) return 0;
  std::memset(&el, 0, sizeof el);
  ewald::testing::resetkspace();
  try {
    read_command_line(int(argv.size()) - 1, argv.data());
    pomrath p;
    read_sites(p);
    refuse_coinciding_sites(p);
    neutralise(p);
    set_up_kspace(p);
  } catch (const ewald::testing::stopped&) {
  }
  ::unlink(path.c_str());
  return 0;
}
