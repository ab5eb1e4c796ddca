#include "client/upstream_conn.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace client {

namespace {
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

asio::awaitable<std::pair<std::error_code, size_t>> UpstreamConn::writeAll(std::string_view bytes) {
    if (tls) {
        auto [ec, n] = co_await asio::async_write(*tls, asio::buffer(bytes.data(), bytes.size()), nothrow);
        co_return std::pair{ec, n};
    }
    auto [ec, n] = co_await asio::async_write(*plain, asio::buffer(bytes.data(), bytes.size()), nothrow);
    co_return std::pair{ec, n};
}

namespace {
std::string endpointText(const asio::ip::tcp::endpoint& ep) {
    const auto addr = ep.address();
    return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
}
}  // namespace

void UpstreamConn::noteEndpoints() {
    std::error_code ignored;
    endpoints = endpointText(socket().local_endpoint(ignored)) + "->" + endpointText(socket().remote_endpoint(ignored));
}

void UpstreamConn::close() {
    std::error_code ignored;
    socket().close(ignored);
}

}  // namespace client
