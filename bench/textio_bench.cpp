// Reading and writing 10^6 reals as "(I4, 5000F14.8)" rows, against bare loops over
// the same text with std::from_chars and std::to_chars; reading determinant rows (two
// occupation strings of 25 and a coefficient) with the shortcuts and by the full rules.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "textio/textio.h"

namespace {

constexpr int rows = 200;
// Must agree with the repeat count in the "(I4, 5000F14.8)" formats below.
constexpr int perrow = 5000;
// Scratch files in the temporary directory, not where the benchmark is started.
const std::string readfile =
    (std::filesystem::temp_directory_path() / "textio_bench_in.txt").string();
const std::string detfile =
    (std::filesystem::temp_directory_path() / "textio_bench_dets.txt").string();
const std::string writefile =
    (std::filesystem::temp_directory_path() / "textio_bench_out.txt").string();
// These point into the strings above, so they must stay declared after them and the strings must
// not change.
const char* readpath = readfile.c_str();
const char* writepath = writefile.c_str();

std::vector<double> values() {
  std::mt19937_64 gen(1);
  // With 8 decimals the widest value, -10.00000000, takes 12 characters, so a 14-column field
  // keeps at least two blanks. Free reading and the from_chars loop need those blanks to tell the
  // numbers apart.
  std::uniform_real_distribution<double> d(-10.0, 10.0);
  std::vector<double> v(std::size_t(rows) * perrow);
  for (auto& x : v) x = d(gen);
  return v;
}

// The input file, written once by the library itself.
void makeinput() {
  // The benchmark library may call a benchmark function several times while it settles the
  // iteration count; the flag keeps the file from being made again.
  static bool made = false;
  if (made) return;
  std::vector<double> v = values();
  textio::openunit(20, writepath, textio::openmode::openorcreate);
  textio::format f = textio::parseformat("(I4, 5000F14.8)");
  for (int r = 0; r < rows; ++r) {
    std::span<const double> row(v.data() + std::size_t(r) * perrow, perrow);
    textio::writefixed(20, f, {r + 1, row});
  }
  textio::closeunit(20);
  // On POSIX this replaces an input file left by an earlier run. The write benchmarks can then
  // reuse writepath without touching the input.
  std::rename(writepath, readpath);
  made = true;
}

// The whole file in one buffer, read in large blocks.
void slurp(const char* path, std::string& s) {
  int fd = ::open(path, O_RDONLY);
  off_t size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  s.resize(std::size_t(size));
  std::size_t got = 0;
  // read may return fewer bytes than asked, so the parts are added up until the size is reached,
  // the file ends or a read fails.
  for (ssize_t k;
       got < s.size() &&
       (k = ::read(fd, s.data() + got, std::min<std::size_t>(s.size() - got, 1 << 20))) > 0;)
    got += std::size_t(k);
  ::close(fd);
}

void readfree_rows(benchmark::State& state) {
  makeinput();
  std::vector<double> row(perrow);
  std::int32_t n = 0;
  for (auto _ : state) {
    // Opening and closing are timed too, and each iteration starts again at the first row.
    textio::openunit(11, readpath, textio::openmode::mustexist);
    for (int r = 0; r < rows; ++r) textio::readfree(11, {n, row});
    textio::closeunit(11);
    benchmark::DoNotOptimize(row.data());
  }
  state.SetItemsProcessed(state.iterations() * rows * perrow);
}

void fromchars_loop(benchmark::State& state) {
  makeinput();
  std::vector<double> row(perrow);
  std::string text;
  for (auto _ : state) {
    // The file is read again in each iteration, so that this loop pays for input as readfree_rows
    // does.
    slurp(readpath, text);
    const char* p = text.data();
    const char* end = p + text.size();
    for (int r = 0; r < rows; ++r) {
      while (*p == ' ') ++p;
      std::int32_t n;
      // from_chars does not skip leading blanks, hence the loops before each call. The returned
      // ptr is just past the number, where the blanks of the next field or the line feed follow.
      p = std::from_chars(p, end, n).ptr;
      for (int k = 0; k < perrow; ++k) {
        while (*p == ' ') ++p;
        p = std::from_chars(p, end, row[std::size_t(k)]).ptr;
      }
      ++p;  // line feed
    }
    benchmark::DoNotOptimize(row.data());
  }
  state.SetItemsProcessed(state.iterations() * rows * perrow);
}

constexpr int detrows = 100000;
constexpr int active = 25;

void makedets() {
  static bool made = false;
  if (made) return;
  std::mt19937_64 gen(2);
  std::string text;
  char buf[32];
  for (int r = 0; r < detrows; ++r) {
    for (int half = 0; half < 2; ++half) {
      for (int k = 0; k < active; ++k) text += (gen() & 1) ? " 1" : " 0";
      text += "  |";
    }
    // Steps of 1e-6 from -1 to 0.999999: a remainder of 1500000 gives 0.5. The longest text,
    // -1.0000000000, has 13 characters, so at least three blanks follow the bar.
    std::snprintf(buf, sizeof buf, "%16.10f\n", double(gen() % 2000000) / 1e6 - 1.0);
    text += buf;
  }
  FILE* f = std::fopen(detfile.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  made = true;
}

// range(0): 1 reads every value by the full rules.
void readfree_dets(benchmark::State& state) {
  makedets();
  textio::testing::plainreader(state.range(0) == 1);
  std::vector<std::int32_t> alpha, beta;
  std::string bar(1, ' ');
  double ci = 0.0;
  for (auto _ : state) {
    textio::openunit(11, detfile, textio::openmode::mustexist);
    for (int r = 0; r < detrows; ++r) {
      alpha.clear();
      beta.clear();
      textio::readfree(11, {textio::item(alpha, active), bar, textio::item(beta, active), bar, ci});
    }
    textio::closeunit(11);
    benchmark::DoNotOptimize(ci);
  }
  // The switch outlives this function, so it is put back for whatever runs next.
  textio::testing::plainreader(false);
  // Per row 25 + 25 occupations, two bars and one coefficient: 53 items.
  state.SetItemsProcessed(state.iterations() * detrows * (2 * active + 3));
}

void writefixed_rows(benchmark::State& state) {
  std::vector<double> v = values();
  // Values and format are prepared outside the timed loop, which leaves opening, formatting,
  // writing and closing.
  textio::format f = textio::parseformat("(I4, 5000F14.8)");
  for (auto _ : state) {
    textio::openunit(20, writepath, textio::openmode::openorcreate);
    for (int r = 0; r < rows; ++r) {
      std::span<const double> row(v.data() + std::size_t(r) * perrow, perrow);
      textio::writefixed(20, f, {r + 1, row});
    }
    textio::closeunit(20);
  }
  state.SetItemsProcessed(state.iterations() * rows * perrow);
}

void tochars_loop(benchmark::State& state) {
  std::vector<double> v = values();
  std::string out;
  for (auto _ : state) {
    int fd = ::open(writepath, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    out.clear();
    char buf[64];
    for (int r = 0; r < rows; ++r) {
      char* e = std::to_chars(buf, buf + sizeof buf, r + 1).ptr;
      // Right-justifies in 4 columns: row 1 gets three blanks, row 200 gets one. The count is cast
      // to an unsigned type, so a number wider than its field would wrap to a huge length.
      out.append(std::size_t(4 - (e - buf)), ' ').append(buf, e);
      for (int k = 0; k < perrow; ++k) {
        e = std::to_chars(buf, buf + sizeof buf, v[std::size_t(r) * perrow + std::size_t(k)],
                          std::chars_format::fixed, 8)
                .ptr;
        out.append(std::size_t(14 - (e - buf)), ' ').append(buf, e);
      }
      out.push_back('\n');
      // A row is 4 + 5000 * 14 + 1 = 70005 bytes, so the buffer passes 1 MiB after 15 rows. That
      // makes 13 writes in the loop, and the last 5 rows go out after it.
      if (out.size() > (1 << 20)) {
        benchmark::DoNotOptimize(::write(fd, out.data(), out.size()));
        out.clear();
      }
    }
    benchmark::DoNotOptimize(::write(fd, out.data(), out.size()));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * rows * perrow);
}

}  // namespace

BENCHMARK(readfree_rows)->Unit(benchmark::kMillisecond);
BENCHMARK(fromchars_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(readfree_dets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(writefixed_rows)->Unit(benchmark::kMillisecond);
BENCHMARK(tochars_loop)->Unit(benchmark::kMillisecond);
// Written out instead of BENCHMARK_MAIN so that the scratch files can be removed after the run.
// With a filter some were never made; remove then just fails, and its result is ignored.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(readpath);
  std::remove(detfile.c_str());
  std::remove(writepath);
  return 0;
}
