// zorvane: overlaps of the electronic states of two consecutive trajectory steps.
#include <new>
#include <stdexcept>

#include "overlap/zorvane_fastengine.h"
#include "overlap/zorvane_io.h"
#include "textio/textio.h"

namespace {
constexpr int allocationfailure = 210;
}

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
  } catch (const std::bad_alloc&) {
    textio::textfail(allocationfailure, textio::operation::freeread, 11);
  } catch (const std::length_error&) {  // an array longer than can be had at all
    textio::textfail(allocationfailure, textio::operation::freeread, 11);
  }
  textio::finishrun();
}
