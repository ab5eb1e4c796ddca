// Hiding io_uring from a process, so that the service under test takes its epoll backend, and telling
// afterwards which backend a running service took.
#pragma once

#include <sys/types.h>

#include <optional>

namespace testnet {

// Why the filter is not in place: the step that failed (a static text) and its errno.
struct FilterFault {
    const char* step;
    int error;
};

// Installs a seccomp filter on the calling thread under which io_uring_setup, io_uring_enter and
// io_uring_register fail with EPERM and every other system call goes through; the filter stays for
// the rest of the process's life and passes to every child and across exec. It sets no_new_privs
// first, which the kernel asks of a process without CAP_SYS_ADMIN before it takes a filter. It
// allocates nothing and calls nothing but prctl, so it may run between fork and exec. Written for
// x86-64 only: built for another architecture it installs nothing and says so, and a call made through
// another system call ABI (32-bit code on an x86-64 kernel) kills the process, so a filter that cannot
// read the call never lets one through unseen. Nothing when the filter is in place.
[[nodiscard]] std::optional<FilterFault> hideIoUring();

// Whether the process holds an io_uring instance: one of its descriptors links to
// "anon_inode:[io_uring]". Nothing when its descriptors cannot be read (no such process).
std::optional<bool> usesIoUring(pid_t pid);

}  // namespace testnet
