// One client connection's socket with its input and output buffers, shared by the request reader, the
// body stream and the response writer of that connection, while it carries requests. Between requests
// the connection keeps only its socket, and this object with its buffers is gone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/ready.hpp"
#include "runtime/receive_buffer.hpp"
#include "runtime/socket.hpp"
#include "runtime/task.hpp"

namespace server {

class ConnIo {
  public:
    // `first` holds the bytes that woke the idle connection; they are read where they are, and only
    // a read for more moves what is left of them into a buffer of this object's.
    ConnIo(runtime::Socket& socket, runtime::ReceiveBuffer first);
    ~ConnIo();
    ConnIo(const ConnIo&) = delete;
    ConnIo& operator=(const ConnIo&) = delete;

    runtime::Socket& socket() { return socket_; }

    // Bytes received but not yet consumed.
    std::string_view buffered() const {
        return first_.empty() ? std::string_view(in_).substr(inPos_) : first_.view().substr(firstPos_);
    }
    void consume(size_t n);
    // Reads at least one more byte into the input buffer; 0 bytes without an error at the end of the
    // client's stream.
    runtime::Task<runtime::IoResult> fill();

    // Buffered writing with a 4096-byte buffer: small writes gather, and a write that does not fit goes
    // out at once together with what is gathered, in one system call. `suffix` follows `bytes` in that
    // same call (a chunk's closing line break after its data, say) instead of waiting in the buffer.
    // A write that gathers is answered at once, without a task.
    runtime::Ready<std::error_code> write(std::string_view bytes, std::string_view suffix = {});
    runtime::Ready<std::error_code> flush();
    // The output buffer itself, for a writer that puts bytes together in place (a head): what it
    // appends goes out, after what was gathered before, with the next write or flush.
    std::string& gathering();
    // Drops whatever is buffered for output (after a failed write nothing more may go out).
    void discardOutput() { out_.clear(); }
    bool writeFailed() const { return writeFailed_; }
    // Whether written bytes are still gathered here, not yet sent.
    bool outputPending() const { return !out_.empty(); }

    // Shuts down the sending side, reads and drops what the client still sends for 500 ms so that it
    // can read what was sent, then closes. Used where the client may still be sending and a plain
    // close would reset the connection before it could read our answer.
    runtime::Task<void> closeGracefully();

  private:
    // Sends what is gathered followed by `bytes` and `suffix`, and empties the buffer: at once when
    // the socket takes it all, which it nearly always does, otherwise in a task that waits for room.
    runtime::Ready<std::error_code> writeDirect(std::string_view bytes, std::string_view suffix);
    // The rest of such a send, from `done` bytes on.
    runtime::Task<std::error_code> writeRest(std::string_view bytes, std::string_view suffix, size_t done);
    std::error_code sent(std::error_code ec);

    runtime::Socket& socket_;
    // Input: the first bytes in the block they came in, while any of them is unread; then in_.
    runtime::ReceiveBuffer first_;
    size_t firstPos_ = 0;
    std::string in_;
    size_t inPos_ = 0;
    std::string out_;
    bool writeFailed_ = false;
};

}  // namespace server
