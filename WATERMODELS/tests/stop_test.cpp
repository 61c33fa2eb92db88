/*
 * Forks a child whose output goes to two temporary files, lets it print through both streams and
 * fail a requirement, then checks from the parent how it ended and what the files hold.
 */
#include "WATERMODELS/stop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string contents(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Output to a file is fully buffered: a stop must not discard what was reported
// before it, from either the C++ or the C stream.
TEST(Stop, KeepsTheBufferedReport)
{
    char out[] = "/tmp/stop_test_out_XXXXXX";
    char err[] = "/tmp/stop_test_err_XXXXXX";
    const int out_fd = mkstemp(out);
    const int err_fd = mkstemp(err);
    ASSERT_NE(out_fd, -1);
    ASSERT_NE(err_fd, -1);
    // The child inherits whatever these buffers still hold; unflushed text of the parent would
    // also land in the child's file and break the exact comparison.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        std::cout << "report line\n";
        std::printf("C line\n");
        KIT_REQUIRE(1 + 1 == 3, "some::function");
        // Reached only if the requirement lets the child go on: a normal exit then fails the
        // parent's signal check, and the child never runs the remaining tests.
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(out_fd);
    close(err_fd);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_EQ(contents(out), "report line\nC line\n");
    EXPECT_NE(contents(err).find("some::function: Assertion `1 + 1 == 3' failed.\n"),
              std::string::npos)
        << contents(err);
    std::remove(out);
    std::remove(err);
}

} // namespace
