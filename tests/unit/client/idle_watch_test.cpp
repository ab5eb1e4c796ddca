// The pool's watch over idle connections, on a loop of one thread: its time limit, its end when an
// exchange takes the connection, and a wake-up that turns out stale, which must never block the loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <future>
#include <thread>

#include "client/idle_watch.hpp"
#include "client/transport.hpp"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on loopback: the service's side as a pooled connection, and the upstream's side.
struct Pair {
    explicit Pair(asio::io_context& io)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        tcp::socket near(io);
        near.connect(acceptor.local_endpoint());
        far = acceptor.accept();
        conn = std::make_shared<client::UpstreamConn>(std::move(near), "http://127.0.0.1:80");
    }
    tcp::acceptor acceptor;
    tcp::socket far{acceptor.get_executor()};
    client::ConnPtr conn;
};

// Whether the upstream's side sees the connection closed, without waiting.
bool closedByService(tcp::socket& far) {
    char byte;
    return ::recv(far.native_handle(), &byte, 1, MSG_DONTWAIT) == 0;
}

const client::PoolLimits oneSecond{2, 100, std::chrono::seconds(1)};

// Left alone, an idle connection is closed once its time is up, and the watch leaves nothing behind:
// the loop runs out of work.
TEST(IdleWatch, ClosesTheConnectionWhenItsTimeIsUp) {
    asio::io_context io(1);
    Pair pair(io);
    client::Pool pool(oneSecond);
    const auto put = pool.put(pair.conn);
    ASSERT_TRUE(put.pooled);
    const auto start = std::chrono::steady_clock::now();
    client::watchIdle(pool, pair.conn, put.generation, oneSecond.idleTimeout);
    io.run_for(5s);
    EXPECT_TRUE(io.stopped()) << "the watch still holds work";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(pair.conn->isOpen());
    EXPECT_FALSE(pair.conn->idle);
    EXPECT_TRUE(closedByService(pair.far));
    EXPECT_EQ(pair.conn.use_count(), 1);
}

// An exchange that takes the connection ends the watch at once, its timer included; and the end of
// an earlier idle period's watch, arriving after the connection went idle again, leaves the later
// period's limit running.
TEST(IdleWatch, TakingTheConnectionEndsOnlyItsOwnPeriodsWatch) {
    asio::io_context io(1);
    Pair pair(io);
    client::Pool pool({2, 100, std::chrono::seconds(90)});
    std::vector<client::ConnPtr> expired;

    auto put = pool.put(pair.conn);
    client::watchIdle(pool, pair.conn, put.generation, std::chrono::seconds(90));
    io.poll();  // the watch begins on the connection's loop
    ASSERT_EQ(pool.take(pair.conn->key, expired), pair.conn);
    pair.conn->socket().cancel();  // as a round trip does when it takes a connection
    const auto start = std::chrono::steady_clock::now();
    io.run_for(5s);
    EXPECT_TRUE(io.stopped()) << "the 90 s limit still runs for a connection in use";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(pair.conn->isOpen());
    EXPECT_EQ(pair.conn.use_count(), 1);

    // Taken without the cancel, so that the first watch ends only after the second has started.
    io.restart();
    client::Pool shortPool(oneSecond);
    put = shortPool.put(pair.conn);
    client::watchIdle(shortPool, pair.conn, put.generation, oneSecond.idleTimeout);
    io.poll();
    ASSERT_EQ(shortPool.take(pair.conn->key, expired), pair.conn);
    put = shortPool.put(pair.conn);
    client::watchIdle(shortPool, pair.conn, put.generation, oneSecond.idleTimeout);
    io.poll();
    pair.conn->socket().cancel();  // wakes both watches; only the first one's period is over
    io.run_for(5s);
    EXPECT_TRUE(io.stopped());
    EXPECT_FALSE(pair.conn->isOpen()) << "the second idle period never timed out";
    EXPECT_TRUE(closedByService(pair.far));
}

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
