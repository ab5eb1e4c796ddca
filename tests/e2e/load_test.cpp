// Plain keep-alive load with no faults at all: every exchange must finish. Several clients at once make
// upstream connections pass between exchanges on different threads, where a stale wake-up of the
// pool's idle watch once stalled an exchange about once in a few thousand.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net.hpp"
#include "sandbox.hpp"
#include "scripted_peer.hpp"

namespace {

using e2e::Sandbox;
using testnet::PeerConn;
using testnet::ScriptedPeer;
using namespace std::chrono_literals;

constexpr size_t bodySize = 100000;
constexpr int clients = 8;
constexpr int requestsPerClient = 1000;

// One answer on a kept connection: the head, then exactly its Content-Length of body. False when it
// does not arrive whole within the wait.
bool readAnswer(int fd, std::string& pending, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto fill = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
        return true;
    };
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return false;
    }
    const std::string head = pending.substr(0, end + 4);
    if (head.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return false;
    const std::string length = testnet::headerOf(head, "Content-Length");
    if (length != std::to_string(bodySize)) return false;
    while (pending.size() < end + 4 + bodySize) {
        if (!fill()) return false;
    }
    pending.erase(0, end + 4 + bodySize);
    return true;
}

TEST(Load, EveryKeptAliveExchangeFinishes) {
    Sandbox box;  // first: it moves the test into the namespace where the peer must listen
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize) +
                               "\r\nContent-Type: text/plain\r\n\r\n" + std::string(bodySize, 'b');
    ScriptedPeer upstream("127.0.0.1", 8081, [&](PeerConn& c, int) {
        while (!c.readRequest(60s).empty()) {
            if (!c.send(answer)) return;
        }
    });
    box.writeConfig("proxy:\n  port: 8080\nostrel:\n  host: 127.0.0.1\n  port: 8081\n");
    box.start();
    ASSERT_TRUE(Sandbox::waitListening(8080));

    // The service writes a line per request; the log pipe is emptied meanwhile so it never blocks.
    std::atomic<bool> done{false};
    std::thread logReader([&] {
        while (!done) box.drainLog(200ms);
    });
    std::atomic<int> finished{0}, stalled{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < clients; ++i) {
        workers.emplace_back([&] {
            const int fd = testnet::connectTcp("127.0.0.1", 8080);
            std::string pending;
            for (int n = 0; n < requestsPerClient; ++n) {
                testnet::sendAll(fd, "GET /load HTTP/1.1\r\nHost: x\r\n\r\n");
                if (!readAnswer(fd, pending, 10s)) {
                    ++stalled;
                    break;
                }
                ++finished;
            }
            ::close(fd);
        });
    }
    for (auto& w : workers) w.join();
    done = true;
    logReader.join();
    EXPECT_EQ(stalled.load(), 0);
    EXPECT_EQ(finished.load(), clients * requestsPerClient);
    EXPECT_TRUE(box.running());
}

}  // namespace
