/*
 * Runs reads, writes and closing over whichever stream a connection has, the TLS one when `tls` is
 * set and the bare socket otherwise, and hands a plain connection from one event loop to another.
 * Failures come back as error codes beside the byte count. The endpoint text and address family
 * are recorded up front, and the hand-over relies on that family to register the duplicated
 * descriptor.
 */
#include "client/upstream_conn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "http/host_port.hpp"

namespace client {

namespace {
// Makes each awaited operation yield a tuple of error and count, where plain use_awaitable would
// throw on failure.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
}

asio::awaitable<std::pair<std::error_code, size_t>> UpstreamConn::readSome(char* dst, size_t cap) {
    if (tls) {
        auto [ec, n] = co_await tls->async_read_some(asio::buffer(dst, cap), nothrow);
        // A TLS peer that closes without close_notify is, for an HTTP body that ends with the
        // connection, just the end.
        if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
        co_return std::pair{ec, n};
    }
    auto [ec, n] = co_await plain->async_read_some(asio::buffer(dst, cap), nothrow);
    co_return std::pair{ec, n};
}

// Completes only once all bytes are out or an error stops it. The view is not copied, so the
// caller's bytes must stay alive until then.
asio::awaitable<std::pair<std::error_code, size_t>> UpstreamConn::writeAll(std::string_view bytes) {
    if (tls) {
        auto [ec, n] = co_await asio::async_write(*tls, asio::buffer(bytes.data(), bytes.size()), nothrow);
        co_return std::pair{ec, n};
    }
    auto [ec, n] = co_await asio::async_write(*plain, asio::buffer(bytes.data(), bytes.size()), nothrow);
    co_return std::pair{ec, n};
}

void UpstreamConn::noteEndpoints(const asio::ip::tcp::endpoint* peer) {
    std::error_code ignored;
    const auto local = socket().local_endpoint(ignored);
    // If the local address can't be read, the endpoint is a default one, which is IPv4, so this
    // stays false.
    v6 = local.address().is_v6();
    endpoints = http::endpointText(local) + "->" +
                http::endpointText(peer ? *peer : socket().remote_endpoint(ignored));
}

ConnPtr moveToLoop(const ConnPtr& conn, const asio::any_io_executor& loop) {
    if (conn->tls || conn->executor() == loop) return conn;
    // Holding `old` keeps the connection alive until its own loop has run this.
    auto release = [old = conn] {
        std::error_code ignored;
        const int fd = old->plain->release(ignored);
        if (fd >= 0) ::close(fd);
    };
    const int fd = ::fcntl(conn->plain->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        asio::post(conn->executor(), release);
        return nullptr;
    }
    asio::ip::tcp::socket moved(loop);
    std::error_code ec;
    // The socket owns `fd` only if this succeeds; on failure it is still ours to close below.
    moved.assign(conn->v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    // Posted whether or not the assignment worked, so the old connection is given up either way.
    asio::post(conn->executor(), release);
    if (ec) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<UpstreamConn>(std::move(moved), *conn);
}

void UpstreamConn::close() {
    std::error_code ignored;
    socket().close(ignored);
}

}  // namespace client
