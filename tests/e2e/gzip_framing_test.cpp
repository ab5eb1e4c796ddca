// A gzip body decoded by the service ends when its framing ends, not when the gzip stream does: an
// upstream that flushes its compressor and sends the stream's last piece (an empty block and the
// trailer) later, then the end of its framing later still, must leave the connection clean for the
// next exchange.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include "net.hpp"
#include "sandbox.hpp"
#include "scripted_peer.hpp"

namespace {

using e2e::Sandbox;
using testnet::PeerConn;
using testnet::ScriptedPeer;
using namespace std::chrono_literals;

const std::string plain = [] {
    std::string s;
    for (int i = 0; s.size() < 3000; ++i) s += "line " + std::to_string(i) + " of a compressed document\n";
    return s;
}();

// The compressed document in two pieces: everything up to a sync flush, then what finishing adds
// with no more input (the final empty block and the trailer), which yields no plain byte at all.
std::pair<std::string, std::string> gzipInTwo() {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(plain.size() + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    const size_t flushed = out.size() - z.avail_out;
    deflate(&z, Z_FINISH);
    const size_t total = out.size() - z.avail_out;
    deflateEnd(&z);
    return {out.substr(0, flushed), out.substr(flushed, total - flushed)};
}

std::string chunk(const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return size + ("\r\n" + data + "\r\n");
}

const std::string terminator = "0\r\n\r\n";

enum class Framing { Length, Chunked };
enum class Trailer { InsideDataChunk, AloneInLastChunk, TerminatorSameWrite, TerminatorLater };

struct Case {
    Framing framing;
    Trailer trailer;
    bool nextAfterPause;
    std::string name;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The writes of one answer; an empty string stands for a pause of 300 ms.
std::vector<std::string> answerWrites(Framing framing, Trailer trailer) {
    const auto [flushed, last] = gzipInTwo();
    if (framing == Framing::Length) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                 std::to_string(flushed.size() + last.size()) + "\r\n\r\n";
        switch (trailer) {
            case Trailer::InsideDataChunk:
                return {head + flushed + last};
            case Trailer::AloneInLastChunk:
            case Trailer::TerminatorSameWrite:
                return {head + flushed, last};
            case Trailer::TerminatorLater:
                return {head + flushed, "", last};
        }
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
    switch (trailer) {
        case Trailer::InsideDataChunk:
            return {head + chunk(flushed + last) + terminator};
        case Trailer::AloneInLastChunk:
            return {head + chunk(flushed), chunk(last), terminator};
        case Trailer::TerminatorSameWrite:
            return {head + chunk(flushed), chunk(last) + terminator};
        case Trailer::TerminatorLater:
            return {head + chunk(flushed), chunk(last), "", terminator};
    }
    return {};
}

// The body of a chunked answer to the client, or empty when it is not one whole.
std::string dechunk(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    if (at == std::string::npos) return {};
    at += 4;
    std::string body;
    for (;;) {
        const size_t eol = answer.find("\r\n", at);
        if (eol == std::string::npos) return {};
        const size_t size = std::stoul(answer.substr(at, eol - at), nullptr, 16);
        if (size == 0) return body;
        body += answer.substr(eol + 2, size);
        at = eol + 2 + size + 2;
    }
}

class GzipFraming : public ::testing::TestWithParam<Case> {
  protected:
    Sandbox box_;
};

TEST_P(GzipFraming, ConnectionIsCleanForTheNextExchange) {
    const Case& c = GetParam();
    const std::vector<std::string> writes = answerWrites(c.framing, c.trailer);
    ScriptedPeer upstream("127.0.0.1", 8081, [&](PeerConn& conn, int) {
        while (!conn.readRequest(5s).empty()) {
            for (const std::string& w : writes) {
                std::this_thread::sleep_for(w.empty() ? 300ms : 30ms);
                if (!w.empty()) conn.send(w);
            }
        }
    });
    box_.writeConfig("proxy:\n  port: 8080\nostrel:\n  host: 127.0.0.1\n  port: 8081\n");
    box_.start();
    ASSERT_TRUE(Sandbox::waitListening(8080));

    const int fd = testnet::connectTcp("127.0.0.1", 8080);
    testnet::sendAll(fd, "GET /doc HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first;
    while (first.find("\r\n0\r\n\r\n") == std::string::npos) {
        const std::string more = testnet::readAtLeast(fd, 1, 5s);
        if (more.empty()) break;
        first += more;
    }
    if (c.nextAfterPause) std::this_thread::sleep_for(1s);
    testnet::sendAll(fd, "GET /doc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string second = testnet::readUntilClose(fd, 5s);
    ::close(fd);

    EXPECT_EQ(first.substr(0, first.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(dechunk(first), plain);
    EXPECT_EQ(second.substr(0, second.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(dechunk(second), plain);
    EXPECT_EQ(upstream.connections(), 1);
    const std::string log = box_.drainLog(200ms);
    EXPECT_EQ(log.find("Unsolicited"), std::string::npos) << log;
}

std::vector<Case> cases() {
    std::vector<Case> out;
    const std::pair<Trailer, const char*> trailers[] = {{Trailer::InsideDataChunk, "InsideDataChunk"},
                                                        {Trailer::AloneInLastChunk, "AloneInLastChunk"},
                                                        {Trailer::TerminatorSameWrite, "TerminatorSameWrite"},
                                                        {Trailer::TerminatorLater, "TerminatorLater"}};
    for (Framing f : {Framing::Length, Framing::Chunked}) {
        for (const auto& [t, tname] : trailers) {
            for (bool pause : {false, true}) {
                out.push_back({f, t, pause,
                               std::string(f == Framing::Length ? "Length" : "Chunked") + "_" + tname +
                                   (pause ? "_NextAfterPause" : "_NextAtOnce")});
            }
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Placements, GzipFraming, ::testing::ValuesIn(cases()),
                         [](const auto& row) { return row.param.name; });

}  // namespace
