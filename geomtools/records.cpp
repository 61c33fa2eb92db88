#include "geomtools/records.h"

namespace geomtools {

namespace {
constexpr int allocationfailure = 210;  // "dynamic memory allocation failed"
}

void allocationfailed(int unit, const textio::where& at) {
  textio::textfail(allocationfailure, textio::operation::freeread, unit, at);
}

}  // namespace geomtools
