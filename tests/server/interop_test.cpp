// curl, a client nobody here wrote, against the server: connection reuse, 100-continue, chunked upload.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "server_fixture.hpp"

namespace {

// A status of -1 means curl could not be started or did not exit normally; otherwise it is the
// exit code, 0 for success.
struct CurlResult {
    int status = -1;
    std::string out;  // standard output and standard error together
};

CurlResult runCurl(const std::string& args) {
    CurlResult r;
    // The tests search curl's verbose notes, which go to standard error, hence the redirect. The
    // arguments pass through a shell, so callers must quote them; the time limit keeps a stalled
    // server from hanging the test.
    FILE* p = ::popen(("curl --silent --show-error --verbose --max-time 10 " + args + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // Only reached at end of output: closing the pipe earlier could cut curl off in mid-write and
    // spoil its exit code.
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

runtime::Task<void> countBody(server::ResponseWriter& w, server::Request& r) {
    const size_t total = co_await readWholeBody(r);
    co_await w.write("got " + std::to_string(total) + "\n");
}

// The caller must unlink the returned path. The temporary stream is destroyed at the end of its
// statement, so the data is flushed before curl opens the file.
std::string payloadFile(size_t size) {
    char path[] = "/tmp/brevlo-curl-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    std::ofstream(path, std::ios::binary) << std::string(size, 'p');
    return path;
}

class CurlInterop : public ServerFixture {
  protected:
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
};

TEST_F(CurlInterop, ReusesTheConnectionForSeveralRequests) {
    startServer(countBody);
    const CurlResult r = runCurl(url("/a") + " " + url("/b") + " " + url("/c"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
    EXPECT_EQ(handlerCalls_.load(), 3);
    // The server's own count confirms the reuse that curl reports.
    EXPECT_EQ(connections_.load(), 1);
}

TEST_F(CurlInterop, SendsTheBodyAfter100Continue) {
    startServer(countBody);
    const std::string file = payloadFile(300000);
    const CurlResult r = runCurl("-H 'Expect: 100-continue' --data-binary @" + file + " " + url("/up"));
    ::unlink(file.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("got 300000"), std::string::npos) << r.out;
}

TEST_F(CurlInterop, UploadsAChunkedBody) {
    startServer(countBody);
    const std::string file = payloadFile(1000000);
    // curl posts the same data to both URLs. The second request can share the connection only if
    // the server consumed the first chunked body exactly to its end.
    const CurlResult r = runCurl("-H 'Transfer-Encoding: chunked' --data-binary @" + file + " " + url("/up") +
                                 " " + url("/again"));
    ::unlink(file.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("got 1000000"), std::string::npos) << r.out;
    EXPECT_EQ(connections_.load(), 1);
}

TEST_F(CurlInterop, ReadsALongChunkedAnswer) {
    startServer([](server::ResponseWriter& w, server::Request&) -> runtime::Task<void> {
        for (int i = 0; i < 100; ++i) co_await w.write(std::string(10000, static_cast<char>('a' + i % 26)));
    });
    // size_download counts body bytes without chunk framing, so 100 writes of 10000 must give
    // 1000000.
    const CurlResult r = runCurl("-o /dev/null -w '%{size_download}\\n' " + url("/big"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(r.out.find("\n1000000\n"), std::string::npos) << r.out;
}

}  // namespace
