// brevlo-no-io-uring BINARY ARGS...: runs BINARY with io_uring hidden from it and from everything it
// starts, so that the service takes its epoll backend (for the soak, or by hand).
//
// Exit status: BINARY's own once it runs; 126 when the filter could not be installed; 127 when BINARY
// could not be started.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "no_io_uring.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: brevlo-no-io-uring BINARY [ARGS...]\n");
        return 127;
    }
    if (const auto fault = testnet::hideIoUring()) {
        std::fprintf(stderr, "brevlo-no-io-uring: %s: %s\n", fault->step, std::strerror(fault->error));
        return 126;
    }
    // The search of PATH lets a name such as python3 stand for BINARY; a path is taken as it is.
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "brevlo-no-io-uring: exec %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
