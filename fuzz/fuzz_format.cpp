// Record formats of arbitrary text, parsed and written with arbitrary items, into an
// in-memory record and into a file. The first line is the format; each further byte
// chooses one item. Text-record failures are ordinary ends.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "textio/textio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view fmt = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  static const double reals[] = {0.0,       -0.0,       0.001953125, -0.5,
                                 1e300,     -1e-300,    123456.789,  0.999999995,
                                 1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0,   5e-324};
  static const std::int32_t ints[] = {0, 1, -1, 12, -123, 99999, 2147483647, -2147483647 - 1};
  static const char* texts[] = {"", "|", "---", "Below: ", "a rather long text item"};
  std::vector<textio::value> values;
  for (std::size_t i = 0; i < rest.size() && i < 64; ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    switch (c % 4) {
      case 0: values.emplace_back(reals[(c / 4) % std::size(reals)]); break;
      case 1: values.emplace_back(ints[(c / 4) % std::size(ints)]); break;
      case 2: values.emplace_back(texts[(c / 4) % std::size(texts)]); break;
      default: values.emplace_back(textio::logical{static_cast<std::int32_t>(c / 4) - 16}); break;
    }
  }

  // A width, decimal count or repeat count beyond 99999 asks for a record of that many
  // columns or digits, which the writer builds as asked: not a finding, only slow.
  // Blanks inside a number are part of it.
  std::size_t digits = 0;
  for (char c : fmt) {
    if (c == ' ' || c == '\t' || c == '\r') continue;
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 5) return 0;
  }

  textio::testing::throwonfailure(true);
  textio::testing::reset();
  textio::setsignrule((size & 1) ? textio::signrule::keepnegzero : textio::signrule::plain);
  const textio::format parsed = textio::parseformat(fmt);
  try {
    textio::memrecord rec(64);
    textio::writefixed(rec, parsed, std::initializer_list<textio::value>{});
    if (!values.empty()) textio::writefixed(rec, parsed, {values.front()});
  } catch (const textio::failure&) {
  }
  const std::string path = "/tmp/fuzz_format." + std::to_string(::getpid());
  try {
    textio::openunit(20, path, textio::openmode::openorcreate);
    textio::writefixed(20, parsed, std::span<const textio::value>(values));
    textio::writefree(20, std::span<const textio::value>(values));
    textio::closeunit(20);
  } catch (const textio::failure&) {
  }
  textio::testing::reset();
  textio::setsignrule(textio::signrule::plain);
  ::unlink(path.c_str());
  return 0;
}
