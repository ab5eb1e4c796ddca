// TLS towards an https proxy on a runtime socket, in a private network namespace: the handshake against
// `openssl s_server`, and reading and writing against scripted TLS peers, with certificates made for this
// run by a throw-away authority.
#include "client/tls_channel.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loop_harness.hpp"
#include "net.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"
#include "scripted_peer.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using client::TlsChannel;
using client::TlsHandshakeResult;
using runtime::Loop;
using runtime::Socket;
using runtime::Task;
namespace fs = std::filesystem;

constexpr int proxyPort = 8443;
constexpr std::size_t total = 1024 * 1024;  // the large body, each way

void shell(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// Whether something listens on `port` in this network namespace, read from the kernel's socket table
// rather than by connecting, which s_server would count as a client.
bool listening(int port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, ":%04X 00000000:0000 0A", port);
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(wanted) != std::string::npos) return true;
    }
    return false;
}

// A fixed path (Debian's): the child of a threaded process should make nothing but system calls
// before it execs, and a search of PATH is more than that.
constexpr const char* opensslPath = "/usr/bin/openssl";

// `openssl s_server` as a child process, answering every connection with a status page.
class TlsServer {
  public:
    TlsServer(const fs::path& dir, const std::string& alpn) {
        const std::string accept = "127.0.0.1:" + std::to_string(proxyPort);
        const std::string cert = (dir / "server.pem").string(), key = (dir / "server.key").string();
        std::vector<std::string> args = {"openssl", "s_server", "-accept", accept, "-cert", cert,
                                         "-key",    key,        "-alpn",   alpn,   "-www",  "-quiet"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Forked rather than spawned, so that the server ends with the test process even when that is
        // killed (a test run out of time): left behind, it would hold the port for the next run.
        const pid_t parent = ::getpid();
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            for (const int fd : {0, 1, 2}) ::dup2(devNull, fd);
            ::execv(opensslPath, argv.data());
            ::_exit(127);
        }
        if (devNull >= 0) ::close(devNull);
        const int rc = pid_ > 0 ? 0 : errno;
        if (rc != 0) throw std::runtime_error("cannot start openssl s_server");
        for (int i = 0; i < 500 && !listening(proxyPort); ++i) std::this_thread::sleep_for(10ms);
        if (!listening(proxyPort)) throw std::runtime_error("openssl s_server does not listen");
    }
    ~TlsServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

  private:
    pid_t pid_ = -1;
};

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// A TLS peer in this process, for what s_server cannot be told to do: a script runs on each accepted
// connection once the server side of the handshake is done, with blocking calls on the SSL object.
class TlsPeer {
  public:
    using Script = std::function<void(SSL*, int fd)>;
    TlsPeer(const fs::path& dir, Script script)
        : ctx_(SSL_CTX_new(TLS_server_method())),
          peer_("127.0.0.1", proxyPort, [this, s = std::move(script)](testnet::PeerConn& conn, int) {
              std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
              SSL_set_fd(ssl.get(), conn.fd());
              if (SSL_accept(ssl.get()) != 1) {
                  ADD_FAILURE() << "the peer's handshake failed";
                  return;
              }
              s(ssl.get(), conn.fd());
          }) {
        if (SSL_CTX_use_certificate_file(ctx_.get(), (dir / "server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_.get(), (dir / "server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("cannot load the peer's certificate");
        }
    }

  private:
    std::unique_ptr<SSL_CTX, SslFree> ctx_;  // before the peer, whose scripts use it
    testnet::ScriptedPeer peer_;
};

std::string sslRead(SSL* ssl, std::size_t count) {
    std::string got;
    char buf[16384];
    while (got.size() < count) {
        const int n = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, count - got.size())));
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

void sslWrite(SSL* ssl, std::string_view bytes) {
    EXPECT_EQ(SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
}

class TlsChannelTest : public ::testing::Test {
  protected:
    // One authority that tests trust, one that they do not, and a certificate from the first for the
    // proxy's name and address.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/brevlo-tls-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        const std::string d = dir_.string() + "/";
        const std::string newKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        for (const std::string ca : {"ca", "other-ca"}) {
            shell("openssl req -x509" + newKey + " -keyout " + d + ca + ".key -out " + d + ca +
                  ".pem -days 2 -subj /CN=" + ca +
                  " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
        }
        std::ofstream(d + "server.ext") << "subjectAltName=DNS:proxy.test,IP:127.0.0.1\n"
                                           "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        shell("openssl req -new" + newKey + " -keyout " + d + "server.key -out " + d +
              "server.csr -subj /CN=proxy.test");
        shell("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
              "ca.key -CAcreateserial -days 2 -out " + d + "server.pem -extfile " + d + "server.ext");
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    void SetUp() override { testnet::enterFreshNetworkNamespace(); }

    static std::string ca() { return (dir_ / "ca.pem").string(); }
    static std::string otherCa() { return (dir_ / "other-ca.pem").string(); }

    // Connects to the proxy's port and runs the handshake on the loop's thread; `small` gives the
    // socket small kernel buffers, so that a peer that stops reading soon makes the client's send wait.
    static Task<TlsHandshakeResult> connect(Loop& l, std::string serverName, std::string caFile,
                                            std::chrono::milliseconds limit = 5s, bool small = false) {
        std::error_code ec;
        Socket socket = Socket::open(l, AF_INET, ec);
        if (small) {
            const int size = 16 * 1024;
            ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        const sockaddr_in addr = runtime_test::loopback(proxyPort);
        if (!ec) ec = co_await socket.connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (ec) co_return TlsHandshakeResult{nullptr, "test could not connect: " + ec.message()};
        TlsHandshakeResult result = co_await TlsChannel::handshake(std::move(socket), std::move(serverName),
                                                                   limit, std::move(caFile));
        co_return result;
    }

    TlsHandshakeResult handshake(const std::string& serverName, const std::string& caFile,
                                 std::chrono::milliseconds limit = 5s) {
        std::optional<TlsHandshakeResult> result;
        Loop& loop = freshLoop();
        EXPECT_TRUE(runtime_test::runUntilDone(
            loop,
            [](Loop& l, std::string name, std::string file, std::chrono::milliseconds lim,
               std::optional<TlsHandshakeResult>& into) -> Task<void> {
                into = co_await connect(l, std::move(name), std::move(file), lim);
            }(loop, serverName, caFile, limit, result)));
        if (!result) throw std::runtime_error("the handshake never finished");
        return std::move(*result);
    }

    // A loop for one run: a stopped loop stays stopped.
    Loop& freshLoop() {
        loop_ = runtime_test::makeLoop();
        return *loop_;
    }

    static fs::path dir_;
    std::unique_ptr<Loop> loop_;
};

fs::path TlsChannelTest::dir_;

// Reads until `count` bytes came, the stream ended, or a read failed.
Task<std::error_code> readUpTo(TlsChannel& channel, std::string& into, std::size_t count) {
    char buf[10000];  // not a record's size, so that records are taken in pieces too
    while (into.size() < count) {
        const runtime::IoResult got = co_await channel.read({buf, std::min(sizeof buf, count - into.size())});
        if (got.ec) co_return got.ec;
        if (got.bytes == 0) break;
        into.append(buf, got.bytes);
    }
    co_return std::error_code{};
}

TEST_F(TlsChannelTest, TrustedProxyByNameOrAddressCarriesHttp11) {
    TlsServer server(dir_, "http/1.1");
    for (const std::string name : {"proxy.test", "127.0.0.1"}) {
        SCOPED_TRACE(name);
        std::string error, answer, protocol;
        Loop& loop = freshLoop();
        ASSERT_TRUE(runtime_test::runUntilDone(
            loop,
            [](Loop& l, std::string n, std::string& err, std::string& page, std::string& alpn) -> Task<void> {
                TlsHandshakeResult r = co_await connect(l, n, ca());
                err = r.error;
                if (!r.channel) co_return;
                alpn = r.channel->protocol();
                // The channel works both ways: a request through it gets the server's page.
                const runtime::IoResult wrote = co_await r.channel->write("GET / HTTP/1.0\r\n\r\n");
                EXPECT_FALSE(wrote.ec) << wrote.ec.message();
                EXPECT_EQ(wrote.bytes, 18u);
                const std::error_code ec = co_await readUpTo(*r.channel, page, 15);
                EXPECT_FALSE(ec) << ec.message();
                r.channel->close();
            }(loop, name, error, answer, protocol)));
        EXPECT_EQ(error, "");
        EXPECT_EQ(protocol, "http/1.1");
        EXPECT_EQ(answer, "HTTP/1.0 200 ok");
    }
}

TEST_F(TlsChannelTest, RefusesCertificatesThatDoNotProveTheProxy) {
    TlsServer server(dir_, "http/1.1");
    struct Case {
        const char* what;
        std::string caFile;
        std::string serverName;
        std::string error;
    };
    const std::string unknownIssuer =
        "tls: failed to verify certificate: unable to get local issuer certificate";
    const std::vector<Case> cases = {
        {"only the system's authorities", "", "proxy.test", unknownIssuer},
        {"another authority", otherCa(), "proxy.test", unknownIssuer},
        {"another name", ca(), "other.test", "tls: failed to verify certificate: hostname mismatch"},
        {"another address", ca(), "127.0.0.2", "tls: failed to verify certificate: ip address mismatch"},
        {"no name", ca(), "", "tls: no server name to verify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TlsHandshakeResult r = handshake(c.serverName, c.caFile);
        EXPECT_EQ(r.error, c.error);
        EXPECT_FALSE(r.channel);
    }
}

TEST_F(TlsChannelTest, RefusesProxyThatChoosesHttp2) {
    TlsServer server(dir_, "h2");
    const TlsHandshakeResult r = handshake("proxy.test", ca());
    EXPECT_EQ(r.error, "proxy chose HTTP/2, which this transport does not speak");
    EXPECT_FALSE(r.channel);
}

TEST_F(TlsChannelTest, GivesUpOnSilentProxyAndClosesTheConnection) {
    std::atomic<bool> closed{false};
    testnet::ScriptedPeer silent("127.0.0.1", proxyPort,
                                 [&](testnet::PeerConn& conn, int) { closed = conn.waitClosed(5s); });
    const auto start = Clock::now();
    const TlsHandshakeResult r = handshake("proxy.test", ca(), 300ms);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.error, "tls: handshake timeout");
    EXPECT_FALSE(r.channel);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_GE(took, 300ms) << ms << " ms";
    EXPECT_LT(took, 3s) << ms << " ms";  // well before the peer's own 5 s, with room for a loaded machine
    for (int i = 0; i < 200 && !closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed) << "the connection was left open";
}

TEST_F(TlsChannelTest, ProxyWithoutTlsFailsWithTheReason) {
    testnet::ScriptedPeer plain("127.0.0.1", proxyPort, [](testnet::PeerConn& conn, int) {
        conn.readBytes(5);  // the start of the ClientHello
        conn.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        conn.close();
    });
    const TlsHandshakeResult r = handshake("proxy.test", ca());
    EXPECT_EQ(r.error, "tls: wrong version number");
    EXPECT_FALSE(r.channel);
}

TEST_F(TlsChannelTest, ProxyThatHangsUpMidHandshakeIsNamed) {
    testnet::ScriptedPeer hangUp("127.0.0.1", proxyPort, [](testnet::PeerConn& conn, int) {
        conn.readBytes(5);
        conn.close();
    });
    const TlsHandshakeResult r = handshake("proxy.test", ca());
    EXPECT_EQ(r.error, "tls: handshake: connection closed by proxy");
}

// A read waits for the proxy's answer while a write goes out on the same channel: the two use the
// socket's two sides, and the answer, which the write provokes, reaches the waiting read.
TEST_F(TlsChannelTest, ReadWaitsWhileAWriteGoesOut) {
    TlsPeer peer(dir_, [](SSL* ssl, int) {
        EXPECT_EQ(sslRead(ssl, 4), "ping");
        sslWrite(ssl, "pong");
    });
    Loop& loop = freshLoop();
    ASSERT_TRUE(runtime_test::runUntilDone(loop, [](Loop& l) -> Task<void> {
        TlsHandshakeResult r = co_await connect(l, "proxy.test", ca());
        EXPECT_EQ(r.error, "");
        if (!r.channel) co_return;
        TlsChannel& channel = *r.channel;
        std::string answer;
        std::error_code readError;
        bool readDone = false;
        runtime::spawn(l,
                       [](TlsChannel& c, std::string& into, std::error_code& ec, bool& done) -> Task<void> {
                           ec = co_await readUpTo(c, into, 4);
                           done = true;
                       }(channel, answer, readError, readDone));
        co_await runtime::sleepFor(l, 20ms);
        EXPECT_FALSE(readDone) << "the read did not wait";
        const runtime::IoResult wrote = co_await channel.write("ping");
        EXPECT_FALSE(wrote.ec) << wrote.ec.message();
        for (int i = 0; i < 5000 && !readDone; ++i) co_await runtime::sleepFor(l, 1ms);
        EXPECT_TRUE(readDone);
        EXPECT_FALSE(readError) << readError.message();
        EXPECT_EQ(answer, "pong");
    }(loop)));
}

// A channel set up on one loop carries on after its socket moved to another: it holds nothing of the
// first loop's.
TEST_F(TlsChannelTest, CarriesOnAfterItsSocketMovedToAnotherLoop) {
    TlsPeer peer(dir_, [](SSL* ssl, int) {
        EXPECT_EQ(sslRead(ssl, 4), "ping");
        sslWrite(ssl, "pong");
        SSL_shutdown(ssl);
    });
    std::unique_ptr<TlsChannel> channel;
    Loop& first = freshLoop();
    ASSERT_TRUE(
        runtime_test::runUntilDone(first, [](Loop& l, std::unique_ptr<TlsChannel>& into) -> Task<void> {
            TlsHandshakeResult r = co_await connect(l, "proxy.test", ca());
            EXPECT_EQ(r.error, "");
            into = std::move(r.channel);
        }(first, channel)));
    ASSERT_TRUE(channel);
    const std::unique_ptr<Loop> second = runtime_test::makeLoop();
    ASSERT_FALSE(channel->socket().takeOver(*second));
    loop_.reset();  // nothing of the first loop may be touched from here on
    std::string answer;
    ASSERT_TRUE(runtime_test::runUntilDone(*second, [](TlsChannel& c, std::string& into) -> Task<void> {
        const runtime::IoResult wrote = co_await c.write("ping");
        EXPECT_FALSE(wrote.ec) << wrote.ec.message();
        const std::error_code ec = co_await readUpTo(c, into, 100);
        EXPECT_FALSE(ec) << ec.message();
    }(*channel, answer)));
    EXPECT_EQ(answer, "pong");
}

// A mebibyte each way through a peer that echoes as it reads, over small socket buffers: the writer
// stalls until the reader drains the echo, so the exchange completes only with both in flight at once,
// and every byte must come back in order.
TEST_F(TlsChannelTest, LargeBodyEachWayWithReadAndWriteInFlight) {
    TlsPeer peer(dir_, [](SSL* ssl, int fd) {
        const int size = 16 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        char buf[16384];
        for (std::size_t echoed = 0; echoed < total;) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            sslWrite(ssl, {buf, static_cast<std::size_t>(n)});
            echoed += static_cast<std::size_t>(n);
        }
        SSL_shutdown(ssl);
    });
    Loop& loop = freshLoop();
    ASSERT_TRUE(runtime_test::runUntilDone(loop, [](Loop& l) -> Task<void> {
        TlsHandshakeResult r = co_await connect(l, "proxy.test", ca(), 5s, true);
        EXPECT_EQ(r.error, "");
        if (!r.channel) co_return;
        TlsChannel& channel = *r.channel;
        const std::string body = runtime_test::pattern(total);
        std::string echo;
        std::error_code readError;
        bool readDone = false;
        runtime::spawn(
            l, [](TlsChannel& c, std::string& into, std::error_code& ec, bool& done) -> Task<void> {
                ec = co_await readUpTo(c, into, total + 1);  // one more than comes: the read ends at the end
                done = true;
            }(channel, echo, readError, readDone));
        // Pieces of varied sizes as a gather list, so that records straddle them.
        for (std::size_t at = 0; at < total;) {
            const std::size_t first = std::min<std::size_t>(7000, total - at);
            const std::size_t second = std::min<std::size_t>(50000, total - at - first);
            const iovec parts[] = {{const_cast<char*>(body.data() + at), first},
                                   {const_cast<char*>(body.data() + at + first), second}};
            const runtime::IoResult wrote = co_await channel.write(parts);
            EXPECT_FALSE(wrote.ec) << wrote.ec.message();
            EXPECT_EQ(wrote.bytes, first + second);
            if (wrote.ec) break;
            at += first + second;
        }
        for (int i = 0; i < 10000 && !readDone; ++i) co_await runtime::sleepFor(l, 1ms);
        EXPECT_TRUE(readDone);
        EXPECT_FALSE(readError) << readError.message();
        EXPECT_EQ(echo.size(), total);
        EXPECT_TRUE(echo == body) << "the echo differs from what was sent";
    }(loop)));
}

// A proxy that asks for a key update: our answer goes out while we only read, since the proxy may wait
// for it before it sends more, and nothing is lost on either side.
TEST_F(TlsChannelTest, KeyUpdateAskedForWhileReadingIsAnswered) {
    TlsPeer peer(dir_, [](SSL* ssl, int fd) {
        std::atomic<bool> answered{false};
        SSL_set_msg_callback_arg(ssl, &answered);
        SSL_set_msg_callback(ssl,
                             [](int writing, int, int type, const void* buf, size_t len, SSL*, void* arg) {
                                 if (!writing && type == SSL3_RT_HANDSHAKE && len > 0 &&
                                     static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE) {
                                     *static_cast<std::atomic<bool>*>(arg) = true;
                                 }
                             });
        ASSERT_EQ(SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED), 1);
        sslWrite(ssl, "data");
        // The client writes nothing: its key update can only arrive by itself.
        const timeval wait{0, 50 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte;
        for (int i = 0; i < 60 && !answered; ++i) SSL_read(ssl, &byte, 1);
        ERR_clear_error();
        sslWrite(ssl, answered ? "seen" : "none");
        SSL_shutdown(ssl);
    });
    std::string got;
    Loop& loop = freshLoop();
    ASSERT_TRUE(runtime_test::runUntilDone(loop, [](Loop& l, std::string& into) -> Task<void> {
        TlsHandshakeResult r = co_await connect(l, "proxy.test", ca());
        EXPECT_EQ(r.error, "");
        if (!r.channel) co_return;
        const std::error_code ec = co_await readUpTo(*r.channel, into, 100);
        EXPECT_FALSE(ec) << ec.message();
    }(loop, got)));
    EXPECT_EQ(got, "dataseen");
}

// How the proxy ends the stream decides what the last read says: after close_notify or between records
// it is the end; within a record, bytes were lost, and the read fails.
TEST_F(TlsChannelTest, EndOfStreamByHowTheProxyCloses) {
    enum class Close { notify, betweenRecords, withinRecord };
    struct Case {
        const char* what;
        Close how;
        std::string error;  // of the read after "hello"; empty for the end of the stream
    };
    const std::vector<Case> cases = {
        {"close_notify", Close::notify, ""},
        {"between records", Close::betweenRecords, ""},
        {"within a record", Close::withinRecord, "unexpected eof while reading"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsPeer peer(dir_, [&](SSL* ssl, int fd) {
            sslWrite(ssl, "hello");
            if (c.how == Close::notify) SSL_shutdown(ssl);
            if (c.how == Close::withinRecord) {
                // The next record goes to a buffer, and only its first half reaches the client.
                BIO* held = BIO_new(BIO_s_mem());
                SSL_set0_wbio(ssl, held);
                sslWrite(ssl, "lost in the middle");
                char record[256];
                const int n = BIO_read(held, record, sizeof record);
                ASSERT_GT(n, 10);
                ASSERT_TRUE(testnet::sendAll(fd, {record, static_cast<std::size_t>(n / 2)}));
            }
            ::shutdown(fd, SHUT_RDWR);
        });
        std::string first, error;
        Loop& loop = freshLoop();
        ASSERT_TRUE(
            runtime_test::runUntilDone(loop, [](Loop& l, std::string& hello, std::string& err) -> Task<void> {
                TlsHandshakeResult r = co_await connect(l, "proxy.test", ca());
                EXPECT_EQ(r.error, "");
                if (!r.channel) co_return;
                std::error_code ec = co_await readUpTo(*r.channel, hello, 5);
                EXPECT_FALSE(ec) << ec.message();
                char buf[100];
                const runtime::IoResult last = co_await r.channel->read(buf);
                EXPECT_EQ(last.bytes, 0u);
                err = last.ec ? last.ec.message() : "";
                // The end stays the end.
                const runtime::IoResult again = co_await r.channel->read(buf);
                EXPECT_EQ(again.bytes, 0u);
            }(loop, first, error)));
        EXPECT_EQ(first, "hello");
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
