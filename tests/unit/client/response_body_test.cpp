// The end of an answer that came while its request was still going out: the answer (an empty body)
// arrives at once, the request's body trickles out behind it, and closing the answer's body decides
// what becomes of the connection, which may carry another exchange only once its request went out
// whole.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/exchange.hpp"
#include "client/transport.hpp"
#include "loop_harness.hpp"
#include "loopback_upstream.hpp"
#include "runtime/sleep.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Loop;
using runtime::Task;

// A body that trickles in: a few pieces, each after a pause, so that the request is still going out
// when its answer has come.
class SlowBody : public client::RequestBody {
  public:
    explicit SlowBody(int pieces) : pieces_(pieces) {}
    Task<std::pair<std::error_code, size_t>> read(char* dst, size_t cap) override {
        if (pieces_ == 0 || cap == 0) co_return std::pair{std::error_code{}, size_t{0}};
        --pieces_;
        co_await runtime::sleepFor(*Loop::current(), 30ms);
        dst[0] = 'b';
        co_return std::pair{std::error_code{}, size_t{1}};
    }
    bool declaredEmpty() const override { return false; }
    Task<bool> waitForData(std::chrono::milliseconds) override { co_return true; }

  private:
    int pieces_;
};

constexpr std::string_view lastChunk = "\r\n0\r\n\r\n";

class ResponseBodyEnd : public ::testing::Test {
  protected:
    ResponseBodyEnd() {
        std::error_code ec;
        far_ = runtime::Socket::adopt(*loop_, std::exchange(pair_.far, -1), ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    void run(Task<void> test) { EXPECT_TRUE(runtime_test::runUntilDone(*loop_, std::move(test))); }

    // An exchange on the pooled-by-hand connection whose answer is there at once, while its request
    // body of `pieces` is still to go out.
    Task<client::ExchangeOutcome> exchange(int pieces) {
        plan_.head = head;
        plan_.method = "POST";
        plan_.body = std::make_shared<SlowBody>(pieces);
        plan_.bodyMode = client::BodyMode::Chunked;
        writerBody_ = plan_.body;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(::send(far_.fd(), answer.data(), answer.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(answer.size()));
        client::ExchangeOutcome out = co_await client::runExchange(transport_, std::move(pair_.conn), plan_);
        plan_.body.reset();  // the writer holds the body from now on, until it ends
        co_return out;
    }

    // What the upstream received, until `end` arrived or it saw the connection closed; true for a close.
    Task<bool> receiveUntil(std::string_view end) {
        while (got_.find(end) == std::string::npos) {
            runtime::Deadline bound(*loop_, 5s, far_, runtime::Side::Read);
            runtime::Received in = co_await far_.receive();
            if (in.ec) ADD_FAILURE() << in.ec.message();
            if (in.ec || in.buffer.empty()) co_return !in.ec;
            got_.append(in.buffer.view());
        }
        co_return false;
    }

    // The writer has ended once the body it held is gone.
    Task<bool> writerEnded() {
        co_return co_await clienttest::eventually(*loop_, [this] { return writerBody_.expired(); });
    }

    static constexpr std::string_view head =
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::unique_ptr<Loop> loop_ = runtime_test::makeLoop();
    clienttest::LoopbackUpstream upstream_;
    clienttest::LoopbackUpstream::Connection pair_ = upstream_.connect(*loop_);
    runtime::Socket far_;
    // Before the loop goes, whose registrations and timers its idle connections hold.
    client::Transport transport_;
    client::ExchangePlan plan_;
    std::weak_ptr<client::RequestBody> writerBody_;
    std::string got_;
};

// The request's body was still going out, so the connection cannot carry another: it is closed, after
// the chunks already sent and before the last one.
TEST_F(ResponseBodyEnd, WhileTheRequestIsStillGoingOutClosesTheConnection) {
    run([&]() -> Task<void> {
        client::ExchangeOutcome out = co_await exchange(4);
        EXPECT_EQ(out.error, "");
        if (!out.response.body) co_return;
        EXPECT_FALSE(co_await receiveUntil("\r\n\r\n")) << "the request head never came";
        out.response.body->close();
        EXPECT_TRUE(co_await receiveUntil(lastChunk)) << "the connection was not closed";
        EXPECT_EQ(got_.rfind(head, 0), 0u) << got_;
        EXPECT_EQ(got_.find(lastChunk), std::string::npos) << got_;
        EXPECT_TRUE(co_await writerEnded());
    }());
    EXPECT_FALSE(clienttest::heldByProcess(pair_.inode));
    EXPECT_EQ(transport_.pool().idleCount(), 0u);
}

// The request went out whole before the close: the connection is good for another exchange and goes
// back to its pool.
TEST_F(ResponseBodyEnd, AfterTheRequestWentOutWholeGivesTheConnectionBack) {
    client::UpstreamConn* const conn = pair_.conn.get();
    run([&]() -> Task<void> {
        client::ExchangeOutcome out = co_await exchange(1);
        EXPECT_EQ(out.error, "");
        if (!out.response.body) co_return;
        EXPECT_FALSE(co_await receiveUntil(lastChunk));
        EXPECT_EQ(got_, std::string(head) + "1\r\nb\r\n0\r\n\r\n");
        EXPECT_TRUE(co_await writerEnded());
        out.response.body->close();
        EXPECT_EQ(transport_.pool().idleCount(upstream_.key()), 1u) << "not given back";
        std::vector<client::ConnPtr> expired;
        const client::ConnPtr again = transport_.pool().take(upstream_.key(), expired);
        EXPECT_EQ(again.get(), conn);
        EXPECT_TRUE(again && again->isOpen());
    }());
}

}  // namespace
