// curl through the real binary to a real HTTP server (Python's http.server), and many slow exchanges
// beside a fast one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "net.hpp"
#include "sandbox.hpp"
#include "scripted_peer.hpp"

#ifndef BREVLO_PEERS_DIR
#error "BREVLO_PEERS_DIR must name the folder of the test peers"
#endif

namespace {

using e2e::Sandbox;
using namespace std::chrono_literals;

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

class Interop : public ::testing::Test {
  protected:
    void SetUp() override {
        box_.writeConfig("proxy:\n  port: 8080\nostrel:\n  host: 127.0.0.1\n  port: 8081\n");
        box_.start();
        ASSERT_EQ(box_.nextLogLine(), "Транслятор brevlo запущен на порту :8080");
        ASSERT_TRUE(Sandbox::waitListening(8080));
    }
    void startPythonServer() {
        python_ = ::fork();
        if (python_ == 0) {
            ::execlp("python3", "python3", BREVLO_PEERS_DIR "/upstream_server.py", "8081", nullptr);
            std::_Exit(127);
        }
        ASSERT_TRUE(Sandbox::waitListening(8081));
    }
    void TearDown() override {
        if (python_ > 0) {
            ::kill(python_, SIGKILL);
            ::waitpid(python_, nullptr, 0);
        }
    }

    Sandbox box_;
    pid_t python_ = -1;
};

const std::string curl = "curl --silent --show-error --max-time 20 ";

TEST_F(Interop, CurlThroughTheServiceToARealServer) {
    startPythonServer();
    // Plain: curl asks for no encoding, so the service asks for gzip and hands back the plain text.
    // Files of this process's own: the test runs on both backends at once, in processes that share /tmp.
    const std::string own = "/tmp/brevlo-interop-" + std::to_string(::getpid());
    const std::string plainFile = own + "-plain";
    const std::string plain = run(curl + "-D - http://127.0.0.1:8080/text?n=100000 -o " + plainFile);
    EXPECT_NE(plain.find("HTTP/1.1 200 OK"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("Content-Encoding"), std::string::npos) << plain;
    std::ifstream got(plainFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.size(), 100000u);
    EXPECT_EQ(text.substr(0, 20), "brevlo interop line\n");
    ::unlink(plainFile.c_str());

    // curl's own gzip request: the compressed body passes through and curl decodes it.
    const std::string packed = run(
        curl + "--compressed -D - http://127.0.0.1:8080/text?n=5000 -o /dev/null -w '%{size_download}\\n'");
    EXPECT_NE(packed.find("Content-Encoding: gzip"), std::string::npos) << packed;

    // A large upload, declared and chunked.
    const std::string file = own + "-upload";
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 8 * 1024 * 1024; ++i) out.put(static_cast<char>(i % 251));
    }
    long expectedSum = 0;
    for (int i = 0; i < 8 * 1024 * 1024; ++i) expectedSum += i % 251;
    const std::string expected =
        std::to_string(8 * 1024 * 1024) + " " + std::to_string(expectedSum % (1L << 32));
    EXPECT_NE(run(curl + "--data-binary @" + file + " http://127.0.0.1:8080/up").find(expected),
              std::string::npos);
    EXPECT_NE(
        run(curl + "-H 'Transfer-Encoding: chunked' --data-binary @" + file + " http://127.0.0.1:8080/up")
            .find(expected),
        std::string::npos);
    ::unlink(file.c_str());
}

// Twenty exchanges wait on a slow upstream answer; a request to a fast path meanwhile is not held up.
TEST_F(Interop, SlowUpstreamAnswersDoNotBlockFastOnes) {
    testnet::ScriptedPeer upstream("127.0.0.1", 8081, [](testnet::PeerConn& c, int) {
        for (;;) {
            const std::string head = c.readRequest();
            if (head.empty()) return;
            if (head.rfind("GET /slow", 0) == 0) std::this_thread::sleep_for(3s);
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    std::atomic<int> slowDone{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 20; ++i) {
        slow.emplace_back([&] {
            const int fd = testnet::connectTcp("127.0.0.1", 8080);
            testnet::sendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            testnet::readUntilClose(fd, 10s);
            ::close(fd);
            ++slowDone;
        });
    }
    std::this_thread::sleep_for(300ms);
    const int fd = testnet::connectTcp("127.0.0.1", 8080);
    testnet::sendAll(fd, "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = testnet::readUntilClose(fd, 10s);
    ::close(fd);
    EXPECT_EQ(slowDone.load(), 0) << "the fast answer waited for the slow ones";
    EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos);
    for (auto& t : slow) t.join();
    EXPECT_EQ(slowDone.load(), 20);
}

}  // namespace
