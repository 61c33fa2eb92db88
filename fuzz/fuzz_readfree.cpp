// Free-format reads of arbitrary records into arbitrary item lists. The first line of
// the input chooses the items of each read (one character per item, "|" between
// reads); the rest is the file. Text-record failures are ordinary ends. Every input is
// read twice, with the shortcuts and by the full rules alone, and the two must agree in
// every value and in the failure, its diagnostic included.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "textio/textio.h"

namespace {

std::string scratchfile() { return "/tmp/fuzz_readfree." + std::to_string(::getpid()); }

// The reads of the plan, into the given items.
void readall(std::string_view plan, std::vector<std::int32_t>& ints, std::vector<double>& reals,
             std::vector<std::string>& texts) {
  // At most 32 items a read, an array item holding 3 reals.
  std::size_t read = 0;
  for (std::size_t start = 0; start <= plan.size() && read < 16; ++read) {
    std::size_t end = plan.find('|', start);
    if (end == std::string_view::npos) end = plan.size();
    std::vector<textio::item> items;
    std::size_t ni = 0, nr = 0, nt = 0;
    for (char c : plan.substr(start, std::min<std::size_t>(end - start, 32))) {
      switch (static_cast<unsigned char>(c) % 6) {
        case 0: items.emplace_back(ints[ni++]); break;
        case 1: items.emplace_back(reals[nr++]); break;
        case 2:
          texts[nt] = std::string(1, ' ');
          items.emplace_back(texts[nt++]);
          break;
        case 3:
          texts[nt] = std::string(2, ' ');
          items.emplace_back(texts[nt++]);
          break;
        case 4:
          items.emplace_back(std::span<double>(reals).subspan(nr, 3));
          nr += 3;
          break;
        default: items.emplace_back(std::span<std::int32_t>(ints).subspan(ni, 0)); break;
      }
    }
    textio::readfree(11, std::span<const textio::item>(items));
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view plan = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  const std::string path = scratchfile();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  } else {
    return 0;
  }
  textio::testing::throwonfailure(true);
  auto run = [&](bool full) {
    textio::testing::reset();
    textio::testing::plainreader(full);
    std::vector<std::int32_t> ints(32);
    std::vector<double> reals(96);
    std::vector<std::string> texts(32);
    std::string end;
    try {
      textio::openunit(11, path, textio::openmode::mustexist);
      readall(plan, ints, reals, texts);
      textio::closeunit(11);
    } catch (const textio::failure& e) {
      end = std::to_string(e.number) + e.what();
    }
    textio::testing::plainreader(false);
    std::string seen(reinterpret_cast<const char*>(ints.data()),
                     ints.size() * sizeof(std::int32_t));
    seen.append(reinterpret_cast<const char*>(reals.data()), reals.size() * sizeof(double));
    for (const std::string& t : texts) seen += t + '\n';
    return seen + end;
  };
  if (run(false) != run(true)) std::abort();
  textio::testing::reset();
  ::unlink(path.c_str());
  return 0;
}
