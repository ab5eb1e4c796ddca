// Plain keep-alive load with no faults at all: every exchange must finish. Several clients at once make
// upstream connections pass between exchanges on different threads, where a stale wake-up of the
// pool's idle watch once stalled an exchange about once in a few thousand.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <string>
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

// Received-request lines far longer than a pipe takes whole in one write, logged by every loop at
// once: each line arrives whole, once, and never with another's text inside it.
TEST(Load, LongLogLinesNeverMix) {
    constexpr int connections = 8;
    constexpr int perConnection = 12;
    Sandbox box;
    ScriptedPeer upstream("127.0.0.1", 8081, [&](PeerConn& c, int) {
        while (!c.readRequest(30s).empty()) {
            if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
        }
    });
    box.writeConfig("proxy:\n  port: 8080\nostrel:\n  host: 127.0.0.1\n  port: 8081\n");
    box.start();
    ASSERT_EQ(box.nextLogLine(), "Транслятор brevlo запущен на порту :8080");
    ASSERT_TRUE(Sandbox::waitListening(8080));

    // Targets of 64 to 192 KiB, each of its own: the connection and the request are in front.
    std::set<std::string> targets;
    std::vector<std::vector<std::string>> perClient(connections);
    for (int i = 0; i < connections; ++i) {
        for (int n = 0; n < perConnection; ++n) {
            const size_t length =
                64 * 1024 + static_cast<size_t>((i * perConnection + n) * 1361) % (128 * 1024);
            std::string target = "/c" + std::to_string(i) + "r" + std::to_string(n) + "/";
            target += std::string(length - target.size(), static_cast<char>('a' + (i + n) % 26));
            targets.insert(target);
            perClient[i].push_back(std::move(target));
        }
    }
    std::atomic<bool> done{false};
    std::string log;
    std::thread logReader([&] {
        while (!done) log += box.drainLog(200ms);
        log += box.drainLog(500ms);
    });
    std::atomic<int> answered{0};
    const std::string answerEnd = "\r\n\r\nok";
    std::vector<std::thread> workers;
    for (int i = 0; i < connections; ++i) {
        workers.emplace_back([&, i] {
            const int fd = testnet::connectTcp("127.0.0.1", 8080);
            std::string requests;
            for (const std::string& target : perClient[i])
                requests += "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
            testnet::sendAll(fd, requests);
            std::string got;
            size_t count = 0;
            for (int k = 0; k < 10000 && count < static_cast<size_t>(perConnection); ++k) {
                const std::string more = testnet::readAtLeast(fd, 1, 5s);
                if (more.empty()) break;
                got += more;
                count = 0;
                for (size_t at = got.find(answerEnd); at != std::string::npos;
                     at = got.find(answerEnd, at + 1))
                    ++count;
            }
            answered += static_cast<int>(count);
            ::close(fd);
        });
    }
    for (auto& w : workers) w.join();
    done = true;
    logReader.join();
    EXPECT_EQ(answered.load(), connections * perConnection);

    // (No regular expression over the whole line: the library's matcher recurses once per character.)
    static const std::regex date(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");
    const std::string before = "Получен запрос | URL: ";
    const std::string after = " | Проксирование на 127.0.0.1:8081";
    std::map<std::string, int> seen;
    size_t start = 0;
    int broken = 0;
    while (start < log.size()) {
        const size_t end = log.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the log ends inside a line";
        const std::string text = log.substr(start, end - start);
        start = end + 1;
        const bool framed = text.size() > 20 + before.size() + after.size() &&
                            std::regex_match(text.substr(0, 20), date) &&
                            text.compare(20, before.size(), before) == 0 && text.ends_with(after);
        const std::string target =
            framed ? text.substr(20 + before.size(), text.size() - 20 - before.size() - after.size()) : "";
        if (!framed || !targets.count(target)) {
            if (++broken <= 3)
                ADD_FAILURE() << "a mixed or broken line of " << text.size()
                              << " bytes: " << text.substr(0, 120);
            continue;
        }
        ++seen[target];
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(seen.size(), targets.size());
    for (const auto& [target, times] : seen) EXPECT_EQ(times, 1) << target.substr(0, 40);
}

}  // namespace
