// The launcher brevlo-no-io-uring: what it passes on and how it fails.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "no_io_uring.hpp"

#ifndef BREVLO_NO_IO_URING
#error "BREVLO_NO_IO_URING must name the launcher under test"
#endif

namespace {

struct Outcome {
    int status;          // the exit code, or 128 plus the signal that ended it
    std::string output;  // standard output and standard error together
};

// Runs the launcher with `args` in a child, after `beforeExec` (in the child), and collects its output.
Outcome launch(const std::vector<std::string>& args, const std::function<void()>& beforeExec = {}) {
    std::vector<std::string> store{BREVLO_NO_IO_URING};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        if (beforeExec) beforeExec();
        ::execv(argv[0], argv.data());
        std::_Exit(99);
    }
    ::close(fds[1]);
    Outcome run{-1, ""};
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        run.output.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

int ownSeccompFilters() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Seccomp_filters:")) return std::stoi(line.substr(16));
    }
    return -1;
}

TEST(Launcher, PassesTheProgramsExitCodeThrough) {
    const Outcome run = launch({"/bin/sh", "-c", "exit 3"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.output, "");
}

// One filter more than its parent has, and it outlives the exec.
TEST(Launcher, TheProgramRunsUnderTheFilter) {
    const int own = ownSeccompFilters();
    ASSERT_GE(own, 0) << "no Seccomp_filters line in /proc/self/status";
    const Outcome run = launch({"grep", "^Seccomp_filters:", "/proc/self/status"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Seccomp_filters:\t" + std::to_string(own + 1) + "\n");
}

TEST(Launcher, AProgramThatCannotStartIs127) {
    const Outcome run = launch({"/nonexistent/program", "x"});
    EXPECT_EQ(run.status, 127);
    EXPECT_EQ(run.output, "brevlo-no-io-uring: exec /nonexistent/program: No such file or directory\n");
    EXPECT_EQ(launch({}).status, 127);
}

// The kernel caps the instructions of a process's filters all together; a child that has filled that
// up leaves no room for the launcher's.
TEST(Launcher, AFilterThatCannotBeInstalledIs126) {
    const Outcome run = launch({"/bin/true"}, [] {
        for (int i = 0; i < 100000; ++i) {
            if (testnet::hideIoUring()) return;
        }
    });
    EXPECT_EQ(run.status, 126);
    EXPECT_EQ(run.output, "brevlo-no-io-uring: install the seccomp filter: Cannot allocate memory\n");
}

}  // namespace
