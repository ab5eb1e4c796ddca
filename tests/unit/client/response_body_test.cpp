// The end of an answer whose connection belongs to another loop than the reader's, as a connection to
// an https proxy does: what becomes of the connection is decided on its own loop, where its request may
// still be going out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <future>
#include <thread>

#include "client/exchange.hpp"
#include "client/transport.hpp"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A body that trickles in: a few pieces, each after a pause, so that the request is still going out
// when its answer has come and gone.
class SlowBody : public client::RequestBody {
  public:
    asio::awaitable<std::pair<std::error_code, size_t>> read(char* dst, size_t cap) override {
        if (pieces_ == 0 || cap == 0) co_return std::pair{std::error_code{}, size_t{0}};
        --pieces_;
        asio::steady_timer pause(co_await asio::this_coro::executor, 30ms);
        co_await pause.async_wait(asio::use_awaitable);
        dst[0] = 'b';
        co_return std::pair{std::error_code{}, size_t{1}};
    }
    bool declaredEmpty() const override { return false; }
    asio::awaitable<bool> waitForData(std::chrono::milliseconds) override { co_return true; }

  private:
    int pieces_ = 4;
};

// One loop per thread, as the service runs them.
struct Loop {
    Loop() : thread([this] { io.run(); }) {}
    ~Loop() {
        work.reset();
        thread.join();
    }
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
};

TEST(ResponseBody, ClosedFromAnotherLoopWhileTheRequestIsStillGoingOut) {
    Loop home, reader;
    tcp::acceptor acceptor(home.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket near(home.io);
    near.connect(acceptor.local_endpoint());
    tcp::socket far = acceptor.accept();
    auto conn = std::make_shared<client::UpstreamConn>(std::move(near), "http://127.0.0.1:80");

    client::Transport transport;
    client::ExchangePlan plan;
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    plan.head = head;
    plan.method = "POST";
    plan.body = std::make_shared<SlowBody>();
    plan.bodyMode = client::BodyMode::Chunked;
    // An answer with an empty body, sent as soon as the head has arrived.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(::send(far.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(answer.size()));

    std::promise<client::ExchangeOutcome> exchanged;
    asio::co_spawn(
        home.io, client::runExchange(transport, conn, plan),
        [&](std::exception_ptr, client::ExchangeOutcome out) { exchanged.set_value(std::move(out)); });
    auto done = exchanged.get_future();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    client::ExchangeOutcome out = done.get();
    ASSERT_TRUE(out.error.empty()) << out.error;
    ASSERT_TRUE(out.response.body);

    std::promise<void> closed;
    asio::post(reader.io, [&] {
        out.response.body->close();
        closed.set_value();
    });
    ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);

    // The request's body was still going out, so the connection cannot carry another: it is closed,
    // after the chunks already sent and before the last one.
    const timeval bound{5, 0};
    ::setsockopt(far.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string got;
    char buf[4096];
    for (int i = 0; i < 100; ++i) {
        const ssize_t n = ::recv(far.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.rfind(head, 0), 0u) << got;
    EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;
    std::promise<bool> open;
    asio::post(home.io, [&] { open.set_value(conn->isOpen()); });
    EXPECT_FALSE(open.get_future().get());
}

}  // namespace
