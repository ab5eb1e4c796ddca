#include <algorithm>
#include <cstring>

#include "client/exchange.hpp"
#include "client/response.hpp"
#include "client/transport.hpp"

namespace client {

namespace {

// Compressed input is read in larger pieces: a document then usually decodes in one go.
constexpr size_t compressedChunk = 64 * 1024;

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
        size_t want = cap;
        if (plan_.kind == Kind::Length) want = static_cast<size_t>(std::min<std::uint64_t>(want, remaining_));
        const runtime::IoResult got = co_await conn_->readSome({dst, want});
        if (got.bytes > 0) {
            if (plan_.kind == Kind::Length) {
                remaining_ -= got.bytes;
                if (remaining_ == 0) framedDone_ = true;
            }
            co_return std::pair{std::error_code{}, got.bytes};
        }
        if (!got.ec && plan_.kind == Kind::UntilClose) {
            framedDone_ = true;
            reusable_ = false;
            co_return std::pair{std::error_code{}, size_t{0}};
        }
        co_return std::pair{got.ec ? got.ec : unexpectedEof(), size_t{0}};
    }
    size_t n = std::min(cap, conn_->in.size());
    if (plan_.kind == Kind::Length) n = static_cast<size_t>(std::min<std::uint64_t>(n, remaining_));
    std::memcpy(dst, conn_->in.data(), n);
    conn_->in.erase(0, n);
    if (plan_.kind == Kind::Length) {
        remaining_ -= n;
        if (remaining_ == 0) framedDone_ = true;
    }
    co_return std::pair{std::error_code{}, n};
}

runtime::Task<std::pair<std::error_code, size_t>> ResponseBody::read(char* dst, size_t cap) {
    if (!conn_) co_return std::pair{done_ ? std::error_code{} : unexpectedEof(), size_t{0}};
    if (failed_) co_return std::pair{unexpectedEof(), size_t{0}};
    std::pair<std::error_code, size_t> result;
    if (!gzip_) {
        result = co_await readFramed(dst, cap);
    } else {
        for (;;) {
            if (compressedPos_ == compressed_.size() && !framedDone_) {
                compressed_.resize(compressedChunk);
                compressedPos_ = 0;
                auto [ec, n] = co_await readFramed(compressed_.data(), compressed_.size());
                compressed_.resize(n);
                if (ec) {
                    result = {ec, 0};
                    break;
                }
            }
            const std::string_view in = std::string_view(compressed_).substr(compressedPos_);
            const GzipPiece r = gzip_->decode(in, dst, cap);
            compressedPos_ += r.consumed;
            if (r.error) {
                result = {r.error, 0};
                break;
            }
            if (r.produced > 0) {
                result = {std::error_code{}, r.produced};
                break;
            }
            // The body ends with its framing, never with the gzip stream: the rest of the framing
            // (the last chunk, say) is still on its way, and the connection is clean only after it.
            // Bytes after the stream but inside the framing must start another member, or the
            // decoder fails them.
            if (framedDone_ && compressedPos_ == compressed_.size()) {
                result = {gzip_->finish(), 0};
                break;
            }
        }
    }
    if (result.first) {
        failed_ = true;
        close();
    } else if (result.second == 0) {
        co_await finishAtEnd();
    }
    co_return result;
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
    ConnPtr conn = std::move(conn_);
    const WriteState& w = *write_;
    if (whole && w.finished && !w.error && !w.bodyWithheld && conn->isOpen()) {
        transport_.giveBack(std::move(conn));
    } else {
        letGo(std::move(conn), *write_);
    }
}

}  // namespace client
