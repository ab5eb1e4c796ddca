#include "loopback_upstream.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "loop_harness.hpp"
#include "runtime/sleep.hpp"
#include "runtime/socket.hpp"

namespace clienttest {

LoopbackUpstream::LoopbackUpstream() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listenFd_, 0);
    sockaddr_in addr = runtime_test::loopback(0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listenFd_, 64), 0);
    EXPECT_EQ(::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
}

LoopbackUpstream::~LoopbackUpstream() {
    if (listenFd_ >= 0) ::close(listenFd_);
}

std::string LoopbackUpstream::key() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

LoopbackUpstream::Connection::Connection(Connection&& other) noexcept
    : conn(std::move(other.conn)), far(std::exchange(other.far, -1)), inode(other.inode) {}

LoopbackUpstream::Connection& LoopbackUpstream::Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (far >= 0) ::close(far);
        conn = std::move(other.conn);
        far = std::exchange(other.far, -1);
        inode = other.inode;
    }
    return *this;
}

LoopbackUpstream::Connection::~Connection() {
    if (far >= 0) ::close(far);
}

LoopbackUpstream::Connection LoopbackUpstream::connect(runtime::Loop& loop) const {
    Connection made;
    const int near = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(near, 0);
    const sockaddr_in addr = runtime_test::loopback(port_);
    EXPECT_EQ(::connect(near, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    made.far = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(made.far, 0);
    struct stat st {};
    EXPECT_EQ(::fstat(near, &st), 0);
    made.inode = st.st_ino;
    client::SocketAddress peer;
    peer.length = sizeof peer.storage;
    EXPECT_EQ(::getpeername(near, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length), 0);
    std::error_code ec;
    runtime::Socket socket = runtime::Socket::adopt(loop, near, ec);
    EXPECT_FALSE(ec) << ec.message();
    made.conn = std::make_unique<client::UpstreamConn>(std::move(socket), key(), peer);
    return made;
}

bool heldByProcess(ino_t inode) {
    const std::string name = "socket:[" + std::to_string(inode) + "]";
    DIR* dir = ::opendir("/proc/self/fd");
    EXPECT_NE(dir, nullptr);
    if (!dir) return false;
    bool held = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        char target[64];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == name) held = true;
    }
    ::closedir(dir);
    return held;
}

bool peerClosed(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

runtime::Task<bool> eventually(runtime::Loop& loop, std::function<bool()> done,
                               runtime::Loop::Clock::duration limit) {
    using namespace std::chrono_literals;
    const auto until = runtime::Loop::Clock::now() + limit;
    for (;;) {
        if (done()) co_return true;
        if (runtime::Loop::Clock::now() >= until) co_return false;
        co_await runtime::sleepFor(loop, 10ms);
    }
}

}  // namespace clienttest
