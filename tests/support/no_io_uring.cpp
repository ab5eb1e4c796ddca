#include "no_io_uring.hpp"

#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace testnet {

#if defined(__x86_64__)

std::optional<FilterFault> hideIoUring() {
    // The x32 ABI shares x86-64's audit architecture and marks its call numbers with one bit; without
    // that bit its io_uring calls are x86-64's, so masking it keeps them out too.
    constexpr unsigned x32Bit = __X32_SYSCALL_BIT;
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~x32Bit),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    const sock_fprog prog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return FilterFault{"set no_new_privs", errno};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        return FilterFault{"install the seccomp filter", errno};
    }
    return std::nullopt;
}

#else

std::optional<FilterFault> hideIoUring() {
    return FilterFault{"hide io_uring: the filter is written for x86-64 only", ENOSYS};
}

#endif

std::optional<bool> usesIoUring(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds) return std::nullopt;
    bool found = false;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target);
        // A descriptor closed since the listing no longer links anywhere; it holds no ring either.
        if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == "anon_inode:[io_uring]") {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

}  // namespace testnet
