/*
 * Turns a handler's status, headers and body writes into an HTTP/1 response on the connection's
 * ConnIo. Early body bytes are held in pending_, so that the head can be planned with a look at
 * them; when kSniffLength is reached, or at finish(), commit() builds the head and thereby fixes
 * framing_. Later writes follow that framing: gathered into chunks, counted against the declared
 * length, or passed on until the connection closes. finish() comes last: it commits what is still
 * held, ends a chunked body, flushes, and sets closeAfter_ where the connection cannot carry
 * another request.
 */
#include "server/response_writer.hpp"

#include <ctime>

#include "http/chunked.hpp"
#include "http/header_lines.hpp"
#include "http/http_date.hpp"
#include "http/response_head_plan.hpp"
#include "http/sniff.hpp"
#include "http/status_body.hpp"
#include "http/status_text.hpp"
#include "runtime/spare_buffers.hpp"

namespace server {

namespace {

constexpr size_t chunkBufferSize = 2048;  // bytes gathered into one chunk

class WriterCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "response"; }
    std::string message(int e) const override {
        switch (static_cast<WriterError>(e)) {
            case WriterError::BodyNotAllowed:
                return "request method or response status code does not allow body";
            case WriterError::ContentLengthExceeded:
                return "wrote more than the declared Content-Length";
            case WriterError::InvalidStatus:
                return "invalid status code";
            case WriterError::Aborted:
                return "response aborted";
        }
        // For a value outside the enumeration, which an error_code can carry as a plain int.
        return "response error";
    }
};

}  // namespace

std::error_code make_error_code(WriterError e) {
    // Error codes refer to their category by address and compare it that way, so there must be one
    // instance that outlives them.
    static const WriterCategory category;
    return {static_cast<int>(e), category};
}

ResponseWriter::~ResponseWriter() {
    buffers::giveString(pending_);
    buffers::giveString(chunkBuf_);
}

void ResponseWriter::writeHeader(int code) {
    // The first status wins: 404 followed by 200 stays 404. Nothing is sent yet, and 0 stands for
    // "not set".
    if (status_ == 0) status_ = code;
}

bool ResponseWriter::bodyAllowed() const {
    // An unset status is judged as 200, which is what the first accepted write will make it.
    return http::statusAllowsBody(status_ == 0 ? 200 : status_);
}

bool ResponseWriter::hold(std::string_view data) {
    // The path without a task: whatever needs an error or a send is refused here before anything
    // is counted, and writeOut() then tests again and reports it. So written_ grows once per
    // write.
    if (aborted_ || committed_ || invalidStatus() || !bodyAllowed()) return false;
    // Reaching the limit exactly is refused too, because writeOut() must then commit the head.
    if (pending_.size() + data.size() >= http::kSniffLength) return false;
    if (status_ == 0) status_ = 200;
    written_ += data.size();
    keep(data);
    return true;
}

void ResponseWriter::keep(std::string_view data) {
    // A spare string is taken only while nothing is held, as the swap would drop held bytes.
    if (pending_.empty() && pending_.capacity() < http::kSniffLength) pending_ = buffers::takeString();
    pending_.append(data);
}

// Held data is copied, but writeOut() works on the caller's view, so those bytes must stay in
// place until the returned operation is done.
runtime::Ready<std::error_code> ResponseWriter::write(std::string_view data, bool last) {
    if (hold(data)) return std::error_code{};
    return writeOut(data, last);
}

runtime::Task<std::error_code> ResponseWriter::writeOut(std::string_view data, bool last) {
    if (aborted_) co_return WriterError::Aborted;
    if (status_ == 0) status_ = 200;
    if (invalidStatus()) co_return WriterError::InvalidStatus;
    if (!bodyAllowed()) co_return WriterError::BodyNotAllowed;
    written_ += data.size();
    if (!committed_) {
        if (ctx_.head && pending_.size() >= http::kSniffLength) co_return std::error_code{};
        // A first write that holds enough to decide the head by itself goes out from where it lies.
        if (pending_.empty() && data.size() >= http::kSniffLength)
            co_return co_await commit(false, data, last);
        keep(data);
        if (pending_.size() < http::kSniffLength) co_return std::error_code{};
        co_return co_await commit(false, pending_, last);
    }
    if (ctx_.head) co_return std::error_code{};
    switch (framing_) {
        case Framing::Chunked:
            // Without `last` the bytes may stay in the chunk buffer or the output buffer; the end
            // of the body is flushed at once.
            if (auto ec = co_await writeChunked(data, last)) co_return ec;
            co_return last ? co_await io_.flush() : std::error_code{};
        case Framing::Length: {
            // sent_ never passes *declared_ here, so the subtraction cannot wrap. With 10 declared
            // and 8 sent, a write of 5 sends 2 bytes and then reports ContentLengthExceeded.
            const std::uint64_t room = *declared_ - sent_;
            const bool tooMuch = data.size() > room;
            if (tooMuch) data = data.substr(0, static_cast<size_t>(room));
            sent_ += data.size();
            if (!data.empty()) {
                if (auto ec = co_await io_.write(data)) co_return ec;
                if (auto ec = co_await io_.flush()) co_return ec;
            }
            co_return tooMuch ? std::error_code(WriterError::ContentLengthExceeded) : std::error_code{};
        }
        case Framing::UntilClose:
            if (auto ec = co_await io_.write(data)) co_return ec;
            co_return co_await io_.flush();
        case Framing::None:
            break;
    }
    co_return std::error_code{};
}

// Gives out the socket itself for body bytes that bypass the buffers. The head must be out and no
// output pending, or those bytes would overtake it; a chunked body is refused because raw bytes
// would lack their chunk framing. `room` is set only when a socket is returned.
runtime::Socket* ResponseWriter::passage(std::uint64_t& room) {
    if (!committed_ || aborted_ || ctx_.head || framing_ != Framing::Length || io_.writeFailed() ||
        io_.outputPending()) {
        return nullptr;
    }
    room = *declared_ - sent_;
    return &io_.socket();
}

std::optional<std::uint64_t> ResponseWriter::relayedLength() const {
    return http::relayedContentLength(status_ == 0 ? 200 : status_, header_);
}

// Appends to `head`, which may already hold gathered output. `final` tells the plan that written_
// is the whole body count and not just the count so far.
void ResponseWriter::buildHead(bool final, std::string_view held, std::string& head) {
    if (status_ == 0) status_ = 200;
    http::ResponseHeadPlan plan = http::planResponseHead({.status = status_,
                                                          .headers = header_,
                                                          .headRequest = ctx_.head,
                                                          .http11 = ctx_.http11,
                                                          .clientWantsClose = ctx_.clientWantsClose,
                                                          .wants10KeepAlive = ctx_.wants10KeepAlive,
                                                          .closing = closeAfter_,
                                                          .final = final,
                                                          .bodyBytes = written_,
                                                          .held = held});
    // commit() reads framing_ and declared_ right after this, so the plan must be stored before
    // any body byte is written.
    framing_ = plan.framing;
    declared_ = plan.bodyLength();
    closeAfter_ = plan.closeAfter;
    // Only the names are kept; chunkedEnd() looks up the values when the body ends, so they may be
    // set after the head has gone out.
    trailers_ = std::move(plan.trailers);

    http::appendStatusLine(head, 1, ctx_.http11 ? 1 : 0, status_);
    http::appendHeaderLines(head, header_, plan.excluded);
    if (plan.addDate) {
        head += "Date: ";
        head += http::httpDate(std::time(nullptr));
        head += "\r\n";
    }
    if (plan.addedLength) {
        head += "Content-Length: ";
        head += std::to_string(*plan.addedLength);
        head += "\r\n";
    }
    if (!plan.contentType.empty()) {
        head += "Content-Type: ";
        head += plan.contentType;
        head += "\r\n";
    }
    if (!plan.connection.empty()) {
        head += "Connection: ";
        head += plan.connection;
        head += "\r\n";
    }
    if (framing_ == Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
}

runtime::Task<std::error_code> ResponseWriter::commit(bool final, std::string_view body, bool last) {
    // Set before the first send, so that a failure cannot lead to a second head.
    committed_ = true;
    // Put together where it goes out from; the body follows it from where it lies, which nothing
    // changes until it is out.
    buildHead(final, body, io_.gathering());
    if (!ctx_.head && !body.empty()) {
        switch (framing_) {
            case Framing::Chunked:
                // The first piece goes out at once with the head; later ones gather in the chunk buffer.
                if (auto ec = co_await emitChunk(body, last)) co_return ec;
                break;
            case Framing::Length: {
                // Nothing of the body has been sent yet, so the room is the whole declared length.
                const std::uint64_t room = *declared_;
                std::string_view part(body);
                if (part.size() > room) part = part.substr(0, static_cast<size_t>(room));
                sent_ += part.size();
                if (auto ec = co_await io_.write(part)) co_return ec;
                if (part.size() < body.size()) {
                    // The result of this flush is dropped: the caller learns of the excess length
                    // instead.
                    co_await io_.flush();
                    co_return WriterError::ContentLengthExceeded;
                }
                break;
            }
            case Framing::UntilClose:
                if (auto ec = co_await io_.write(body)) co_return ec;
                break;
            case Framing::None:
                break;
        }
    }
    // `body` may be a view of pending_, so the string can be given back only after the writes
    // above.
    buffers::giveString(pending_);  // sent or copied on by now, and never needed again
    // finish() flushes later, so a small answer's head, body and last chunk can leave in one
    // system call.
    if (final) co_return std::error_code{};
    co_return co_await io_.flush();
}

std::string ResponseWriter::chunkedEnd() const {
    http::HeaderSet trailers;
    for (const auto& name : trailers_) {
        // A trailer that was announced but never given a value is left out; one with several
        // values is added once for each.
        if (const auto* values = header_.values(name)) {
            for (const std::string_view v : *values) trailers.add(name, v);
        }
    }
    std::string end;
    http::appendLastChunk(end, trailers);
    return end;
}

runtime::Task<std::error_code> ResponseWriter::emitChunk(std::string_view data, bool last) {
    // A chunk of size zero would end the body for the client, so an empty piece is skipped unless
    // the end is meant.
    if (data.empty() && !last) co_return std::error_code{};
    if (!data.empty()) {
        std::string sizeLine;
        http::appendChunkSizeLine(sizeLine, data.size());
        if (auto ec = co_await io_.write(sizeLine)) co_return ec;
    }
    if (!last) co_return co_await io_.write(data, http::kChunkDataEnd);
    // The body's end follows its last bytes in the same system call.
    bodyEnded_ = true;
    // For "abc" as the last piece without trailers, the wire carries "3\r\nabc\r\n0\r\n\r\n". With
    // no data there is no chunk to close, and just the last chunk is sent.
    std::string end(data.empty() ? std::string_view() : http::kChunkDataEnd);
    end += chunkedEnd();
    co_return co_await io_.write(data, end);
}

// Gathers body bytes into chunks of up to 2048 bytes; a large write into an empty gathering buffer
// becomes one chunk of its own instead of being copied piecewise.
runtime::Task<std::error_code> ResponseWriter::writeChunked(std::string_view data, bool last) {
    // With 1500 bytes gathered, a write of 3000 first adds 548 and emits a chunk of 2048; the
    // other 2452 exceed the emptied buffer and go as one chunk. A write that fills the buffer
    // exactly stays in it.
    while (data.size() > chunkBufferSize - chunkBuf_.size()) {
        if (chunkBuf_.empty()) co_return co_await emitChunk(data, last);
        const size_t n = chunkBufferSize - chunkBuf_.size();
        chunkBuf_.append(data.substr(0, n));
        data.remove_prefix(n);
        // Not the last chunk even when `last` is set: at least one byte of `data` is always left
        // after the fill.
        if (auto ec = co_await emitChunk(chunkBuf_)) co_return ec;
        chunkBuf_.clear();
    }
    if (chunkBuf_.capacity() < chunkBufferSize) {
        // As in keep(), swapped only while empty; otherwise the reserve below grows the string
        // with its bytes intact.
        if (chunkBuf_.empty()) chunkBuf_ = buffers::takeString();
        chunkBuf_.reserve(chunkBufferSize);
    }
    chunkBuf_.append(data);
    if (!last) co_return std::error_code{};
    const std::error_code ec = co_await emitChunk(chunkBuf_, true);
    buffers::giveString(chunkBuf_);
    co_return ec;
}

runtime::Task<std::error_code> ResponseWriter::finish() {
    if (aborted_) {
        closeAfter_ = true;
        if (!committed_) {
            // A length declared by the upstream already tells the client the body is short, so the head
            // and what came of the body go out before the close. A length or a last chunk of the
            // writer's own would make a cut body look whole: then nothing goes out at all.
            if (!relayedLength()) co_return WriterError::Aborted;
            // Not final, so the plan does not take the bytes received so far for a complete body.
            if (auto ec = co_await commit(false, pending_)) co_return ec;
        }
        // The bytes already relayed still go, as a chunk where chunked, but never the last chunk.
        if (framing_ == Framing::Chunked && !bodyEnded_) {
            if (auto ec = co_await emitChunk(chunkBuf_)) co_return ec;
        }
        if (auto ec = co_await io_.flush()) co_return ec;
        co_return WriterError::Aborted;
    }
    if (invalidStatus()) {
        // No head can be built from such a status, so nothing is sent and the connection has to
        // close.
        closeAfter_ = true;
        co_return WriterError::InvalidStatus;
    }
    if (!committed_) {
        // Everything written is still held, so the plan knows the full size: after a single write
        // of "hello" it gets 5 as the body count.
        if (auto ec = co_await commit(true, pending_)) co_return ec;
    }
    // bodyEnded_ is already set when a write marked `last` sent the ending; a second one would be
    // read as part of the next response.
    if (framing_ == Framing::Chunked && !bodyEnded_) {
        if (auto ec = co_await emitChunk(chunkBuf_, true)) co_return ec;
        buffers::giveString(chunkBuf_);
    }
    // A body shorter than the length promised to the client can only be ended by closing.
    if (framing_ == Framing::Length && !ctx_.head && sent_ < *declared_) closeAfter_ = true;
    co_return co_await io_.flush();
}

}  // namespace server
