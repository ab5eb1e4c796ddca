// The request body as the transport holds it: the transport's writer may keep it after the request's
// own reader is gone with the request, and then nothing may reach that reader any more.
#include "proxy/client_body.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <optional>

#include "asio_bridge/await.hpp"
#include "loop_harness.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

namespace {

using namespace std::chrono_literals;
using asio_bridge::Host;

// A request with a 10-byte body that has not arrived, and the server's reader for it, over the
// server's end of a loopback connection.
struct PendingRequest {
    explicit PendingRequest(runtime::Socket& socket) : io(socket, runtime::ReceiveBuffer{}) {
        head.method = "POST";
        head.contentLength = 10;
        head.framing = http::BodyFraming::Length;
        writer = std::make_unique<server::ResponseWriter>(io, server::ResponseContext{});
        reader = std::make_unique<server::BodyReader>(io, head, *writer);
    }
    server::ConnIo io;
    http::RequestHead head;
    std::unique_ptr<server::ResponseWriter> writer;
    std::unique_ptr<server::BodyReader> reader;
};

// Runs `scenario` as a runtime task on a Host driven from this thread, as the service's threads are;
// false when it did not end in time.
template <class Scenario>
bool runHosted(Scenario scenario) {
    std::error_code ec;
    auto host = Host::create(ec);
    EXPECT_TRUE(host) << ec.message();
    if (!host) return false;
    bool ended = false;
    runtime::spawn(host->loop(), [](Host& h, Scenario s, bool& done) -> runtime::Task<void> {
        co_await s(h);
        done = true;
        h.stop();
    }(*host, std::move(scenario), ended));
    asio::steady_timer limit(host->io(), 10s);
    limit.async_wait([&host](const std::error_code& e) {
        if (!e) host->stop();
    });
    host->run();
    return ended;
}

TEST(ClientBody, AfterDetachNothingReachesTheRequestsReader) {
    EXPECT_TRUE(runHosted([](Host& host) -> runtime::Task<void> {
        runtime_test::Connection pair = co_await runtime_test::connectPair(host.loop());
        auto request = std::make_unique<PendingRequest>(pair.server);
        auto body = std::make_shared<ClientBody>(*request->reader, host.io().get_executor());
        EXPECT_FALSE(body->declaredEmpty());
        co_await body->detach();
        request.reset();  // the request's frame is gone; the transport still holds the body

        EXPECT_FALSE(body->declaredEmpty());
        const auto start = std::chrono::steady_clock::now();
        const bool ready = co_await asio_bridge::awaitAsio(body->waitForData(2s));
        EXPECT_TRUE(ready) << "a wait after detach says the read may go ahead";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the wait after detach waited";
        char buf[16];
        const auto [ec, n] = co_await asio_bridge::awaitAsio(body->read(buf, sizeof buf));
        EXPECT_EQ(ec, std::errc::operation_canceled);
        EXPECT_EQ(n, 0u);
    }));
}

// A read in progress when the handler detaches is cancelled, and the body stays readable for the
// server, which drains what is left of it after the handler.
TEST(ClientBody, DetachCancelsAReadWithoutFailingTheBody) {
    EXPECT_TRUE(runHosted([](Host& host) -> runtime::Task<void> {
        runtime_test::Connection pair = co_await runtime_test::connectPair(host.loop());
        PendingRequest request(pair.server);
        auto body = std::make_shared<ClientBody>(*request.reader, host.io().get_executor());
        char buf[16];
        std::optional<std::error_code> readResult;
        // As the transport reads: from an Asio coroutine of its own.
        asio::co_spawn(
            host.io(), body->read(buf, sizeof buf),
            [&](std::exception_ptr, std::pair<std::error_code, size_t> r) { readResult = r.first; });
        co_await runtime::sleepFor(host.loop(), 50ms);
        EXPECT_FALSE(readResult.has_value()) << "the read did not wait for the client";
        co_await body->detach();
        // The read's end reaches the transport through Asio's queue.
        for (int i = 0; i < 200 && !readResult; ++i) co_await runtime::sleepFor(host.loop(), 5ms);
        EXPECT_TRUE(readResult.has_value());
        EXPECT_EQ(readResult.value_or(std::error_code{}), std::errc::operation_canceled);
        EXPECT_FALSE(request.reader->failed());

        EXPECT_EQ(::send(pair.client.fd(), "0123456789", 10, MSG_NOSIGNAL), 10);
        const bool drained = co_await request.reader->discard(1024);
        EXPECT_TRUE(drained);
        EXPECT_TRUE(request.reader->atEnd());
    }));
}

}  // namespace
