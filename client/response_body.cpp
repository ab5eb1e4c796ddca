#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "client/exchange.hpp"
#include "client/response.hpp"
#include "client/transport.hpp"

namespace client {

namespace {

enum class BodyError { UnexpectedEof = 1 };

class BodyCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "upstream body"; }
    std::string message(int) const override { return "unexpected EOF"; }
};

std::error_code unexpectedEof() {
    static const BodyCategory category;
    return {static_cast<int>(BodyError::UnexpectedEof), category};
}

}  // namespace

ResponseBody::ResponseBody(Transport& transport, ConnPtr conn, http::ResponseBodyPlan plan, bool reusable,
                           std::shared_ptr<WriteState> write)
    : transport_(transport),
      conn_(std::move(conn)),
      plan_(plan),
      reusable_(reusable),
      write_(std::move(write)) {
    using Kind = http::ResponseBodyKind;
    if (plan_.kind == Kind::Length) remaining_ = static_cast<std::uint64_t>(plan_.length);
    if (plan_.gunzip) gzip_.emplace();
    if (plan_.kind == Kind::None || (plan_.kind == Kind::Length && remaining_ == 0)) framedDone_ = true;
}

ResponseBody::~ResponseBody() {
    close();
}

// More bytes at the end of the connection's buffer; the end of the stream is a failure here, in the
// middle of a body.
runtime::Task<std::error_code> ResponseBody::fill() {
    const runtime::IoResult got = co_await conn_->receiveMore();
    if (got.bytes > 0) co_return std::error_code{};
    co_return got.ec ? got.ec : unexpectedEof();
}

// Of `n` bytes at hand, those that belong to the body: a length-framed one stops at its end.
size_t ResponseBody::withinLength(size_t n) const {
    if (plan_.kind != http::ResponseBodyKind::Length) return n;
    return static_cast<size_t>(std::min<std::uint64_t>(n, remaining_));
}

// `n` body bytes were taken off a body that is not chunked.
void ResponseBody::took(size_t n) {
    if (plan_.kind != http::ResponseBodyKind::Length) return;
    remaining_ -= n;
    if (remaining_ == 0) framedDone_ = true;
}

// Body bytes of a body that is not chunked from the connection's buffer, which holds some.
size_t ResponseBody::takeBuffered(char* dst, size_t cap) {
    const size_t n = withinLength(std::min(cap, conn_->in.size()));
    std::memcpy(dst, conn_->in.data(), n);
    conn_->in.erase(0, n);
    took(n);
    return n;
}

// A read of the socket gave no byte: the end of a body framed by the close, a failure otherwise.
std::error_code ResponseBody::streamEnded(const runtime::IoResult& got) {
    if (got.ec || plan_.kind != http::ResponseBodyKind::UntilClose) return got.ec ? got.ec : unexpectedEof();
    framedDone_ = true;
    reusable_ = false;
    return {};
}

// Body bytes as framed on the wire, before any decompression.
runtime::Task<std::pair<std::error_code, size_t>> ResponseBody::readFramed(char* dst, size_t cap) {
    using Kind = http::ResponseBodyKind;
    if (framedDone_) co_return std::pair{std::error_code{}, size_t{0}};
    if (plan_.kind == Kind::Chunked) {
        using Action = http::ChunkedStep::Action;
        for (;;) {
            const http::ChunkedStep step = chunked_.next(conn_->in, cap);
            conn_->in.erase(0, step.drop);
            switch (step.action) {
                case Action::Copy:
                    std::memcpy(dst, conn_->in.data(), step.copy);
                    conn_->in.erase(0, step.copy);
                    co_return std::pair{std::error_code{}, step.copy};
                case Action::Done:
                    framedDone_ = true;
                    co_return std::pair{std::error_code{}, size_t{0}};
                case Action::Failed:
                    co_return std::pair{std::error_code(chunked_.decoder().error()), size_t{0}};
                case Action::Fill:
                    break;
            }
            if (const std::error_code ec = co_await fill()) co_return std::pair{ec, size_t{0}};
        }
    }
    if (conn_->in.empty()) {
        // Nothing buffered: read straight into the caller's buffer, never past the body's end, which
        // saves a copy and reads as much at once as the caller can take.
        const runtime::IoResult got = co_await conn_->readSome({dst, withinLength(cap)});
        if (got.bytes == 0) co_return std::pair{streamEnded(got), size_t{0}};
        took(got.bytes);
        co_return std::pair{std::error_code{}, got.bytes};
    }
    co_return std::pair{std::error_code{}, takeBuffered(dst, cap)};
}

// The next compressed bytes of the body as framed into input_, from where they lie: at the front of the
// connection's buffer, or read straight from the socket into a block of the body's own. Without
// `mayWait`, only bytes that are there at once: input_ stays empty when the upstream has sent no more
// yet. Empty with the framing ended too.
runtime::Task<std::error_code> ResponseBody::takeFramed(bool mayWait) {
    using Kind = http::ResponseBodyKind;
    conn_->in.erase(0, std::exchange(inputInConn_, 0));
    if (framedDone_) co_return std::error_code{};
    if (plan_.kind == Kind::Chunked) {
        using Action = http::ChunkedStep::Action;
        for (;;) {
            const http::ChunkedStep step = chunked_.next(conn_->in, std::numeric_limits<size_t>::max());
            conn_->in.erase(0, step.drop);
            switch (step.action) {
                case Action::Copy:
                    input_ = std::string_view(conn_->in).substr(0, step.copy);
                    inputInConn_ = step.copy;
                    co_return std::error_code{};
                case Action::Done:
                    framedDone_ = true;
                    co_return std::error_code{};
                case Action::Failed:
                    co_return chunked_.decoder().error();
                case Action::Fill:
                    break;
            }
            if (!mayWait) {
                const runtime::IoResult got = conn_->receiveReady();
                if (got.ec == std::errc::operation_would_block) co_return std::error_code{};
                if (got.bytes == 0) co_return got.ec ? got.ec : unexpectedEof();
            } else if (const std::error_code ec = co_await fill()) {
                co_return ec;
            }
        }
    }
    if (!conn_->in.empty()) {
        inputInConn_ = withinLength(conn_->in.size());
        input_ = std::string_view(conn_->in).substr(0, inputInConn_);
        took(inputInConn_);
        co_return std::error_code{};
    }
    if (!block_) block_ = buffers::takeRelayBlock();
    const std::span<char> into(block_.get(), withinLength(buffers::relayBlockSize));
    const runtime::IoResult got = mayWait ? co_await conn_->readSome(into) : conn_->readReady(into);
    if (!mayWait && got.ec == std::errc::operation_would_block) co_return std::error_code{};
    if (got.bytes == 0) co_return streamEnded(got);
    input_ = std::string_view(block_.get(), got.bytes);
    took(got.bytes);
    co_return std::error_code{};
}

// Decodes into `dst` until it is full or no more compressed bytes are there without waiting: a
// document then goes to the client in one write, not one for each piece the upstream sent it in. It
// waits for the upstream only while it has nothing to give.
runtime::Task<std::pair<std::error_code, size_t>> ResponseBody::readDecoded(char* dst, size_t cap) {
    size_t produced = 0;
    for (;;) {
        // A decoder that filled the buffer last time may hold back output: it is asked before any wait.
        if (input_.empty() && !framedDone_ && !outputFull_) {
            const bool mayWait = produced == 0;
            if (const std::error_code ec = co_await takeFramed(mayWait)) co_return std::pair{ec, produced};
            if (input_.empty() && !framedDone_) co_return std::pair{std::error_code{}, produced};
        }
        const GzipPiece r = gzip_->decode(input_, dst + produced, cap - produced);
        input_.remove_prefix(r.consumed);
        outputFull_ = r.produced == cap - produced;
        produced += r.produced;
        if (r.error) co_return std::pair{r.error, produced};
        if (produced == cap) co_return std::pair{std::error_code{}, produced};
        // The body ends with its framing, never with the gzip stream: the rest of the framing (the last
        // chunk, say) is still on its way, and the connection is clean only after it. Bytes after the
        // stream but inside the framing must start another member, or the decoder fails them.
        if (framedDone_ && input_.empty()) {
            if (produced > 0) co_return std::pair{std::error_code{}, produced};
            co_return std::pair{gzip_->finish(), size_t{0}};
        }
    }
}

runtime::Ready<std::pair<std::error_code, size_t>> ResponseBody::read(char* dst, size_t cap) {
    if (auto now = readAtHand(dst, cap)) return *now;
    return readWaiting(dst, cap);
}

// The plain cases of readWaiting() that never wait: a body framed by its length or by the close, not
// decoded, with bytes in the connection's buffer; and the end of such a body once the request is out.
std::optional<std::pair<std::error_code, size_t>> ResponseBody::readAtHand(char* dst, size_t cap) {
    if (laterFailure_ || !conn_ || failed_ || gzip_ || plan_.kind == http::ResponseBodyKind::Chunked) {
        return std::nullopt;
    }
    if (framedDone_) {
        if (!write_->finished) return std::nullopt;
        done_ = true;
        release(reusable_);
        return std::pair{std::error_code{}, size_t{0}};
    }
    if (conn_->in.empty()) return std::nullopt;
    return std::pair{std::error_code{}, takeBuffered(dst, cap)};
}

runtime::Task<std::pair<std::error_code, size_t>> ResponseBody::readWaiting(char* dst, size_t cap) {
    // A failure met with plain bytes in hand: those went first, and this read reports it.
    if (laterFailure_) co_return std::pair{std::exchange(laterFailure_, {}), size_t{0}};
    if (!conn_) co_return std::pair{done_ ? std::error_code{} : unexpectedEof(), size_t{0}};
    if (failed_) co_return std::pair{unexpectedEof(), size_t{0}};
    std::pair<std::error_code, size_t> result =
        gzip_ ? co_await readDecoded(dst, cap) : co_await readFramed(dst, cap);
    if (result.first) {
        failed_ = true;
        close();
        if (result.second > 0) laterFailure_ = std::exchange(result.first, {});
    } else if (result.second == 0) {
        co_await finishAtEnd();
    }
    co_return result;
}

bool ResponseBody::ended() const {
    if (!conn_ || failed_ || laterFailure_ || !framedDone_) return false;
    // Decoded, the stream must have ended with its last member too, else the end is a failure.
    return !gzip_ || (input_.empty() && !outputFull_ && !gzip_->finish());
}

// The body was read to its end: the connection may carry the next request, once the writing side has
// finished too (it is given a short moment, as it may still be sending the last bytes).
runtime::Task<void> ResponseBody::finishAtEnd() {
    done_ = true;
    if (!conn_) co_return;
    if (!write_->finished) co_await write_->done.waitFor(transport_.settings().writeFinishWait);
    release(reusable_);
}

runtime::Socket* ResponseBody::passage(std::uint64_t& left) {
    if (!conn_ || done_ || failed_ || framedDone_ || gzip_ || conn_->tls || !conn_->in.empty() ||
        plan_.kind != http::ResponseBodyKind::Length) {
        return nullptr;
    }
    left = remaining_;
    return &conn_->socket();
}

void ResponseBody::passed(std::uint64_t n) {
    remaining_ -= std::min(n, remaining_);
    if (remaining_ == 0) framedDone_ = true;
}

void ResponseBody::close() {
    if (!conn_) return;
    // Ended without anyone reading the end marker (a body with nothing in it): still reusable.
    // Otherwise what is left unread would be taken for the next answer.
    release(framedDone_ && !failed_ && reusable_);
}

void ResponseBody::release(bool whole) {
    // Compressed bytes the framing counted but nobody decoded are this body's, not the next answer's.
    conn_->in.erase(0, std::exchange(inputInConn_, 0));
    input_ = {};
    ConnPtr conn = std::move(conn_);
    const WriteState& w = *write_;
    if (whole && w.finished && !w.error && !w.bodyWithheld && conn->isOpen()) {
        transport_.giveBack(std::move(conn));
    } else {
        letGo(std::move(conn), *write_);
    }
}

}  // namespace client
