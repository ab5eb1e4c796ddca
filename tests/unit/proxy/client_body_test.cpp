// The request body as the transport holds it: the transport's writer may keep it after the request's
// own reader is gone with the request, and then nothing may reach that reader any more.
#include "proxy/client_body.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

#include "loop_harness.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Loop;
using runtime::Task;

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

// As the transport reads: from a task of its own, which may still be in the read when the handler
// detaches the body.
Task<void> readInto(std::shared_ptr<ClientBody> body, char* buf, size_t cap,
                    std::optional<std::error_code>& result) {
    auto [ec, n] = co_await body->read(buf, cap);
    result = ec;
}

Task<void> waitInto(std::shared_ptr<ClientBody> body, std::chrono::milliseconds wait,
                    std::optional<bool>& result) {
    result = co_await body->waitForData(wait);
}

TEST(ClientBody, AfterDetachNothingReachesTheRequestsReader) {
    auto loop = runtime_test::makeLoop();
    EXPECT_TRUE(runtime_test::runUntilDone(*loop, [](Loop& l) -> Task<void> {
        runtime_test::Connection pair = co_await runtime_test::connectPair(l);
        auto request = std::make_unique<PendingRequest>(pair.server);
        auto body = std::make_shared<ClientBody>(*request->reader);
        EXPECT_FALSE(body->declaredEmpty());
        co_await body->detach();
        request.reset();  // the request's frame is gone; the transport still holds the body

        EXPECT_FALSE(body->declaredEmpty());
        const auto start = std::chrono::steady_clock::now();
        const bool ready = co_await body->waitForData(2s);
        EXPECT_TRUE(ready) << "a wait after detach says the read may go ahead";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the wait after detach waited";
        char buf[16];
        const auto [ec, n] = co_await body->read(buf, sizeof buf);
        EXPECT_EQ(ec, std::errc::operation_canceled);
        EXPECT_EQ(n, 0u);
    }(*loop)));
}

// A read in progress when the handler detaches is cancelled, and the body stays readable for the
// server, which drains what is left of it after the handler.
TEST(ClientBody, DetachCancelsAReadWithoutFailingTheBody) {
    auto loop = runtime_test::makeLoop();
    EXPECT_TRUE(runtime_test::runUntilDone(*loop, [](Loop& l) -> Task<void> {
        runtime_test::Connection pair = co_await runtime_test::connectPair(l);
        PendingRequest request(pair.server);
        auto body = std::make_shared<ClientBody>(*request.reader);
        char buf[16];
        std::optional<std::error_code> readResult;
        runtime::spawn(l, readInto(body, buf, sizeof buf, readResult));
        co_await runtime::sleepFor(l, 50ms);
        EXPECT_FALSE(readResult.has_value()) << "the read did not wait for the client";
        co_await body->detach();
        // Detach waits for the read to end, so the request (and its reader) may go right after it.
        EXPECT_TRUE(readResult.has_value()) << "detach returned with the read still in progress";
        EXPECT_EQ(readResult.value_or(std::error_code{}), std::errc::operation_canceled);
        EXPECT_FALSE(request.reader->failed());

        EXPECT_EQ(::send(pair.client.fd(), "0123456789", 10, MSG_NOSIGNAL), 10);
        const bool drained = co_await request.reader->discard(1024);
        EXPECT_TRUE(drained);
        EXPECT_TRUE(request.reader->atEnd());
    }(*loop)));
}

// The same for a wait for the body's first bytes (a sender that waits for them before it sends the
// head): detach ends it long before its limit, and the read that follows fails.
TEST(ClientBody, DetachEndsAWaitForDataWithoutWaitingOutItsLimit) {
    auto loop = runtime_test::makeLoop();
    EXPECT_TRUE(runtime_test::runUntilDone(*loop, [](Loop& l) -> Task<void> {
        runtime_test::Connection pair = co_await runtime_test::connectPair(l);
        auto request = std::make_unique<PendingRequest>(pair.server);
        auto body = std::make_shared<ClientBody>(*request->reader);
        std::optional<bool> waitResult;
        runtime::spawn(l, waitInto(body, 10s, waitResult));
        co_await runtime::sleepFor(l, 50ms);
        EXPECT_FALSE(waitResult.has_value()) << "the wait did not wait for the client";
        const auto start = std::chrono::steady_clock::now();
        co_await body->detach();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_TRUE(waitResult.has_value()) << "detach returned with the wait still in progress";
        EXPECT_FALSE(request->reader->failed());
        request.reset();

        char buf[16];
        const auto [ec, n] = co_await body->read(buf, sizeof buf);
        EXPECT_EQ(ec, std::errc::operation_canceled);
        EXPECT_EQ(n, 0u);
    }(*loop)));
}

}  // namespace
