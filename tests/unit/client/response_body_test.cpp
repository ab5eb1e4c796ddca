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
    explicit SlowBody(int pieces) : pieces_(pieces) {}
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
    int pieces_;
};

// One loop per thread, as the service runs them.
struct Loop {
    Loop() : thread([this] { io.run(); }) {}
    ~Loop() { stop(); }
    // Whatever is still pending (an idle connection's watch, say) is left undone.
    void stop() {
        io.stop();
        if (thread.joinable()) thread.join();
    }
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
};

// An exchange on a connection of the home loop whose answer (an empty body) comes at once, while its
// request body of `pieces` trickles out; the answer's body is then closed from the reader's loop.
class ResponseBodyEnd : public ::testing::Test {
  protected:
    ResponseBodyEnd() : acceptor_(home_.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        tcp::socket near(home_.io);
        near.connect(acceptor_.local_endpoint());
        far_ = acceptor_.accept();
        const timeval bound{5, 0};
        ::setsockopt(far_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        conn_ = std::make_shared<client::UpstreamConn>(std::move(near), "http://127.0.0.1:80");
    }
    ~ResponseBodyEnd() override {
        home_.stop();
        reader_.stop();
    }

    client::ExchangeOutcome exchange(int pieces) {
        plan_.head = head;
        plan_.method = "POST";
        plan_.body = std::make_shared<SlowBody>(pieces);
        plan_.bodyMode = client::BodyMode::Chunked;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(::send(far_.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(answer.size()));
        std::promise<client::ExchangeOutcome> exchanged;
        asio::co_spawn(
            home_.io, client::runExchange(transport_, conn_, plan_),
            [&](std::exception_ptr, client::ExchangeOutcome out) { exchanged.set_value(std::move(out)); });
        auto done = exchanged.get_future();
        EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
        return done.get();
    }

    void closeFromReader(client::ResponseBody& body) {
        std::promise<void> closed;
        asio::post(reader_.io, [&] {
            body.close();
            closed.set_value();
        });
        EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
    }

    // What the upstream received until `end` arrived, it closed, or a few seconds passed.
    std::string received(std::string_view end) {
        char buf[4096];
        for (int i = 0; i < 100 && got_.find(end) == std::string::npos; ++i) {
            const ssize_t n = ::recv(far_.native_handle(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got_.append(buf, static_cast<size_t>(n));
        }
        return got_;
    }

    // Something about the connection, read on its own loop.
    template <typename F>
    auto onHome(F f) {
        std::promise<decltype(f())> result;
        asio::post(home_.io, [&] { result.set_value(f()); });
        return result.get_future().get();
    }

    static constexpr std::string_view head =
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    Loop home_, reader_;
    tcp::acceptor acceptor_;
    tcp::socket far_{home_.io};
    client::ConnPtr conn_;
    // Goes before the loops' contexts, whose timers its idle connections hold, and after their threads.
    client::Transport transport_;
    client::ExchangePlan plan_;
    std::string got_;
};

// The request's body was still going out, so the connection cannot carry another: it is closed, after
// the chunks already sent and before the last one.
TEST_F(ResponseBodyEnd, WhileTheRequestIsStillGoingOutClosesTheConnection) {
    client::ExchangeOutcome out = exchange(4);
    ASSERT_TRUE(out.error.empty()) << out.error;
    closeFromReader(*out.response.body);
    const std::string got = received("\r\n0\r\n\r\n");
    EXPECT_EQ(got.rfind(head, 0), 0u) << got;
    EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << got;
    EXPECT_FALSE(onHome([&] { return conn_->isOpen(); }));
}

// The request went out whole before the close: the connection is good for another exchange and goes
// back to the pool. The writer's state it is judged by was last written on the connection's loop.
TEST_F(ResponseBodyEnd, AfterTheRequestWentOutWholeGivesTheConnectionBack) {
    client::ExchangeOutcome out = exchange(1);
    ASSERT_TRUE(out.error.empty()) << out.error;
    const std::string got = received("\r\n0\r\n\r\n");
    ASSERT_NE(got.find("\r\n0\r\n\r\n"), std::string::npos) << got;
    std::this_thread::sleep_for(100ms);  // the writer notes that it has finished
    closeFromReader(*out.response.body);
    EXPECT_TRUE(onHome([&] { return conn_->isOpen() && conn_->idle; }));
}

}  // namespace
