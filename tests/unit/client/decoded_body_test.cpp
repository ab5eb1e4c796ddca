// A gzip answer the transport decodes, read off a connection made by hand: how much one read gives, when
// it gives back control, and what is left of the body on the connection once it is closed.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "client/exchange.hpp"
#include "client/transport.hpp"
#include "gzip_bytes.hpp"
#include "loop_harness.hpp"
#include "loopback_upstream.hpp"

namespace {

using runtime::Task;

// Words drawn from a small vocabulary: text that compresses about as well as a page, several times.
std::string text(size_t size) {
    std::mt19937 gen(3);
    std::vector<std::string> words;
    for (int i = 0; i < 300; ++i) {
        std::string w;
        for (unsigned n = 2 + gen() % 9; n > 0; --n) w += static_cast<char>('a' + gen() % 26);
        words.push_back(w);
    }
    std::string out;
    while (out.size() < size) out += words[gen() % words.size()] + ' ';
    out.resize(size);
    return out;
}

std::string lengthHead(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

class DecodedBody : public ::testing::Test {
  protected:
    DecodedBody() {
        plan_.head = "GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n";
        plan_.method = "GET";
        plan_.addedGzip = true;
    }

    void run(Task<void> test) { EXPECT_TRUE(runtime_test::runUntilDone(*loop_, std::move(test))); }

    // The upstream's bytes, sent at once: the kernel holds them until the service reads.
    void send(std::string_view bytes) {
        ASSERT_EQ(::send(pair_.far, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    Task<std::unique_ptr<client::ResponseBody>> exchange() {
        client::ExchangeOutcome out = co_await client::runExchange(transport_, std::move(pair_.conn), plan_);
        EXPECT_EQ(out.error, "");
        EXPECT_TRUE(out.response.body && out.response.body->decodes());
        co_return std::move(out.response.body);
    }

    std::unique_ptr<runtime::Loop> loop_ = runtime_test::makeLoop();
    clienttest::LoopbackUpstream upstream_;
    clienttest::LoopbackUpstream::Connection pair_ = upstream_.connect(*loop_);
    // Before the loop goes, whose registrations and timers its idle connections hold.
    client::Transport transport_;
    client::ExchangePlan plan_;
};

// The compressed body is all there, far more than one receive of the answer's head took with it: a
// read decodes on past those bytes until the buffer is full, rather than give back only what they make.
TEST_F(DecodedBody, AReadFillsTheBufferFromWhateverIsThere) {
    // Some 50 KiB compressed, which the kernel holds at once; the first 16 KiB decode to less than a
    // buffer.
    const std::string plain = text(180000);
    const std::string compressed = testnet::gzipped(plain);
    ASSERT_GT(compressed.size(), 40u * 1024);
    send(lengthHead(compressed.size()) + compressed);
    run([&]() -> Task<void> {
        const auto body = co_await exchange();
        if (!body) co_return;
        std::vector<char> buf(128 * 1024);
        std::string got;
        for (;;) {
            auto [ec, n] = co_await body->read(buf.data(), buf.size());
            EXPECT_FALSE(ec) << ec.message();
            if (ec || n == 0) break;
            // Every read but the last fills the buffer.
            if (got.size() + n < plain.size()) {
                EXPECT_EQ(n, buf.size()) << "after " << got.size() << " bytes";
            }
            got.append(buf.data(), n);
            // Known at the read that gives the last bytes, for the writer to end the answer with them.
            EXPECT_EQ(body->ended(), got.size() == plain.size()) << "after " << got.size() << " bytes";
        }
        EXPECT_TRUE(got == plain) << "decoded " << got.size() << " of " << plain.size() << " bytes";
    }());
}

// With plain bytes in hand and no more compressed ones there yet, a read gives what it has at once
// instead of waiting for the upstream; the rest follows once it comes.
TEST_F(DecodedBody, AReadGivesWhatItHasWhenNothingMoreIsThere) {
    const std::string plain = text(100000);
    const std::string compressed = testnet::gzipped(plain);
    const size_t half = compressed.size() / 2;
    send(lengthHead(compressed.size()) + compressed.substr(0, half));
    run([&]() -> Task<void> {
        const auto body = co_await exchange();
        if (!body) co_return;
        std::vector<char> buf(128 * 1024);
        // Were the read to wait for the rest, which is sent only after it, the test would never end.
        auto [ec, n] = co_await body->read(buf.data(), buf.size());
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_GT(n, 0u);
        EXPECT_LT(n, plain.size());
        std::string got(buf.data(), n);
        send(std::string_view(compressed).substr(half));
        for (;;) {
            auto [more, count] = co_await body->read(buf.data(), buf.size());
            EXPECT_FALSE(more) << more.message();
            if (more || count == 0) break;
            got.append(buf.data(), count);
        }
        EXPECT_TRUE(got == plain) << "decoded " << got.size() << " of " << plain.size() << " bytes";
    }());
}

// Plain bytes decoded before a failure in the same read still come out; the failure comes with the
// next read.
TEST_F(DecodedBody, APlainPieceBeforeAFailureComesFirst) {
    const std::string plain = text(5000);
    const std::string compressed = testnet::gzipped(plain) + "not another member";
    send(lengthHead(compressed.size()) + compressed);
    run([&]() -> Task<void> {
        const auto body = co_await exchange();
        if (!body) co_return;
        std::vector<char> buf(128 * 1024);
        auto [ec, n] = co_await body->read(buf.data(), buf.size());
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(std::string(buf.data(), n), plain);
        EXPECT_FALSE(body->ended());
        auto [failure, none] = co_await body->read(buf.data(), buf.size());
        EXPECT_EQ(failure.message(), "gzip: invalid header");
        EXPECT_EQ(none, 0u);
    }());
}

// The framing had ended, so the connection goes back to its pool when the body is closed before all
// of it was decoded; none of the body's bytes, which it read along with the head, may stay on it to be
// taken for the next answer.
TEST_F(DecodedBody, ClosedEarlyItLeavesNoneOfItsBytesOnTheConnection) {
    const std::string compressed = testnet::gzipped(text(20000));
    ASSERT_LT(compressed.size(), 8u * 1024) << "the body must come in with the head";
    send(lengthHead(compressed.size()) + compressed);
    client::UpstreamConn* const conn = pair_.conn.get();
    run([&]() -> Task<void> {
        const auto body = co_await exchange();
        if (!body) co_return;
        char buf[100];
        auto [ec, n] = co_await body->read(buf, sizeof buf);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, sizeof buf);
        body->close();
    }());
    std::vector<client::ConnPtr> expired;
    const client::ConnPtr again = transport_.pool().take(upstream_.key(), expired);
    ASSERT_EQ(again.get(), conn) << "not given back";
    EXPECT_TRUE(again->in.empty()) << again->in.size() << " bytes left";
}

}  // namespace
