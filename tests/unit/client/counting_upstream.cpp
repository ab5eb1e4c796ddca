/*
 * One thread accepts connections and gives each a worker thread, which reads request heads, notes
 * their targets and sends a fixed answer. Both loops wait in short steps, so they notice stopping_
 * or the lifetime limit by themselves. mutex_ guards the connection list and the hold state, and
 * changed_ wakes whoever waits on them. Holding needs both sides: the caller sets holding_, waits
 * until the accepting thread has parked, then fills the queue with its own connection, which the
 * accepting thread later knows by its port and drops.
 */
#include "counting_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace clienttest {

namespace {

using namespace std::chrono_literals;

// Nothing here runs longer than this, whatever a test does.
constexpr auto lifetime = 120s;
constexpr int pollMs = 50;
constexpr auto handshakeWait = 10s;
// Content-Length matches the two bytes of "ok" and nothing announces a close, so the client can
// use the connection again.
const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// In host byte order; the zeroed address makes a failed lookup come out as 0.
int localPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

}  // namespace

CountingUpstream::CountingUpstream() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = loopback(0);
    // A backlog of 0 still queues one connection; a second one waiting to be accepted is refused its
    // handshake, which is what holdNewConnections() builds on.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listenFd_, 0) != 0) {
        // port_ is still 0 here, which listening() reports as false, and no thread has been
        // started.
        return;
    }
    port_ = localPort(listenFd_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

CountingUpstream::~CountingUpstream() {
    stopping_ = true;
    changed_.notify_all();
    // Joined before the loop below, so conns_ can no longer grow and is walked without the lock.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& conn : conns_) {
        ::shutdown(conn->fd, SHUT_RDWR);
        // The shutdown ends a worker's wait at once; the descriptor is closed only after the join,
        // so its number cannot be reused under a running worker.
        conn->worker.join();
        ::close(conn->fd);
    }
    if (fillerFd_ >= 0) ::close(fillerFd_);
    if (listenFd_ >= 0) ::close(listenFd_);
}

void CountingUpstream::acceptLoop() {
    const auto end = std::chrono::steady_clock::now() + lifetime;
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
        {
            std::unique_lock lock(mutex_);
            // Set under the same lock that reads holding_, so a caller who sees parked_ knows no
            // accept is under way.
            parked_ = holding_;
            if (holding_) {
                changed_.notify_all();
                changed_.wait_for(lock, std::chrono::milliseconds(pollMs));
                continue;
            }
        }
        pollfd p{listenFd_, POLLIN, 0};
        // The timeout also brings the loop back to look at holding_ when nobody connects.
        if (::poll(&p, 1, pollMs) <= 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // The filler never enters conns_, so it neither adds to accepted() nor shifts the indexes
        // tests use.
        if (fillerFd_ >= 0 && ntohs(peer.sin_port) == fillerPort_) {
            ::close(fd);
            fillerTaken_ = true;
            changed_.notify_all();
            continue;
        }
        // Each Conn is allocated on its own, so the worker's reference stays valid when the vector
        // grows.
        conns_.push_back(std::make_unique<Conn>(fd));
        Conn& conn = *conns_.back();
        conn.worker = std::thread([this, &conn] { serve(conn); });
    }
}

void CountingUpstream::serve(Conn& conn) {
    const auto end = std::chrono::steady_clock::now() + lifetime;
    std::string got;
    char buf[4096];
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
        pollfd p{conn.fd, POLLIN, 0};
        if (::poll(&p, 1, pollMs) <= 0) continue;
        const ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
        // An end of stream and a read error both count as closed; the descriptor itself stays open
        // until the destructor.
        if (n <= 0) {
            std::lock_guard lock(mutex_);
            conn.closed = true;
            changed_.notify_all();
            return;
        }
        got.append(buf, static_cast<size_t>(n));
        // One read may bring several heads, each answered in turn, or part of one, which stays in
        // got for the next read.
        for (size_t headEnd; (headEnd = got.find("\r\n\r\n")) != std::string::npos;) {
            // For "GET /a HTTP/1.1" the first space is at 3, so start is 4; the next is at 6,
            // giving the two characters "/a".
            const size_t start = got.find(' ') + 1;
            const std::string target = got.substr(start, got.find(' ', start) - start);
            got.erase(0, headEnd + 4);
            {
                // Noted before the answer goes out, so whoever has the answer finds it noted.
                std::lock_guard lock(mutex_);
                conn.targets.push_back(target);
            }
            (void)::send(conn.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }
}

int CountingUpstream::accepted() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(conns_.size());
}

std::vector<std::string> CountingUpstream::targetsOn(int index) const {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= static_cast<int>(conns_.size())) return {};
    // Copied while the lock is held, as the worker may be adding to the list.
    return conns_[static_cast<size_t>(index)]->targets;
}

int CountingUpstream::fdOf(int index) const {
    std::lock_guard lock(mutex_);
    // With -1 the socket calls of endConnection() and sendUnasked() fail without touching any
    // connection.
    if (index < 0 || index >= static_cast<int>(conns_.size())) return -1;
    return conns_[static_cast<size_t>(index)]->fd;
}

bool CountingUpstream::holdNewConnections() {
    std::unique_lock lock(mutex_);
    holding_ = true;
    // Waiting releases the lock, which the accepting thread needs to set parked_.
    if (!changed_.wait_for(lock, handshakeWait, [this] { return parked_; })) return false;
    // The accepting thread is parked, so this connection stays queued and fills the queue.
    if (fillerFd_ >= 0) ::close(fillerFd_);
    fillerFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = loopback(port_);
    // The kernel completes this handshake without an accept, so the parked thread is not needed
    // while the lock is held.
    if (fillerFd_ < 0 || ::connect(fillerFd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        return false;
    }
    fillerPort_ = localPort(fillerFd_);
    fillerTaken_ = false;
    return true;
}

bool CountingUpstream::acceptAgain() {
    std::unique_lock lock(mutex_);
    if (!holding_) return true;
    holding_ = false;
    // Cleared here so that a later hold waits for the thread to park anew instead of trusting the
    // old flag.
    parked_ = false;
    changed_.notify_all();
    // Once the filler is out of the queue, a dial goes through at its next attempt.
    return changed_.wait_for(lock, handshakeWait, [this] { return fillerTaken_; });
}

void CountingUpstream::endConnection(int index) {
    ::shutdown(fdOf(index), SHUT_WR);
}

void CountingUpstream::sendUnasked(int index, const std::string& bytes) {
    (void)::send(fdOf(index), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool CountingUpstream::closedByService(int index, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The index is checked at each wake-up, so it may name a connection that is accepted only
    // during the wait.
    return changed_.wait_for(lock, wait, [&] {
        return index >= 0 && index < static_cast<int>(conns_.size()) &&
               conns_[static_cast<size_t>(index)]->closed;
    });
}

int CountingUpstream::theirConnections() const {
    int filler = 0;
    {
        std::lock_guard lock(mutex_);
        // Copied out so that the table is read without holding the lock.
        if (fillerFd_ >= 0) filler = fillerPort_;
    }
    // Each line: slot, local address, remote address (as "0100007F:1F90", the port in hex), state.
    // The other side's ends are those whose remote port is this one's.
    char port[8];
    // Port 8080 becomes ":1F90"; four padded digits keep the suffix match exact, as the table pads
    // its ports too.
    std::snprintf(port, sizeof port, ":%04X", port_);
    char fillerEnd[8];
    std::snprintf(fillerEnd, sizeof fillerEnd, ":%04X", filler);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // The filler's own end also has this port as its remote one, so its local port tells it
        // apart; 0 means there has been no filler.
        if (!remote.ends_with(port) || (filler != 0 && local.ends_with(fillerEnd))) continue;
        // Established, opening (SYN-SENT), or closed by this side only (CLOSE-WAIT).
        if (state == "01" || state == "02" || state == "08") ++count;
    }
    return count;
}

}  // namespace clienttest
