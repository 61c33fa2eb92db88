// An arbitrary XYZ frame through the reader, the water recognition with and without
// reordering, and the writer. Malformed frames (the reader's exceptions, and the
// storage failure of an absurd atom count) are ordinary ends.
#include <cstdint>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "WATERMODELS/io-xyz.h"
#include "WATERMODELS/xyz-water-utils.h"
#include "fuzz/refuse_huge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string comment;
  std::vector<std::string> elements;
  std::vector<double> xyz;
  try {
    kit::io::load_xyz(in, comment, elements, xyz);
  } catch (const std::runtime_error&) {
    return 0;
  } catch (const std::length_error&) {
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  std::vector<std::string> e2 = elements;
  std::vector<double> x2 = xyz;
  kit::is_water(elements, xyz, false, 1.3);
  if (kit::is_water(e2, x2, true, 1.3)) {
    std::ostringstream out;
    kit::io::save_xyz(out, comment, e2, x2);
  }
  return 0;
}
