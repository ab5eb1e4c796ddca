/*
 * Gives a test its own loopback network and blocking client sockets. Reads are bounded by a
 * deadline fixed at their start, so a peer that trickles bytes cannot stretch them; sends have no
 * time limit. Failures while setting up the namespace throw, while failed connects, sends and
 * reads show as -1, false or a short string.
 */
#include "net.hpp"

#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

namespace testnet {

namespace {

[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Never negative, since poll() takes a negative timeout as no limit. Fractions are dropped: 0.9 ms
// left gives 0.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

void enterFreshNetworkNamespace() {
    if (::geteuid() != 0) throw std::runtime_error("these tests need root for network namespaces");
    // Linux switches the calling thread, and threads started later inherit the namespace, so this
    // must run before a test starts its own.
    if (::unshare(CLONE_NEWNET) != 0) die("unshare network namespace");
    // Only a handle for the interface ioctls; nothing is sent on it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) die("SIOCGIFFLAGS");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) die("SIOCSIFFLAGS");
    ::close(fd);
}

int connectTcp(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        ::close(fd);
        // Without this, a list whose last address fails would return a closed descriptor.
        fd = -1;
    }
    ::freeaddrinfo(res);
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end
        // the process. A partial send is continued: 4 of 10 bytes taken leaves 6.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// May return more than count, as each recv takes whatever is there, up to 16384 bytes.
std::string readAtLeast(int fd, size_t count, std::chrono::milliseconds wait) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
        char buf[16384];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string readUntilClose(int fd, std::chrono::milliseconds wait) {
    // No string gets this long, so only a close, an error or the deadline ends the read; the
    // result does not tell which.
    return readAtLeast(fd, static_cast<size_t>(-1), wait);
}

std::string maskDate(const std::string& bytes) {
    // A Date in another format is left as it is, so an exact comparison fails on it.
    static const std::regex date(
        "Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
    return std::regex_replace(bytes, date, "Date: *\r\n");
}

std::string gracefulCloseFault(int fd) {
    const std::string more(1024, 'm');
    if (!sendAll(fd, more)) return "refused at once";
    std::this_thread::sleep_for(100ms);
    char c;
    // Zero is the peer's FIN. Pending data gives 1; an open but silent connection or a reset gives
    // -1.
    if (::recv(fd, &c, 1, MSG_DONTWAIT) != 0)
        return "no end of stream, or a reset before the grace period ended";
    // Together with the 100 ms above this makes 800 ms, past the half second of grace.
    std::this_thread::sleep_for(700ms);
    // The first send after the close can still succeed, because the reset it provokes comes back
    // later; hence repeated tries over about 200 ms.
    for (int i = 0; i < 20; ++i) {
        if (!sendAll(fd, more)) return "";
        std::this_thread::sleep_for(10ms);
    }
    return "the connection was never closed";
}

bool closedWithin(int fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
        char buf[16384];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

}  // namespace testnet
