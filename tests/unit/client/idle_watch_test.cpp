// The pool's watch over idle connections, on a loop of one thread: a wake-up that turns out stale
// must never block the loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <future>
#include <thread>

#include "client/transport.hpp"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// The exchange that had the connection reads the last bytes of its answer while the pool's watch,
// registered when the connection went back, is woken for those same bytes. The watch must find the
// socket empty and go on watching; a blocking read there would take the loop's one thread.
TEST(IdleWatch, StaleWakeUpLeavesTheLoopRunning) {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket near(io);
    near.connect(acceptor.local_endpoint());
    tcp::socket far = acceptor.accept();

    client::Transport transport;
    auto conn = std::make_shared<client::UpstreamConn>(std::move(near), "http://127.0.0.1:80");
    transport.giveBack(conn);  // pooled, and watched from now on

    char byte = 0;
    size_t taken = 0;
    conn->socket().async_read_some(asio::buffer(&byte, 1), [&](std::error_code, size_t n) { taken = n; });
    auto guard = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });

    ASSERT_EQ(::send(far.native_handle(), "x", 1, 0), 1);
    std::this_thread::sleep_for(100ms);  // both the read and the watch are woken by the byte
    std::promise<bool> ran;
    asio::post(io, [&] { ran.set_value(taken == 1 && (conn->idle || !conn->isOpen())); });
    auto answer = ran.get_future();
    const bool loopAlive = answer.wait_for(1s) == std::future_status::ready;
    EXPECT_TRUE(loopAlive) << "the loop's thread is stuck";
    if (loopAlive) {
        EXPECT_TRUE(answer.get()) << "the connection is neither pooled nor closed";
    }

    far.close();  // ends the watch (and frees a stuck thread, should there be one)
    guard.reset();
    asio::post(io, [&] { conn->close(); });
    loop.join();
}

}  // namespace
