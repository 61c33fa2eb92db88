// Test scaffolding: every test runs in its own scratch directory with a fresh unit
// table, and text-record failures throw instead of ending the process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "textio/textio.h"

namespace textio::testsupport {

class scratch : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/textio_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    textio::testing::reset();
    textio::testing::throwonfailure(true);
  }
  void TearDown() override {
    textio::testing::reset();
    textio::testing::throwonfailure(false);
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

  static void putfile(const std::string& name, const std::string& text) {
    std::ofstream f(name, std::ios::binary);
    f << text;
  }
  static std::string getfile(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }

private:
  std::string dir_;
  std::filesystem::path previous_;
};

// The failure number of running f, or 0 when it does not fail.
template <class F>
int failurenumber(F&& f, std::string* diagnostic = nullptr) {
  try {
    f();
  } catch (const textio::failure& e) {
    if (diagnostic) *diagnostic = e.what();
    return e.number;
  }
  return 0;
}

}  // namespace textio::testsupport
