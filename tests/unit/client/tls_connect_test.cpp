// TLS towards an https proxy, against `openssl s_server` with certificates made for this run by a
// throw-away authority, in a private network namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/tls_connect.hpp"
#include "net.hpp"
#include "scripted_peer.hpp"

// POSIX asks programs to declare this variable themselves. TlsServer hands it to posix_spawnp so
// that the child keeps this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A fixed port can be used because SetUp() moves each test into a fresh network namespace, where
// no other program holds it.
constexpr int proxyPort = 8443;

// The command's output is discarded, so the exception text is all a failure leaves behind. Paths
// go to the shell unquoted and must hold no blanks or special characters.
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
    // The table shows ports as four upper-case hex digits, so 8443 gives ":20FB 00000000:0000 0A".
    // The zero remote address and the state 0A, which is LISTEN, keep an ordinary connection on
    // the same port from matching.
    std::snprintf(wanted, sizeof wanted, ":%04X 00000000:0000 0A", port);
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(wanted) != std::string::npos) return true;
    }
    return false;
}

// `openssl s_server` as a child process, answering every connection with a status page.
class TlsServer {
  public:
    TlsServer(const fs::path& dir, const std::string& alpn) {
        const std::string accept = "127.0.0.1:" + std::to_string(proxyPort);
        const std::string cert = (dir / "server.pem").string(), key = (dir / "server.key").string();
        std::vector<std::string> args = {"openssl", "s_server", "-accept", accept, "-cert", cert,
                                         "-key",    key,        "-alpn",   alpn,   "-www",  "-quiet"};
        // These pointers lead into the strings of args, so they are taken once args is complete,
        // and args has to outlive the spawn. The list must end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (const int fd : {0, 1, 2}) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        // An error comes back as the return value, not through errno. The file actions have served
        // their purpose once this call returns.
        const int rc = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start openssl s_server");
        // Polls for up to 500 x 10 ms = 5 s, so that a test can connect as soon as the constructor
        // returns. The check after the loop decides whether the wait succeeded.
        for (int i = 0; i < 500 && !listening(proxyPort); ++i) std::this_thread::sleep_for(10ms);
        if (!listening(proxyPort)) throw std::runtime_error("openssl s_server does not listen");
    }
    // Waiting after the signal reaps the child, so no zombie is left and the process is gone
    // before the test ends.
    ~TlsServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and reap the same process a second time, when its number may already
    // belong to another.
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

  private:
    pid_t pid_ = -1;
};

// The certificates are made once for the whole suite, as files survive a change of network
// namespace. The namespace and io_ are new for each test.
class TlsConnectTest : public ::testing::Test {
  protected:
    // One authority that tests trust, one that they do not, and a certificate from the first for the
    // proxy's name and address.
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/brevlo-tls-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        const std::string d = dir_.string() + "/";
        // With -nodes the keys are stored unencrypted, so neither these commands nor s_server
        // stops to ask for a passphrase.
        const std::string newKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // Each pass makes a self-signed certificate with a key and a subject of its own. As the
        // subjects differ, a client given other-ca.pem finds no issuer for the server's
        // certificate.
        for (const std::string ca : {"ca", "other-ca"}) {
            shell("openssl req -x509" + newKey + " -keyout " + d + ca + ".key -out " + d + ca +
                  ".pem -days 2 -subj /CN=" + ca +
                  " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
        }
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before openssl reads it below. An address is checked against IP entries and a name
        // against DNS entries, hence both kinds.
        std::ofstream(d + "server.ext") << "subjectAltName=DNS:proxy.test,IP:127.0.0.1\n"
                                           "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        shell("openssl req -new" + newKey + " -keyout " + d + "server.key -out " + d +
              "server.csr -subj /CN=proxy.test");
        // Signed by ca alone. The names and usages come from the extension file, since the signing
        // request carries just a subject and a key.
        shell("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
              "ca.key -CAcreateserial -days 2 -out " + d + "server.pem -extfile " + d + "server.ext");
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // This has to come before a test opens a socket or starts a server: a socket stays in the
    // namespace it was created in, and a child process inherits the one of its parent.
    void SetUp() override { testnet::enterFreshNetworkNamespace(); }

    static std::string ca() { return (dir_ / "ca.pem").string(); }
    static std::string otherCa() { return (dir_ / "other-ca.pem").string(); }

    client::TlsResult handshake(const std::string& serverName, const std::string& caFile,
                                std::chrono::milliseconds limit = 5s) {
        asio::ip::tcp::socket socket(io_);
        std::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort}, ec);
        if (ec) return {nullptr, "test could not connect: " + ec.message()};
        // Stays empty if the coroutine ends by an exception, which asio::detached discards. The
        // check after the run turns that into a visible failure.
        std::optional<client::TlsResult> result;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                result = co_await client::tlsHandshake(std::move(socket), serverName, limit, caFile);
            },
            asio::detached);
        // Blocks until the loop has no work left, which is why the coroutine may capture locals by
        // reference. Without restart() the loop would stay stopped, and a second handshake in the
        // same test would return from run() at once with no result.
        io_.run();
        io_.restart();
        if (!result) throw std::runtime_error("the handshake never finished");
        return std::move(*result);
    }

    static fs::path dir_;
    asio::io_context io_;
};

fs::path TlsConnectTest::dir_;

std::string alpnOf(client::TlsStream& stream) {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    // The pointer leads into memory owned by the SSL object and the text has no terminator, so the
    // length is needed. If no protocol was agreed the length is 0 and the result is empty.
    SSL_get0_alpn_selected(stream.native_handle(), &chosen, &length);
    return std::string(reinterpret_cast<const char*>(chosen), length);
}

TEST_F(TlsConnectTest, TrustedProxyByNameOrAddressCarriesHttp11) {
    TlsServer server(dir_, "http/1.1");
    for (const std::string name : {"proxy.test", "127.0.0.1"}) {
        SCOPED_TRACE(name);
        client::TlsResult r = handshake(name, ca());
        ASSERT_EQ(r.error, "");
        ASSERT_TRUE(r.stream);
        EXPECT_EQ(alpnOf(*r.stream), "http/1.1");
        // The stream works both ways: a request through it gets the server's page.
        std::error_code ec;
        // Blocking calls work here although io_ is no longer running.
        asio::write(*r.stream, asio::buffer(std::string_view("GET / HTTP/1.0\r\n\r\n")), ec);
        ASSERT_FALSE(ec) << ec.message();
        // Exactly the length of the expected status line, 15 bytes. The read returns once they are
        // filled or an error occurs, and the rest of the page is left unread.
        std::string answer(15, '\0');
        asio::read(*r.stream, asio::buffer(answer), ec);
        EXPECT_EQ(answer, "HTTP/1.0 200 ok") << ec.message();
    }
}

TEST_F(TlsConnectTest, RefusesCertificatesThatDoNotProveTheProxy) {
    TlsServer server(dir_, "http/1.1");
    struct Case {
        const char* what;
        std::string caFile;
        std::string serverName;
        std::string error;
    };
    const std::string unknownIssuer =
        "tls: failed to verify certificate: unable to get local issuer certificate";
    // Each row spoils one thing and keeps the rest valid. The two mismatch rows use the right
    // authority, so the chain verifies and the name or address alone is refused.
    const std::vector<Case> cases = {
        {"only the system's authorities", "", "proxy.test", unknownIssuer},
        {"another authority", otherCa(), "proxy.test", unknownIssuer},
        {"another name", ca(), "other.test", "tls: failed to verify certificate: hostname mismatch"},
        {"another address", ca(), "127.0.0.2", "tls: failed to verify certificate: ip address mismatch"},
        {"no name", ca(), "", "tls: no server name to verify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const client::TlsResult r = handshake(c.serverName, c.caFile);
        EXPECT_EQ(r.error, c.error);
        EXPECT_FALSE(r.stream);
    }
}

TEST_F(TlsConnectTest, RefusesProxyThatChoosesHttp2) {
    TlsServer server(dir_, "h2");
    // The name and authority are those of the successful test, so the protocol is the one thing
    // left to refuse.
    const client::TlsResult r = handshake("proxy.test", ca());
    EXPECT_EQ(r.error, "proxy chose HTTP/2, which this transport does not speak");
    EXPECT_FALSE(r.stream);
}

TEST_F(TlsConnectTest, GivesUpOnSilentProxyAndClosesTheConnection) {
    // Set in the peer's callback while the test polls it, hence atomic. It is declared before the
    // peer so that it outlives the callback.
    std::atomic<bool> closed{false};
    testnet::ScriptedPeer silent("127.0.0.1", proxyPort,
                                 [&](testnet::PeerConn& conn, int) { closed = conn.waitClosed(5s); });
    const auto start = Clock::now();
    const client::TlsResult r = handshake("proxy.test", ca(), 300ms);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.error, "tls: handshake timeout");
    EXPECT_FALSE(r.stream);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_GE(took, 300ms) << ms << " ms";
    EXPECT_LT(took, 3s) << ms << " ms";  // well before the peer's own 5 s, with room for a loaded machine
    // Allows up to 2 s for the peer to notice the close. Together with the 300 ms limit this
    // normally ends before the peer's own 5 s wait does.
    for (int i = 0; i < 200 && !closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed) << "the connection was left open";
}

TEST_F(TlsConnectTest, ProxyWithoutTlsFailsWithTheReason) {
    testnet::ScriptedPeer plain("127.0.0.1", proxyPort, [](testnet::PeerConn& conn, int) {
        conn.readBytes(5);  // the start of the ClientHello
        // The client takes the first bytes, "HTTP/", for a TLS record header. "TT" then stands
        // where the version belongs, 0x54 0x54 instead of a major version of 3, which gives the
        // error expected below.
        conn.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        conn.close();
    });
    const client::TlsResult r = handshake("proxy.test", ca());
    EXPECT_EQ(r.error, "tls: wrong version number");
    EXPECT_FALSE(r.stream);
}

}  // namespace
