// Upstream proxies from the environment, through the real binary: a scripted proxy that records what it
// is asked, and real peers (tinyproxy as an http proxy, stunnel in front of it as an https proxy,
// microsocks as a SOCKS5 proxy). The upstream listens on 8081, so the tests show that the configured
// port is the one reached; it is named ostrel.test in the test's hosts file, since loopback literals are
// never proxied.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "net.hpp"
#include "sandbox.hpp"
#include "scripted_peer.hpp"

namespace {

using e2e::Sandbox;
using testnet::PeerConn;
using testnet::ScriptedPeer;
using namespace std::chrono_literals;

const std::string hosts = "127.0.0.1 localhost ostrel.test proxy.test\n::1 localhost\n";
const std::string roundTripFailure = "Ошибка при выполнении прокси-запроса | Ошибка: ";

// A peer program of the test, ended by its PID.
class Child {
  public:
    explicit Child(std::vector<std::string> argv) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
            ::execvp(args[0], args.data());
            std::_Exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

  private:
    pid_t pid_ = -1;
};

class Proxies : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brevlo-proxy-XXXXXX";
        work_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(work_, ec);
    }
    void start(const std::vector<std::string>& env, const std::string& host = "ostrel.test") {
        box_.writeConfig("proxy:\n  port: 8080\nostrel:\n  host: " + host + "\n  port: 8081\n");
        box_.setHosts(hosts);
        box_.start({}, env);
        ASSERT_EQ(box_.nextLogLine(), "Транслятор brevlo запущен на порту :8080");
        ASSERT_TRUE(Sandbox::waitListening(8080));
    }
    static std::string exchange(const std::string& request) {
        const int fd = testnet::connectTcp("127.0.0.1", 8080);
        testnet::sendAll(fd, request);
        std::string answer = testnet::readUntilClose(fd, 10s);
        ::close(fd);
        return answer;
    }
    static std::string statusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = work_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    // Real peers resolve ostrel.test too, so they run with the test's hosts file in their own view.
    std::vector<std::string> withHosts(const std::string& command) {
        const std::string file = write("hosts", hosts);
        return {"unshare", "--mount", "sh", "-c", "mount --bind " + file + " /etc/hosts && exec " + command};
    }
    std::string tinyproxyConfig() {
        return write(
            "tinyproxy.conf",
            "Port 3128\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 50\nLogLevel Critical\n");
    }

    Sandbox box_;
    std::string work_;
};

const std::string get = "GET /a?x=1 HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n";

// An upstream that records each request and answers 200 "up".
struct RecordingUpstream {
    RecordingUpstream()
        : peer("127.0.0.1", 8081, [this](PeerConn& c, int) {
              for (;;) {
                  std::string r = c.readRequest();
                  if (r.empty()) return;
                  {
                      std::lock_guard lock(mutex);
                      requests.push_back(r);
                  }
                  c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nup");
              }
          }) {}
    std::string first() {
        std::lock_guard lock(mutex);
        return requests.empty() ? std::string() : requests.front();
    }
    std::mutex mutex;
    std::vector<std::string> requests;
    ScriptedPeer peer;
};

TEST_F(Proxies, HttpProxyIsAskedForTheAbsoluteUrlWithCredentials) {
    std::string asked;
    ScriptedPeer proxy("127.0.0.1", 3128, [&](PeerConn& c, int) {
        asked = c.readRequest();
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nproxy");
    });
    start({"HTTP_PROXY=http://user:s3cret@proxy.test:3128"});
    const std::string answer = exchange(
        "GET /a?x=1 HTTP/1.1\r\nHost: front\r\nProxy-Authorization: Basic Y2xpZW50\r\nConnection: "
        "close\r\n\r\n");
    EXPECT_NE(answer.find("\r\n\r\nproxy"), std::string::npos) << answer;
    EXPECT_EQ(asked.substr(0, asked.find("\r\n")), "GET http://ostrel.test:8081/a?x=1 HTTP/1.1");
    EXPECT_EQ(testnet::headerOf(asked, "Host"), "ostrel.test");
    // The client's own line among the copied ones, the proxy URL's credentials added last.
    EXPECT_NE(asked.find("Proxy-Authorization: Basic Y2xpZW50\r\n"), std::string::npos) << asked;
    EXPECT_NE(asked.find("Accept-Encoding: gzip\r\nProxy-Authorization: Basic dXNlcjpzM2NyZXQ=\r\n\r\n"),
              std::string::npos)
        << asked;
    const std::string log = box_.drainLog(300ms);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

// The proxy is asked for the Host as it goes on the wire: a non-ASCII name in its Punycode form. Through
// an http proxy the name is never resolved here, so the hosts file need not know it.
TEST_F(Proxies, HttpProxyIsAskedForTheAsciiName) {
    std::string asked;
    ScriptedPeer proxy("127.0.0.1", 3128, [&](PeerConn& c, int) {
        asked = c.readRequest();
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nproxy");
    });
    start({"HTTP_PROXY=http://proxy.test:3128"}, "bücher.test");
    const std::string answer = exchange(get);
    EXPECT_NE(answer.find("\r\n\r\nproxy"), std::string::npos) << answer;
    EXPECT_EQ(asked.substr(0, asked.find("\r\n")), "GET http://xn--bcher-kva.test:8081/a?x=1 HTTP/1.1");
    EXPECT_EQ(testnet::headerOf(asked, "Host"), "xn--bcher-kva.test");
}

// A proxy URL without a host names the local system, like a dial to ":3128".
TEST_F(Proxies, ProxyWithoutHostIsTheLocalSystem) {
    RecordingUpstream upstream;
    std::string asked;
    ScriptedPeer proxy("127.0.0.1", 3128, [&](PeerConn& c, int) {
        asked = c.readRequest();
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nproxy");
    });
    start({"HTTP_PROXY=http://:3128"});
    const std::string answer = exchange(get);
    EXPECT_NE(answer.find("\r\n\r\nproxy"), std::string::npos) << answer;
    EXPECT_EQ(asked.substr(0, asked.find("\r\n")), "GET http://ostrel.test:8081/a?x=1 HTTP/1.1");
    EXPECT_TRUE(upstream.requests.empty());
}

TEST_F(Proxies, ExemptHostsGoDirect) {
    RecordingUpstream upstream;
    ScriptedPeer proxy("127.0.0.1", 3128, [](PeerConn& c, int) {
        c.readRequest();
        c.send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    start({"HTTP_PROXY=proxy.test:3128", "NO_PROXY=example.test, .test"});
    EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 200 OK");
    EXPECT_EQ(upstream.first().substr(0, 20), "GET /a?x=1 HTTP/1.1\r");
    EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(Proxies, LoopbackIsNeverProxied) {
    RecordingUpstream upstream;
    start({"HTTP_PROXY=http://proxy.test:3999"}, "127.0.0.1");
    EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 200 OK");
    EXPECT_EQ(upstream.requests.size(), 1u);
}

TEST_F(Proxies, CgiEnvironmentRefusesTheProxyEvenForLoopback) {
    RecordingUpstream upstream;
    start({"HTTP_PROXY=http://proxy.test:3128", "REQUEST_METHOD=GET"}, "localhost");
    EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 500 Internal Server Error");
    box_.nextLogLine();
    EXPECT_EQ(box_.nextLogLine(),
              roundTripFailure + "proxy from environment refused: REQUEST_METHOD is set (CGI environment)");
    EXPECT_TRUE(upstream.requests.empty());
}

TEST_F(Proxies, UnreadableProxyValueIsIgnoredSilently) {
    RecordingUpstream upstream;
    start({"HTTP_PROXY=ftp://proxy.test:21"});
    EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 200 OK");
    box_.nextLogLine();
    EXPECT_EQ(box_.drainLog(300ms), "");
}

TEST_F(Proxies, RefusedProxyIsAProxyconnectFailure) {
    start({"http_proxy=http://user:s3cret@proxy.test:3999"});
    EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 500 Internal Server Error");
    box_.nextLogLine();
    EXPECT_EQ(box_.nextLogLine(),
              roundTripFailure + "proxyconnect tcp: dial tcp 127.0.0.1:3999: connect: connection refused");
}

TEST_F(Proxies, ThroughTinyproxy) {
    RecordingUpstream upstream;
    Child tinyproxy(withHosts("tinyproxy -d -c " + tinyproxyConfig()));
    ASSERT_TRUE(Sandbox::waitListening(3128));
    start({"HTTP_PROXY=http://proxy.test:3128"});
    const std::string answer = exchange(get);
    EXPECT_NE(answer.find("\r\n\r\nup"), std::string::npos) << answer;
    EXPECT_EQ(upstream.first().substr(0, 20), "GET /a?x=1 HTTP/1.1\r");
}

TEST_F(Proxies, ThroughStunnelAsAnHttpsProxy) {
    RecordingUpstream upstream;
    const std::string cnf = write("ext.cnf", "subjectAltName=DNS:proxy.test,IP:127.0.0.1\n");
    const std::string d = work_;
    ASSERT_EQ(
        std::system(
            ("cd " + d +
             " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
             "-subj '/CN=brevlo test authority' >/dev/null 2>&1 && "
             "openssl req -newkey rsa:2048 -nodes -keyout proxy.key -out proxy.csr -subj '/CN=proxy.test' "
             ">/dev/null 2>&1 && openssl x509 -req -in proxy.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
             "-out proxy.pem -days 2 -extfile ext.cnf >/dev/null 2>&1")
                .c_str()),
        0);
    const std::string conf = write("stunnel.conf",
                                   "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:3129\n"
                                   "connect = 127.0.0.1:3128\ncert = " +
                                       d + "/proxy.pem\nkey = " + d + "/proxy.key\n");
    Child tinyproxy(withHosts("tinyproxy -d -c " + tinyproxyConfig()));
    Child stunnel({"stunnel4", conf});
    ASSERT_TRUE(Sandbox::waitListening(3128));
    ASSERT_TRUE(Sandbox::waitListening(3129));
    // The service trusts the test's authority through the system's own store, in its view only.
    box_.bindFile(d + "/ca.pem", "/etc/ssl/certs/ca-certificates.crt");
    start({"HTTP_PROXY=https://proxy.test:3129"});
    const std::string answer = exchange(get);
    EXPECT_NE(answer.find("\r\n\r\nup"), std::string::npos) << answer << box_.drainLog(100ms);
    EXPECT_EQ(upstream.first().substr(0, 20), "GET /a?x=1 HTTP/1.1\r");
}

TEST_F(Proxies, ThroughMicrosocks) {
    RecordingUpstream upstream;
    {
        Child socks(withHosts("microsocks -i 127.0.0.1 -p 1080"));
        ASSERT_TRUE(Sandbox::waitListening(1080));
        start({"HTTP_PROXY=socks5://proxy.test:1080"});
        EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 200 OK");
        EXPECT_EQ(upstream.first().substr(0, 20), "GET /a?x=1 HTTP/1.1\r");
    }
}

TEST_F(Proxies, ThroughMicrosocksWithCredentials) {
    RecordingUpstream upstream;
    Child socks(withHosts("microsocks -i 127.0.0.1 -p 1080 -u user -P s3cret"));
    ASSERT_TRUE(Sandbox::waitListening(1080));
    start({"HTTP_PROXY=socks5://user:s3cret@proxy.test:1080"});
    EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 200 OK");
    EXPECT_EQ(upstream.requests.size(), 1u);
}

TEST_F(Proxies, MicrosocksRefusesWrongCredentialsWithoutLoggingThem) {
    Child socks(withHosts("microsocks -i 127.0.0.1 -p 1080 -u user -P right"));
    ASSERT_TRUE(Sandbox::waitListening(1080));
    start({"HTTP_PROXY=socks5://user:wr0ng@proxy.test:1080"});
    EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 500 Internal Server Error");
    const std::string log = box_.drainLog(300ms);
    EXPECT_NE(log.find(roundTripFailure + "socks5: "), std::string::npos) << log;
    EXPECT_EQ(log.find("wr0ng"), std::string::npos);
}

}  // namespace
