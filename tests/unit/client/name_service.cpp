#include "name_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>

#include "net.hpp"

namespace clienttest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto lateDelay = std::chrono::milliseconds(500);

[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void layOver(const char* target, std::string_view text) {
    // A file laid over it by an earlier test of this process went with its name: remove that layer, or
    // the path would lead to a deleted file, on which nothing can be mounted.
    ::umount2(target, MNT_DETACH);
    char path[] = "/tmp/brevlo-client-test-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) die("mkstemp");
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    const bool mounted = written && ::mount(path, target, nullptr, MS_BIND, nullptr) == 0;
    const int err = errno;
    // The mount keeps the file alive; the name is no longer needed.
    ::unlink(path);
    errno = err;
    if (!mounted) die(std::string("lay a file over ") + target);
}

// The query's header and question, turned into an answer: QR and RA set, RCODE 3 (NXDOMAIN), no
// records. Empty for anything that is no query.
std::string noSuchNameReply(std::string_view query) {
    if (query.size() < 12) return {};
    size_t pos = 12;
    while (pos < query.size() && query[pos] != 0) pos += 1 + static_cast<unsigned char>(query[pos]);
    pos += 1 + 4;  // the root label, then QTYPE and QCLASS
    if (pos > query.size()) return {};
    std::string reply(query.substr(0, pos));
    reply[2] = static_cast<char>(0x80 | (query[2] & 0x79));  // QR, the query's opcode and RD
    reply[3] = static_cast<char>(0x80 | 3);
    for (size_t i = 6; i < 12; ++i) reply[i] = 0;  // no answer, authority or additional records
    return reply;
}

struct Reply {
    std::string bytes;
    sockaddr_storage to{};
    socklen_t toLength = 0;
    Clock::time_point due;
};

}  // namespace

void useResolverFiles(std::string_view hosts, std::string_view resolvConf) {
    if (::unshare(CLONE_NEWNS) != 0) die("unshare mount namespace");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make mounts private");
    layOver("/etc/hosts", hosts);
    layOver("/etc/resolv.conf", resolvConf);
}

void enterResolverSandbox() {
    static const bool entered = [] {
        testnet::enterFreshNetworkNamespace();
        useResolverFiles(testHosts, testResolvConf);
        return true;
    }();
    (void)entered;
}

StubNameServer::StubNameServer(StubMode mode) : mode_(mode) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (socket_ < 0 || stop_ < 0) die("stub name server descriptors");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die("bind 127.0.0.1:53");
    thread_ = std::thread([this] { serve(); });
}

StubNameServer::~StubNameServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(socket_);
    ::close(stop_);
}

void StubNameServer::serve() {
    std::deque<Reply> pending;  // in the order they are due, as each waits the same delay
    for (;;) {
        int timeout = -1;
        if (!pending.empty()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - Clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        while (!pending.empty() && pending.front().due <= Clock::now()) {
            const Reply& r = pending.front();
            ::sendto(socket_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&r.to),
                     r.toLength);
            ++replies_;
            pending.pop_front();
        }
        if (!(fds[0].revents & POLLIN)) continue;
        char buf[1500];
        Reply reply;
        reply.toLength = sizeof reply.to;
        const ssize_t n =
            ::recvfrom(socket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&reply.to), &reply.toLength);
        if (n <= 0 || mode_ == StubMode::Silent) continue;
        reply.bytes = noSuchNameReply(std::string_view(buf, static_cast<size_t>(n)));
        if (reply.bytes.empty()) continue;
        reply.due = Clock::now() + (mode_ == StubMode::Late ? lateDelay : Clock::duration::zero());
        pending.push_back(std::move(reply));
    }
}

}  // namespace clienttest
