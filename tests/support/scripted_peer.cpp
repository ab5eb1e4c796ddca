/*
 * Plays the remote end of a connection from a script. One thread accepts, and each connection gets
 * a worker that runs the shared script on its own PeerConn. PeerConn's read methods take from
 * buffered_ first and call fill() for more, so bytes received beyond one message wait for the next
 * read. ScriptedPeer owns the descriptors and closes them after the workers have ended.
 */
#include "scripted_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "net.hpp"

namespace testnet {

namespace {

int msLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string lower(std::string s) {
    // tolower() is undefined for negative values, which a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The leading line break keeps "Host" from matching inside "X-Host" and skips the first line.
// Lowercasing keeps the length, so offsets fit the original head. In "GET / HTTP/1.1\r\nHost:
// x\r\n\r\n" the match is at 14, the value is searched from 21, the space is skipped, and 22 to 23
// gives "x". A missing field and an empty one look the same.
std::string headerOf(const std::string& head, const std::string& name) {
    const std::string wanted = "\r\n" + lower(name) + ":";
    const std::string low = lower(head);
    const size_t at = low.find(wanted);
    if (at == std::string::npos) return {};
    size_t start = at + wanted.size();
    const size_t end = head.find("\r\n", start);
    while (start < end && head[start] == ' ') ++start;
    return head.substr(start, end - start);
}

// One wait and one receive; a timeout, an end of stream and an error all give false.
bool PeerConn::fill(std::chrono::steady_clock::time_point deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
}

std::string PeerConn::readHead(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const size_t end = buffered_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = buffered_.substr(0, end + 4);
            buffered_.erase(0, end + 4);
            return head;
        }
        // A head that is only partly there stays in buffered_.
        if (!fill(deadline)) return {};
    }
}

std::string PeerConn::readBytes(size_t n, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (buffered_.size() < n && fill(deadline)) {
    }
    const size_t take = std::min(n, buffered_.size());
    std::string out = buffered_.substr(0, take);
    buffered_.erase(0, take);
    return out;
}

// A chunked body is returned as sent, size lines included. Without a length or chunked coding the
// head is returned alone. The wait starts anew for the head and for each readBytes(), so the whole
// can take longer than `wait`.
std::string PeerConn::readRequest(std::chrono::milliseconds wait) {
    std::string head = readHead(wait);
    if (head.empty()) return head;
    const std::string length = headerOf(head, "Content-Length");
    if (!length.empty()) return head + readBytes(std::stoul(length), wait);
    if (lower(headerOf(head, "Transfer-Encoding")) != "chunked") return head;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string body;
    for (;;) {
        size_t eol;
        while ((eol = buffered_.find("\r\n")) == std::string::npos) {
            if (!fill(deadline)) return head + body;
        }
        // Hexadecimal: "1a" is 26, so 28 bytes are read below, the chunk and its line break.
        // Parsing stops at a ';', so an extension does not disturb the size.
        const size_t size = std::stoul(buffered_.substr(0, eol), nullptr, 16);
        body += buffered_.substr(0, eol + 2);
        buffered_.erase(0, eol + 2);
        if (size == 0) {
            body += readBytes(2, wait);  // the empty trailer section
            return head + body;
        }
        body += readBytes(size + 2, wait);
    }
}

bool PeerConn::send(std::string_view bytes) {
    return sendAll(fd_, bytes);
}

void PeerConn::close() {
    // The descriptor stays open until ~ScriptedPeer() closes it, so its number cannot be reused
    // while the script or the peer still holds it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool PeerConn::waitClosed(std::chrono::milliseconds wait) {
    // Reads the socket directly: arriving bytes are dropped and buffered_ is not touched.
    return closedWithin(fd_, wait);
}

// Listening starts before the constructor returns, so a client can connect at once. Workers may
// run the script at the same time, so state it shares needs its own locking.
ScriptedPeer::ScriptedPeer(const std::string& address, int port, Script script) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 64) != 0) {
        throw std::runtime_error("scripted peer cannot listen: " + std::string(std::strerror(errno)));
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void ScriptedPeer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The short timeout lets the loop notice stopping_ without being woken.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Indexes follow the order of acceptance, from 0.
        const int index = connections_++;
        std::lock_guard lock(mutex_);
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd, index] {
            PeerConn conn(fd);
            script_(conn, index);
        });
    }
}

// The acceptor is joined first, so both lists stop growing. Descriptors are closed only after the
// workers are joined. A script that waits on something other than its socket holds this up until
// it returns.
ScriptedPeer::~ScriptedPeer() {
    stopping_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);  // wakes scripts still waiting
    for (auto& w : workers_) w.join();
    for (int fd : openFds_) ::close(fd);
    ::close(listenFd_);
}

}  // namespace testnet
