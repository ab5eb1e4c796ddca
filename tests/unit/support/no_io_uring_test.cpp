// The filter that hides io_uring, tried in child processes so that the test process keeps io_uring,
// and the check that tells whether a process holds a ring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "no_io_uring.hpp"

namespace {

// The errno that each call answered with in the child (0: it succeeded): io_uring_setup,
// io_uring_enter and io_uring_register, then opening /dev/null, a call the filter must let through.
using Answers = std::array<int, 4>;

int errnoOf(long result) {
    return result < 0 ? errno : 0;
}

// Makes each call in a fresh child, under the filter when `hidden`. The kernel refuses the calls on
// descriptor -1 with an error of its own; EPERM is the filter's answer.
std::optional<Answers> answersInChild(bool hidden) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        if (hidden && testnet::hideIoUring()) std::_Exit(2);
        io_uring_params params{};
        const Answers answers{
            errnoOf(::syscall(__NR_io_uring_setup, 4, &params)),
            errnoOf(::syscall(__NR_io_uring_enter, -1, 0, 0, 0, nullptr, 0)),
            errnoOf(::syscall(__NR_io_uring_register, -1, IORING_REGISTER_PROBE, nullptr, 0)),
            errnoOf(::open("/dev/null", O_RDONLY)),
        };
        const bool sent = ::write(fds[1], &answers, sizeof answers) == sizeof answers;
        std::_Exit(sent ? 0 : 3);
    }
    ::close(fds[1]);
    Answers answers{};
    const bool got = ::read(fds[0], &answers, sizeof answers) == sizeof answers;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    if (!got) return std::nullopt;
    return answers;
}

TEST(HideIoUring, EveryIoUringCallGetsEpermAndOtherCallsGoThrough) {
    const auto answers = answersInChild(true);
    ASSERT_TRUE(answers);
    EXPECT_EQ(*answers, (Answers{EPERM, EPERM, EPERM, 0}));
}

TEST(HideIoUring, WithoutTheFilterTheKernelMakesARing) {
    const auto answers = answersInChild(false);
    ASSERT_TRUE(answers);
    if ((*answers)[0] != 0) {
        GTEST_SKIP() << "this kernel refuses io_uring_setup without any filter: "
                     << std::strerror((*answers)[0]);
    }
    EXPECT_EQ((*answers)[1], EBADF);
    // Registering on no ring at all is refused for one reason or another, but not with EPERM.
    EXPECT_NE((*answers)[2], EPERM);
    EXPECT_NE((*answers)[2], 0);
    EXPECT_EQ((*answers)[3], 0);
}

TEST(UsesIoUring, SeesARingWhileItsDescriptorIsOpen) {
    io_uring_params params{};
    const int ring = static_cast<int>(::syscall(__NR_io_uring_setup, 4, &params));
    if (ring < 0) GTEST_SKIP() << "this kernel refuses io_uring_setup: " << std::strerror(errno);
    EXPECT_EQ(testnet::usesIoUring(::getpid()), true);
    ::close(ring);
    EXPECT_EQ(testnet::usesIoUring(::getpid()), false);
}

TEST(UsesIoUring, NothingForAProcessThatIsGone) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) std::_Exit(0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(testnet::usesIoUring(pid), std::nullopt);
}

}  // namespace
