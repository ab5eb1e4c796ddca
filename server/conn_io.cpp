/*
 * Carries one connection's bytes between its socket and two string buffers. Input is served from
 * the block it arrived in until fill() is asked for more, which moves the unread rest into in_ and
 * receives behind it. Output gathers in out_ until a write would pass 4096 bytes or flush() is
 * called; then gathered and new bytes go out together, in a task that waits if the socket has no
 * room. A failed send sets writeFailed_, and later writes are answered with broken_pipe.
 */
#include "server/conn_io.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "runtime/sleep.hpp"
#include "runtime/spare_buffers.hpp"

namespace server {

namespace {
constexpr size_t readChunk = 4096;
constexpr size_t outputBufferSize = 4096;
constexpr std::chrono::milliseconds lingerAfterShutdown{500};

iovec part(std::string_view bytes) {
    return iovec{const_cast<char*>(bytes.data()), bytes.size()};
}
}  // namespace

ConnIo::ConnIo(runtime::Socket& socket, runtime::ReceiveBuffer first)
    : socket_(socket), first_(std::move(first)) {}

ConnIo::~ConnIo() {
    buffers::giveString(in_);
    buffers::giveString(out_);
}

// `n` must not exceed buffered().size(): a position is reset only when it lands exactly on the
// end.
void ConnIo::consume(size_t n) {
    if (!first_.empty()) {
        firstPos_ += n;
        if (firstPos_ == first_.size()) {
            first_.release();
            firstPos_ = 0;
        }
        return;
    }
    inPos_ += n;
    if (inPos_ == in_.size()) {
        in_.clear();
        inPos_ = 0;
    }
}

runtime::Task<runtime::IoResult> ConnIo::fill() {
    // Replacing in_ loses nothing: the constructor alone fills first_, so in_ has received no
    // bytes yet.
    if (!first_.empty()) {
        in_ = buffers::takeString();
        in_.append(first_.view().substr(firstPos_));
        first_.release();
        firstPos_ = 0;
    }
    // Compact before growing so a long-lived connection never accumulates consumed bytes.
    if (inPos_ > 0) {
        in_.erase(0, inPos_);
        inPos_ = 0;
    }
    if (in_.empty() && in_.capacity() < readChunk) in_ = buffers::takeString();
    const size_t old = in_.size();
    // With 100 unread bytes in_ is 4196 long during the receive, and is cut to 150 if 50 arrive.
    // Views from an earlier buffered() do not survive this.
    in_.resize(old + readChunk);
    const runtime::IoResult got = co_await socket_.receive(std::span<char>(in_.data() + old, readChunk));
    in_.resize(old + got.bytes);
    co_return got;
}

runtime::Ready<std::error_code> ConnIo::writeDirect(std::string_view bytes, std::string_view suffix) {
    if (writeFailed_) return std::make_error_code(std::errc::broken_pipe);
    // What is gathered goes first, in the same system call.
    const std::array<iovec, 3> parts{part(out_), part(bytes), part(suffix)};
    const runtime::IoResult now = socket_.sendReady(parts);
    if (now.ec != std::errc::operation_would_block) return sent(now.ec);
    return writeRest(bytes, suffix, now.bytes);
}

runtime::Task<std::error_code> ConnIo::writeRest(std::string_view bytes, std::string_view suffix,
                                                 size_t done) {
    std::array<std::string_view, 3> rest{out_, bytes, suffix};
    // With 100 bytes gathered, 1000 in `bytes` and 600 done, the first piece is skipped whole, the
    // second loses 500, and the suffix stays complete.
    for (std::string_view& piece : rest) {
        const size_t skip = std::min(done, piece.size());
        piece.remove_prefix(skip);
        done -= skip;
    }
    const std::array<iovec, 3> parts{part(rest[0]), part(rest[1]), part(rest[2])};
    const runtime::IoResult result = co_await socket_.send(parts);
    co_return sent(result.ec);
}

// The buffer is emptied after a failure too, since part of it may already be with the client and
// must not go out twice.
std::error_code ConnIo::sent(std::error_code ec) {
    out_.clear();
    if (ec) writeFailed_ = true;
    return ec;
}

runtime::Ready<std::error_code> ConnIo::write(std::string_view bytes, std::string_view suffix) {
    if (writeFailed_) return std::make_error_code(std::errc::broken_pipe);
    // What was put together in place may already fill the buffer beyond its size.
    if (out_.size() + bytes.size() + suffix.size() > outputBufferSize) return writeDirect(bytes, suffix);
    // Reached up to a total of exactly 4096: with 4000 gathered, 96 more stay here, while 97 go
    // out at once.
    gathering().append(bytes).append(suffix);
    return std::error_code{};
}

std::string& ConnIo::gathering() {
    if (out_.capacity() < outputBufferSize) {
        // Swapped only while empty, or gathered bytes would be lost.
        if (out_.empty()) out_ = buffers::takeString();
        out_.reserve(outputBufferSize);
    }
    return out_;
}

runtime::Ready<std::error_code> ConnIo::flush() {
    if (out_.empty()) return std::error_code{};
    return writeDirect({}, {});
}

runtime::Task<void> ConnIo::closeGracefully() {
    ::shutdown(socket_.fd(), SHUT_WR);
    runtime::Loop& loop = socket_.loop();
    const auto until = runtime::Loop::Clock::now() + lingerAfterShutdown;
    {
        runtime::Deadline limit(loop, lingerAfterShutdown, socket_, runtime::Side::Read);
        while (!limit.fired()) {
            const runtime::Received dropped = co_await socket_.receive();
            if (dropped.ec || dropped.buffer.empty()) break;
        }
    }
    // A client that closed (or failed) early still gets the whole pause, as one that keeps sending.
    const auto left = until - runtime::Loop::Clock::now();
    // If the client closes after 100 ms, about 400 ms are slept here.
    if (left > runtime::Loop::Clock::duration::zero()) co_await runtime::sleepFor(loop, left);
    socket_.close();
}

}  // namespace server
