// The request body as the transport holds it: the transport's writer may keep it after the request's
// own reader is gone with the request, and then nothing may reach that reader any more.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <memory>
#include <optional>

#include "proxy/client_body.hpp"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A request with a 10-byte body that has not arrived, and the server's reader for it, over a loopback
// connection.
struct PendingRequest {
    explicit PendingRequest(asio::io_context& io)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        client.connect(acceptor.local_endpoint());
        io_ = std::make_unique<server::ConnIo>(acceptor.accept());
        head.method = "POST";
        head.contentLength = 10;
        head.framing = http::BodyFraming::Length;
        writer = std::make_unique<server::ResponseWriter>(*io_, server::ResponseContext{});
        reader = std::make_unique<server::BodyReader>(*io_, head, *writer);
    }
    tcp::acceptor acceptor;
    tcp::socket client{acceptor.get_executor()};
    std::unique_ptr<server::ConnIo> io_;
    http::RequestHead head;
    std::unique_ptr<server::ResponseWriter> writer;
    std::unique_ptr<server::BodyReader> reader;
};

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T r) { result = std::move(r); });
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(result.has_value()) << "did not end";
    return result.value_or(T{});
}

TEST(ClientBody, AfterDetachNothingReachesTheRequestsReader) {
    asio::io_context io(1);
    auto request = std::make_unique<PendingRequest>(io);
    auto body = std::make_shared<ClientBody>(*request->reader, io.get_executor());
    EXPECT_FALSE(body->declaredEmpty());
    asio::co_spawn(io, body->detach(), [](std::exception_ptr) {});
    io.run_for(1s);
    request.reset();  // the request's frame is gone; the transport still holds the body

    EXPECT_FALSE(body->declaredEmpty());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(io, body->waitForData(2s))) << "a wait after detach says the read may go ahead";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the wait after detach waited";
    char buf[16];
    const auto [ec, n] = run(io, body->read(buf, sizeof buf));
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_EQ(n, 0u);
}

// A read in progress when the handler detaches is cancelled, and the body stays readable for the
// server, which drains what is left of it after the handler.
TEST(ClientBody, DetachCancelsAReadWithoutFailingTheBody) {
    asio::io_context io(1);
    PendingRequest request(io);
    auto body = std::make_shared<ClientBody>(*request.reader, io.get_executor());
    char buf[16];
    std::optional<std::error_code> readResult;
    asio::co_spawn(io, body->read(buf, sizeof buf),
                   [&](std::exception_ptr, std::pair<std::error_code, size_t> r) { readResult = r.first; });
    io.run_for(50ms);
    EXPECT_FALSE(readResult.has_value()) << "the read did not wait for the client";
    run(io, [&]() -> asio::awaitable<bool> {
        co_await body->detach();
        co_return true;
    }());
    ASSERT_TRUE(readResult.has_value());
    EXPECT_EQ(*readResult, asio::error::operation_aborted);
    EXPECT_FALSE(request.reader->failed());

    asio::write(request.client, asio::buffer("0123456789", 10));
    EXPECT_TRUE(run(io, request.reader->discard(1024)));
    EXPECT_TRUE(request.reader->atEnd());
}

}  // namespace
