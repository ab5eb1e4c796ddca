// One client connection's socket with its input and output buffers, shared by the request reader, the
// body stream and the response writer of that connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <string>
#include <string_view>
#include <system_error>

namespace server {

class ConnIo {
  public:
    explicit ConnIo(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    ~ConnIo();
    ConnIo(const ConnIo&) = delete;
    ConnIo& operator=(const ConnIo&) = delete;

    asio::ip::tcp::socket& socket() { return socket_; }

    // Bytes received but not yet consumed.
    std::string_view buffered() const { return std::string_view(in_).substr(inPos_); }
    void consume(size_t n);
    // Reads at least one more byte into the input buffer; an orderly close is asio::error::eof.
    asio::awaitable<std::error_code> fill();
    // Between requests, with nothing buffered: the socket alone, for the connection to wait on while
    // idle. The buffers' memory goes back to the thread's spares with this object, so an idle
    // connection holds none.
    asio::ip::tcp::socket releaseSocket();

    // Buffered writing with a 4096-byte buffer: small writes gather, and a write that does not fit goes
    // out at once together with what is gathered, in one system call. `suffix` follows `bytes` in that
    // same call (a chunk's closing line break after its data, say) instead of waiting in the buffer.
    asio::awaitable<std::error_code> write(std::string_view bytes, std::string_view suffix = {});
    asio::awaitable<std::error_code> flush();
    // Drops whatever is buffered for output (after a failed write nothing more may go out).
    void discardOutput() { out_.clear(); }
    bool writeFailed() const { return writeFailed_; }
    // Whether written bytes are still gathered here, not yet sent.
    bool outputPending() const { return !out_.empty(); }

    // Shuts down the sending side, waits 500 ms for the client to read what was sent, then closes.
    // Used where the client may still be sending and a plain close would reset the connection before
    // it could read our answer.
    asio::awaitable<void> closeGracefully();

  private:
    // Sends what is gathered followed by `bytes` and `suffix`, and empties the buffer.
    asio::awaitable<std::error_code> writeDirect(std::string_view bytes, std::string_view suffix);

    asio::ip::tcp::socket socket_;
    std::string in_;
    size_t inPos_ = 0;
    std::string out_;
    bool writeFailed_ = false;
};

}  // namespace server
