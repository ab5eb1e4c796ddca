#include "name_service.hpp"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace clienttest {

namespace {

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

asio::awaitable<void> answerNoSuchName(asio::ip::udp::socket& socket) {
    constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
    char buf[1500];
    for (;;) {
        asio::ip::udp::endpoint from;
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, nothrow);
        if (ec) co_return;
        const std::string reply = noSuchNameReply(std::string_view(buf, n));
        if (reply.empty()) continue;
        auto [sendError, sent] = co_await socket.async_send_to(asio::buffer(reply), from, nothrow);
        if (sendError) co_return;
    }
}

}  // namespace

void useResolverFiles(std::string_view hosts, std::string_view resolvConf) {
    if (::unshare(CLONE_NEWNS) != 0) die("unshare mount namespace");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make mounts private");
    layOver("/etc/hosts", hosts);
    layOver("/etc/resolv.conf", resolvConf);
}

StubNameServer::StubNameServer(asio::io_context& io, StubMode mode)
    : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 53)) {
    if (mode == StubMode::NoSuchName) asio::co_spawn(io, answerNoSuchName(socket_), asio::detached);
}

}  // namespace clienttest
