// Serving through the real binary: the server's own answers, the accept loop, and the answer given
// when the upstream URL cannot be formed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <thread>
#include <vector>

#include "net.hpp"
#include "sandbox.hpp"

namespace {

using e2e::Sandbox;
using namespace std::chrono_literals;
using testnet::maskDate;

const std::string startLine = "Транслятор brevlo запущен на порту :8080";

std::string exchange(const std::string& request) {
    const int fd = testnet::connectTcp("127.0.0.1", 8080);
    EXPECT_GE(fd, 0);
    testnet::sendAll(fd, request);
    std::string answer = testnet::readUntilClose(fd, 3s);
    ::close(fd);
    return answer;
}

void startWith(Sandbox& box, const std::string& ostrel) {
    box.writeConfig("proxy:\n  port: 8080\nostrel:\n" + ostrel);
    box.start();
    ASSERT_EQ(box.nextLogLine(), startLine);
    ASSERT_TRUE(Sandbox::waitListening(8080));
}

TEST(Serving, OptionsStarIsAnsweredWithoutALogLine) {
    Sandbox box;
    startWith(box, "  host: 192.0.2.10\n  port: 80\n");
    EXPECT_EQ(maskDate(exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(maskDate(exchange("GET / HTTP/1.1\r\n\r\n")),
              "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request: missing required Host header");
    EXPECT_EQ(box.drainLog(200ms), "");
}

// A negative upstream port makes the URL unparsable: the request-creation answer, for HEAD too (with
// its length and no body), and two log lines per request.
TEST(Serving, UnformableUpstreamUrlGetsTheCreationAnswer) {
    Sandbox box;
    startWith(box, "  host: 192.0.2.10\n  port: -1\n");
    const std::string head =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 65\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(maskDate(exchange("GET /a?x=1#y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              head + "Ошибка при создании прокси-запроса\n");
    EXPECT_EQ(box.nextLogLine(), "Получен запрос | URL: /a?x=1#y | Проксирование на 192.0.2.10:-1");
    EXPECT_EQ(box.nextLogLine(),
              "Ошибка при создании прокси-запроса | Ошибка: parse \"http://192.0.2.10:-1/a?x=1#y\": invalid "
              "port \":-1\" after host");
    EXPECT_EQ(maskDate(exchange("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), head);
    EXPECT_EQ(box.nextLogLine(), "Получен запрос | URL: / | Проксирование на 192.0.2.10:-1");
    EXPECT_TRUE(box.nextLogLine().has_value());
    EXPECT_EQ(box.drainLog(200ms), "");
}

// Behind a host and port that parse, a target "*" (of any method but OPTIONS) runs into the port and
// makes the URL unparsable.
TEST(Serving, AsteriskTargetGetsTheCreationAnswer) {
    Sandbox box;
    startWith(box, "  host: 192.0.2.10\n  port: 80\n");
    EXPECT_EQ(maskDate(exchange("GET * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 65\r\nConnection: close\r\n\r\n"
              "Ошибка при создании прокси-запроса\n");
    EXPECT_EQ(box.nextLogLine(), "Получен запрос | URL: * | Проксирование на 192.0.2.10:80");
    EXPECT_EQ(box.nextLogLine(),
              "Ошибка при создании прокси-запроса | Ошибка: parse \"http://192.0.2.10:80*\": invalid port "
              "\":80*\" after host");
    EXPECT_EQ(box.drainLog(200ms), "");
}

// What the server does with a request body nobody read: a failed forward's body is drained up to
// 256 KiB and the connection kept, an OPTIONS * body up to 4096 bytes; one byte more closes it after the
// answer. A follow-up request on the same connection shows which.
struct UnreadBody {
    const char* name;
    std::string head;  // method and target, without the version
    bool chunked;
    size_t size;
    bool keeps;
};
void PrintTo(const UnreadBody& c, std::ostream* os) {
    *os << c.name;
}

class UnreadBodies : public ::testing::TestWithParam<UnreadBody> {};

TEST_P(UnreadBodies, AreDrainedUpToTheirLimit) {
    const UnreadBody& c = GetParam();
    Sandbox box;
    startWith(box, "  host: 192.0.2.10\n  port: -1\n");
    const std::string body(c.size, 'b');
    std::string request = c.head + " HTTP/1.1\r\nHost: x\r\n";
    if (c.chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx", c.size);
        request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
        request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    }
    request += "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const int fd = testnet::connectTcp("127.0.0.1", 8080);
    ASSERT_GE(fd, 0);
    // Sent from aside: a server that closes instead of draining stops reading part-way.
    std::thread sender([&] { testnet::sendAll(fd, request); });
    const std::string answers = testnet::readUntilClose(fd, 3s);
    sender.join();
    ::close(fd);
    const size_t first = answers.find("\r\n\r\n");
    ASSERT_NE(first, std::string::npos) << answers;
    const bool closes = answers.substr(0, first).find("\r\nConnection: close") != std::string::npos;
    EXPECT_EQ(closes, !c.keeps) << answers;
    EXPECT_EQ(answers.find("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", first) != std::string::npos, c.keeps)
        << answers;
}

INSTANTIATE_TEST_SUITE_P(
    Serving, UnreadBodies,
    ::testing::Values(UnreadBody{"FailedForwardLength262144Kept", "POST /a", false, 262144, true},
                      UnreadBody{"FailedForwardLength262145Closes", "POST /a", false, 262145, false},
                      UnreadBody{"FailedForwardChunked262144Kept", "POST /a", true, 262144, true},
                      UnreadBody{"FailedForwardChunked262145Closes", "POST /a", true, 262145, false},
                      UnreadBody{"OptionsStarLength4096Kept", "OPTIONS *", false, 4096, true},
                      UnreadBody{"OptionsStarLength4097Closes", "OPTIONS *", false, 4097, false},
                      UnreadBody{"OptionsStarChunked4096Kept", "OPTIONS *", true, 4096, true},
                      UnreadBody{"OptionsStarChunked4097Closes", "OPTIONS *", true, 4097, false}),
    [](const auto& row) { return std::string(row.param.name); });

// Out of file descriptors, accepting fails for a while: each failure is logged with a pause that
// doubles from 5 ms, and the service recovers once descriptors are free again.
TEST(Serving, AcceptErrorsBackOffAndRecover) {
    Sandbox box;
    box.setCpuCount(2);
    box.setFileLimit(24);
    startWith(box, "  host: 192.0.2.10\n  port: -1\n");
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(testnet::connectTcp("127.0.0.1", 8080));
    const std::string prefix =
        "http: Accept error: accept tcp [::]:8080: accept4: too many open files; retrying in ";
    EXPECT_EQ(box.nextLogLine(), prefix + "5ms");
    EXPECT_EQ(box.nextLogLine(), prefix + "10ms");
    EXPECT_EQ(box.nextLogLine(), prefix + "20ms");
    for (int fd : clients) ::close(fd);
    std::this_thread::sleep_for(1500ms);
    box.drainLog(100ms);
    const std::string answer = exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(box.running());
}

}  // namespace
