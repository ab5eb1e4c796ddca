#include "server/conn_io.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>

#include "runtime/spare_buffers.hpp"

namespace server {

namespace {
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t readChunk = 4096;
constexpr size_t outputBufferSize = 4096;
}  // namespace

void ConnIo::consume(size_t n) {
    inPos_ += n;
    if (inPos_ == in_.size()) {
        in_.clear();
        inPos_ = 0;
    }
}

asio::awaitable<std::error_code> ConnIo::fill() {
    // Compact before growing so a long-lived connection never accumulates consumed bytes.
    if (inPos_ > 0) {
        in_.erase(0, inPos_);
        inPos_ = 0;
    }
    if (in_.empty() && in_.capacity() < readChunk) in_ = buffers::takeString();
    const size_t old = in_.size();
    in_.resize(old + readChunk);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data() + old, readChunk), nothrow);
    in_.resize(old + n);
    if (!ec && n == 0) ec = asio::error::eof;
    co_return ec;
}

ConnIo::~ConnIo() {
    buffers::giveString(in_);
    buffers::giveString(out_);
}

asio::ip::tcp::socket ConnIo::releaseSocket() {
    return std::move(socket_);
}

asio::awaitable<std::error_code> ConnIo::writeDirect(std::string_view bytes, std::string_view suffix) {
    if (writeFailed_) co_return asio::error::broken_pipe;
    // What is gathered goes first, in the same system call.
    const std::array<asio::const_buffer, 3> parts{asio::buffer(out_),
                                                  asio::buffer(bytes.data(), bytes.size()),
                                                  asio::buffer(suffix.data(), suffix.size())};
    auto [ec, n] = co_await asio::async_write(socket_, parts, nothrow);
    out_.clear();
    if (ec) writeFailed_ = true;
    co_return ec;
}

asio::awaitable<std::error_code> ConnIo::write(std::string_view bytes, std::string_view suffix) {
    if (writeFailed_) co_return asio::error::broken_pipe;
    if (bytes.size() + suffix.size() > outputBufferSize - out_.size()) {
        co_return co_await writeDirect(bytes, suffix);
    }
    if (out_.capacity() < outputBufferSize) {
        if (out_.empty()) out_ = buffers::takeString();
        out_.reserve(outputBufferSize);
    }
    out_.append(bytes);
    out_.append(suffix);
    co_return std::error_code{};
}

asio::awaitable<std::error_code> ConnIo::flush() {
    if (out_.empty()) co_return std::error_code{};
    co_return co_await writeDirect({}, {});
}

asio::awaitable<void> ConnIo::closeGracefully() {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(socket_.get_executor(), std::chrono::milliseconds(500));
    co_await timer.async_wait(nothrow);
    socket_.close(ignored);
}

}  // namespace server
