// Start-up through the real binary: configuration loading, the start line and opening the port.
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "net.hpp"
#include "no_io_uring.hpp"
#include "sandbox.hpp"
#include "scripted_peer.hpp"

namespace {

using e2e::Sandbox;
using namespace std::chrono_literals;

const std::string confPath = "/usr/local/brevlo-proxy-ostrel/conf.yml";
const std::string readFailure = "Ошибка при чтении файла конфигурации | Ошибка: ";
const std::string decodeFailure = "Ошибка при преобразовании yaml в структуру конфигурации | Ошибка: ";
const std::string startLine = "Транслятор brevlo запущен на порту ";
const std::string listenFailure = "Ошибка при запуске сервера транслятора brevlo | Ошибка: ";

// The service must have ended with status 1, having logged exactly one message of these `lines` (the
// later ones continue the first without a prefix), and opened no port.
void expectFatal(Sandbox& box, const std::vector<std::string>& lines) {
    ASSERT_EQ(box.waitExit(), 1);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(i == 0 ? box.nextLogLine() : box.nextRawLine(), lines[i]);
    EXPECT_EQ(box.drainLog(100ms), "");
    EXPECT_TRUE(Sandbox::listeningPorts().empty());
}

TEST(ConfigLoading, MissingFileIsAnOpenFailure) {
    Sandbox box;
    box.start();
    expectFatal(box, {readFailure + "open " + confPath + ": no such file or directory"});
}

TEST(ConfigLoading, DirectoryInPlaceOfTheFileIsAReadFailure) {
    Sandbox box;
    box.configIsDirectory();
    box.start();
    expectFatal(box, {readFailure + "read " + confPath + ": is a directory"});
}

TEST(ConfigLoading, MalformedYamlNamesTheLine) {
    Sandbox box;
    box.writeConfig("proxy:\n  port: 8080\nostrel:\n  port:\t80\n");
    box.start();
    expectFatal(box, {decodeFailure + "yaml: line 4: found character that cannot start any token"});
}

TEST(ConfigLoading, TypeMismatchesSpreadOverSeveralLines) {
    Sandbox box;
    box.writeConfig("proxy:\n  port: '80'\nostrel:\n  host: [a]\n  port: ninety-nine-thousand\n");
    box.start();
    expectFatal(box,
                {decodeFailure + "yaml: unmarshal errors:", "  line 2: cannot unmarshal !!str `80` into int",
                 "  line 4: cannot unmarshal !!seq into string",
                 "  line 5: cannot unmarshal !!str `ninety-...` into int"});
}

TEST(StartUp, GoodConfigurationLogsOneLineAndListens) {
    Sandbox box;
    box.writeConfig(
        "proxy:\n  port: 0x1F90\nostrel:\n  host: 192.0.2.10\n  port: 80\n  timeout: [not, a, port]\n");
    box.start({"--port", "9999", "-h"});  // arguments change nothing
    EXPECT_EQ(box.nextLogLine(), startLine + ":8080");
    ASSERT_TRUE(Sandbox::waitListening(8080));
    // Both families on the one port.
    for (const char* host : {"127.0.0.1", "::1"}) {
        const int fd = testnet::connectTcp(host, 8080);
        EXPECT_GE(fd, 0) << host;
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(Sandbox::listeningPorts(), std::vector<int>{8080});
    EXPECT_EQ(box.drainLog(300ms), "");
    EXPECT_TRUE(box.running());
}

TEST(StartUp, EmptyFileListensOnAPortTheSystemPicks) {
    Sandbox box;
    box.writeConfig("");
    box.start();
    EXPECT_EQ(box.nextLogLine(), startLine + ":0");
    for (int i = 0; i < 100 && Sandbox::listeningPorts().empty(); ++i) usleep(10000);
    const auto ports = Sandbox::listeningPorts();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_NE(ports[0], 0);
    EXPECT_TRUE(box.running());
}

TEST(StartUp, PortInUseIsFatalAfterTheStartLine) {
    Sandbox box;
    const int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(8080);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    box.writeConfig("proxy:\n  port: 8080\n");
    box.start();
    ASSERT_EQ(box.waitExit(), 1);
    EXPECT_EQ(box.nextLogLine(), startLine + ":8080");
    EXPECT_EQ(box.nextLogLine(), listenFailure + "listen tcp :8080: bind: address already in use");
    EXPECT_EQ(box.drainLog(100ms), "");
    ::close(holder);
}

TEST(StartUp, PortOutsideTheRangeIsInvalid) {
    for (const std::string port : {"-1", "65536", "9223372036854775807"}) {
        Sandbox box;
        box.writeConfig("proxy:\n  port: " + port + "\n");
        box.start();
        ASSERT_EQ(box.waitExit(), 1) << port;
        EXPECT_EQ(box.nextLogLine(), startLine + ":" + port);
        EXPECT_EQ(box.nextLogLine(),
                  listenFailure + "listen tcp :" + port + ": address " + port + ": invalid port");
        EXPECT_EQ(box.drainLog(100ms), "");
        EXPECT_TRUE(Sandbox::listeningPorts().empty());
    }
}

// The service runs one event loop thread per CPU it may use. Loop threads are told from any a sanitizer
// adds by where they wait once the service is idle: in epoll_wait or for their ring's completions, or
// on a futex until their loop has a socket (a sanitizer's own thread sleeps instead).
TEST(StartUp, OneLoopThreadPerUsableCpu) {
    const auto loopThreadsOf = [](pid_t pid) {
        size_t n = 0;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            std::ifstream wchan(task.path() / "wchan");
            std::string where;
            std::getline(wchan, where);
            if (where == "do_epoll_wait" || where == "io_cqring_wait" || where.starts_with("futex")) ++n;
        }
        return n;
    };
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int firstCpu = 0;
    while (!CPU_ISSET(firstCpu, &all)) ++firstCpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(firstCpu, &one);

    for (const cpu_set_t* allowed : {&one, &all}) {
        Sandbox box;
        box.writeConfig("proxy:\n  port: 8080\n");
        ASSERT_EQ(::sched_setaffinity(0, sizeof *allowed, allowed), 0);  // the service inherits it
        box.start();
        ::sched_setaffinity(0, sizeof all, &all);
        ASSERT_TRUE(Sandbox::waitListening(8080));
        const auto expected = static_cast<size_t>(CPU_COUNT(allowed));
        size_t loops = 0;
        // The loops reach their wait a moment after the port opens.
        for (int i = 0; i < 100 && (loops = loopThreadsOf(box.pid())) != expected; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(loops, expected);
    }
}

// With io_uring hidden the service still starts and forwards, on epoll: it holds no ring.
TEST(StartUp, ServesWithIoUringHidden) {
    Sandbox box;  // first: it moves the test into the namespace where the upstream must listen
    testnet::ScriptedPeer upstream("127.0.0.1", 8081, [](testnet::PeerConn& c, int) {
        c.readRequest();
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nup");
    });
    box.hideIoUring();
    box.writeConfig("proxy:\n  port: 8080\nostrel:\n  host: 127.0.0.1\n  port: 8081\n");
    box.start();
    EXPECT_EQ(box.nextLogLine(), startLine + ":8080");
    ASSERT_TRUE(Sandbox::waitListening(8080));
    const int fd = testnet::connectTcp("127.0.0.1", 8080);
    ASSERT_GE(fd, 0);
    testnet::sendAll(fd, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string answer = testnet::readUntilClose(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nup")) << answer;
    EXPECT_EQ(upstream.connections(), 1);
    EXPECT_EQ(testnet::usesIoUring(box.pid()), false);
    std::ifstream status("/proc/" + std::to_string(box.pid()) + "/status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("Seccomp:")) {
    }
    EXPECT_EQ(line, "Seccomp:\t2") << "the service runs under no filter";
    EXPECT_TRUE(box.running());
}

// Where the kernel offers io_uring to this process, the service runs its loops on it.
TEST(StartUp, RunsOnIoUringWhereTheKernelOffersIt) {
    const char* backend = std::getenv("BREVLO_E2E_BACKEND");
    if (backend && std::string_view(backend) == "epoll") GTEST_SKIP() << "io_uring is hidden in this pass";
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    const int ring = static_cast<int>(::syscall(__NR_io_uring_setup, 4, &params));
    if (ring < 0) GTEST_SKIP() << "no io_uring here: " << std::strerror(errno);
    ::close(ring);
    Sandbox box;
    box.writeConfig("proxy:\n  port: 8080\n");
    box.start();
    ASSERT_TRUE(Sandbox::waitListening(8080));
    // The rings are made by the loops' threads once they run, a moment after the port opens.
    std::optional<bool> uring;
    for (int i = 0; i < 100 && (uring = testnet::usesIoUring(box.pid())) != true; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(uring, true);
}

}  // namespace
