// zorvane: overlaps of the electronic states of two consecutive trajectory steps.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include "overlap/zorvane_compute.h"
#include "overlap/zorvane_fastengine.h"
#include "overlap/zorvane_io.h"
#include "textio/textio.h"

namespace {
// The size of the last request that the system refused, for the storage failure.
std::atomic<std::uint64_t> refusedbytes{0};
}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVANE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZORVANE_SANITIZED 1
#endif

// The sanitizer keeps its own allocator: there the size is not recorded.
#if !defined(ZORVANE_SANITIZED)
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n > 0 ? n : 1)) return p;
  refusedbytes.store(n);
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

int main() {
  zorvane::model m;
  try {
    zorvane::read_step_files(m);
    zorvane::read_state_count(m);
    zorvane::calcspqmatrix(m);
    zorvane::fastengine engine(m);
    const zorvane::coupsroutine calccoups = engine.routine();
    calccoups(m.ci2, m.sovl);
    zorvane::repair_signs(m, calccoups);
    zorvane::write_listing(m);
    zorvane::write_energies(m);
  } catch (const zorvane::refusedstorage& e) {
    textio::storagefail(e.what(), e.bytes);
  } catch (const std::bad_alloc&) {
    textio::storagefail("working storage", refusedbytes.load());
  } catch (const std::length_error&) {  // an array longer than can be had at all
    textio::storagefail("working storage longer than can exist",
                        std::numeric_limits<std::uint64_t>::max());
  }
  textio::finishrun();
}
