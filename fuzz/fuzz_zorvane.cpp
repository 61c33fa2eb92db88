// The step-file reading of zorvane: a fuzzed file in place of one of the seven step
// files (or of the state count file), the others valid; when the counts read are small,
// the engine and the sign repair run on what was read. Text-record failures and refused
// allocations are ordinary ends.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

#include "fuzz/refuse_huge.h"
#include "overlap/tests/stepgen.h"
#include "overlap/zorvane_compute.h"
#include "overlap/zorvane_engine.h"
#include "overlap/zorvane_io.h"
#include "textio/textio.h"

namespace {

const char* const files[] = {"orb_kzp1.temp", "ci_kzp1.temp",  "csf_kzp1.temp", "orb_kzp2.temp",
                             "ci_kzp2.temp",  "csf_kzp2.temp", "over_kzp.temp", "str.state.tmp"};
std::string originals[std::size(files)];

void put(const std::string& name, const char* data, std::size_t size) {
  std::ofstream(name, std::ios::binary | std::ios::trunc).write(data, std::streamsize(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = "/tmp/fuzz_zorvane." + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  static const std::string scratch = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  });
  zorvane::stepgen::settings s;
  s.nbf = 6, s.nmo = 6, s.nlo = 2, s.nhi = 5, s.nela = 2, s.nelb = 1;
  s.nstate = 2, s.ndet = 4, s.tiny = 1, s.flipstate = 2, s.repairstate = 1;
  zorvane::stepgen::write_step_files(".", s);
  put("str.state.tmp", "2\n", 2);
  for (std::size_t i = 0; i < std::size(files); ++i) {
    std::ifstream f(files[i], std::ios::binary);
    originals[i].assign(std::istreambuf_iterator<char>(f), {});
  }
  textio::testing::throwonfailure(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t which = data[0] % std::size(files);
  put(files[which], reinterpret_cast<const char*>(data + 1), size - 1);
  textio::testing::reset();
  try {
    zorvane::model m;
    zorvane::read_step_files(m);
    zorvane::read_state_count(m);
    if (m.nmo <= 12 && m.nbf <= 12 && m.nst1 <= 8 && m.nst2 <= 8 && m.nhi <= 16) {
      zorvane::compute_overlaps(m, zorvane::engine::fast, 0);
    }
  } catch (const textio::failure&) {
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  textio::testing::reset();
  put(files[which], originals[which].data(), originals[which].size());
  return 0;
}
