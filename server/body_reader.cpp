#include "server/body_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "http/version.hpp"
#include "runtime/sleep.hpp"

namespace server {

namespace {

class BodyCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "body"; }
    std::string message(int) const override { return "unexpected EOF"; }
};

}  // namespace

std::error_code make_error_code(BodyError e) {
    static const BodyCategory category;
    return {static_cast<int>(e), category};
}

BodyReader::BodyReader(ConnIo& io, const http::RequestHead& head, const ResponseWriter& writer)
    : io_(io),
      writer_(writer),
      framing_(head.framing),
      remaining_(head.framing == http::BodyFraming::Length ? static_cast<std::uint64_t>(*head.contentLength)
                                                           : 0),
      // 100 Continue is an HTTP/1.1 interim answer: sent to 1.1 and later 1.x clients only, never in
      // answer to another major version's head.
      expectContinue_(head.expectContinue && head.versionMajor == 1 &&
                      http::atLeast11(head.versionMajor, head.versionMinor) &&
                      head.framing != http::BodyFraming::None) {
    if (framing_ == http::BodyFraming::None || (framing_ == http::BodyFraming::Length && remaining_ == 0)) {
        framing_ = http::BodyFraming::None;
        done_ = true;
    }
}

runtime::Task<std::pair<std::error_code, size_t>> BodyReader::read(char* dst, size_t cap) {
    if (done_ || cap == 0) co_return std::pair{std::error_code{}, size_t{0}};
    if (failed_) co_return std::pair{std::error_code(BodyError::UnexpectedEof), size_t{0}};
    if (auto ec = co_await sendContinue()) {
        failed_ = true;
        co_return std::pair{ec, size_t{0}};
    }
    std::pair<std::error_code, size_t> result;
    if (framing_ == http::BodyFraming::Chunked) {
        result = co_await readChunked(dst, cap);
    } else {
        result = co_await readLength(dst, cap);
    }
    // A read cancelled by the handler leaves the body where it was: the server may still drain it.
    if (result.first && result.first != std::errc::operation_canceled) failed_ = true;
    co_return result;
}

runtime::Task<std::error_code> BodyReader::sendContinue() {
    if (!expectContinue_ || continueSent_ || writer_.committed()) co_return std::error_code{};
    continueSent_ = true;
    if (auto ec = co_await io_.write("HTTP/1.1 100 Continue\r\n\r\n")) co_return ec;
    co_return co_await io_.flush();
}

runtime::Task<std::error_code> BodyReader::fillOrFail() {
    if (heldError_) co_return std::exchange(heldError_, {});
    const runtime::IoResult got = co_await io_.fill();
    if (!got.ec && got.bytes == 0) co_return BodyError::UnexpectedEof;
    co_return got.ec;
}

runtime::Task<std::pair<std::error_code, size_t>> BodyReader::readLength(char* dst, size_t cap) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(cap, remaining_));
    if (io_.buffered().empty()) {
        if (auto ec = co_await fillOrFail()) co_return std::pair{ec, size_t{0}};
    }
    const auto avail = io_.buffered();
    const size_t n = std::min(want, avail.size());
    std::memcpy(dst, avail.data(), n);
    io_.consume(n);
    remaining_ -= n;
    if (remaining_ == 0) done_ = true;
    co_return std::pair{std::error_code{}, n};
}

runtime::Task<std::pair<std::error_code, size_t>> BodyReader::readChunked(char* dst, size_t cap) {
    using Action = http::ChunkedStep::Action;
    for (;;) {
        const http::ChunkedStep step = chunked_.next(io_.buffered(), cap);
        io_.consume(step.drop);
        switch (step.action) {
            case Action::Copy:
                std::memcpy(dst, io_.buffered().data(), step.copy);
                io_.consume(step.copy);
                co_return std::pair{std::error_code{}, step.copy};
            case Action::Done:
                done_ = true;
                co_return std::pair{std::error_code{}, size_t{0}};
            case Action::Failed:
                co_return std::pair{std::error_code(chunked_.decoder().error()), size_t{0}};
            case Action::Fill:
                break;
        }
        if (auto ec = co_await fillOrFail()) co_return std::pair{ec, size_t{0}};
    }
}

runtime::Task<bool> BodyReader::waitForData(std::chrono::milliseconds wait) {
    if (done_ || failed_) co_return true;
    // A client that waits for leave to send would make this wait in vain: to it, waiting for the body
    // is reading it. A failure to tell it shows in the read that follows.
    if (auto ec = co_await sendContinue()) {
        failed_ = true;
        co_return true;
    }
    if (!io_.buffered().empty()) co_return true;
    // Whatever arrives goes into the input buffer, where the read that follows finds it; the end of
    // the stream, a failure or a cancel also let that read go ahead, to report them (a failure, which
    // the socket reports once, is held for it). Only the limit running out says no.
    runtime::Socket& socket = io_.socket();
    runtime::Deadline limit(socket.loop(), wait, socket, runtime::Side::Read);
    const runtime::IoResult got = co_await io_.fill();
    limit.cancel();
    if (limit.fired()) co_return false;
    if (got.ec && got.ec != std::errc::operation_canceled) heldError_ = got.ec;
    co_return true;
}

void BodyReader::cancelPendingRead() {
    io_.socket().cancel(runtime::Side::Read);
}

runtime::Task<bool> BodyReader::discard(std::uint64_t limit) {
    // A declared length says at once whether the body fits; nothing of a longer one is read.
    if (framing_ == http::BodyFraming::Length && remaining_ > limit) co_return false;
    // Small enough that the frame fits the loop's frame lists (4 KiB at most) and costs no allocation.
    char buf[2048];
    std::uint64_t left = limit;
    while (!done_) {
        // One byte beyond what is left is asked for: a chunked body's end shows only by reading on,
        // so this tells a body of exactly `limit` bytes from a longer one.
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(sizeof buf, left + 1));
        auto [ec, n] = co_await read(buf, want);
        if (ec || n > left) co_return false;
        left -= n;
    }
    co_return true;
}

}  // namespace server
