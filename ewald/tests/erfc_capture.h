// Output of a call, and of a call that ends the process, for the erfc-table and
// real-space tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace erfc_test {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file name that a re-executed death-test child computes the same as its parent.
// The serial number counts within the test, which is all the child runs.
inline std::string scratch_name(const char* what) {
  static std::string test;
  static int serial = 0;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string current = std::string(info->test_suite_name()) + "_" + info->name();
  if (current != test) {
    test = current;
    serial = 0;
  }
  return ::testing::TempDir() + "erfc_" + current + "_" + std::to_string(++serial) + "." + what;
}

inline void redirect(int fd, const std::string& path) {
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, fd);
  ::close(file);
}

// Standard output written while fn runs in this process.
inline std::string capture_stdout(const std::function<void()>& fn) {
  std::string path = scratch_name("out");
  std::fflush(stdout);
  int saved = ::dup(1);
  redirect(1, path);
  fn();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string out = slurp(path);
  std::remove(path.c_str());
  return out;
}

struct ended {
  std::string out, err;
};

// Runs fn in a fresh child process (its own erfc table and integration state) and
// expects it to end the process with the given status; returns what it wrote.
inline ended expect_exit(const std::function<void()>& fn, int status) {
  std::string out = scratch_name("out"), err = scratch_name("err");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::fflush(stdout);
  std::fflush(stderr);
  EXPECT_EXIT(
      {
        redirect(1, out);
        redirect(2, err);
        fn();
      },
      ::testing::ExitedWithCode(status), "");
  ended e{slurp(out), slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return e;
}

// Runs fn in a fresh child process that then ends normally; returns its standard output.
inline std::string in_child(const std::function<void()>& fn) {
  return expect_exit(
             [&] {
               fn();
               std::fflush(stdout);
               std::exit(0);
             },
             0)
      .out;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) v.push_back(line);
  return v;
}

}  // namespace erfc_test
