#include "server/response_writer.hpp"

#include <algorithm>
#include <ctime>

#include "http/chunked.hpp"
#include "http/header_lines.hpp"
#include "http/http_date.hpp"
#include "http/sniff.hpp"
#include "http/status_text.hpp"

namespace server {

namespace {

constexpr size_t sniffLength = 512;       // body bytes held back before the head is decided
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
        return "response error";
    }
};

}  // namespace

std::error_code make_error_code(WriterError e) {
    static const WriterCategory category;
    return {static_cast<int>(e), category};
}

void ResponseWriter::writeHeader(int code) {
    if (status_ == 0) status_ = code;
}

bool ResponseWriter::bodyAllowed() const {
    const int code = status_ == 0 ? 200 : status_;
    return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

asio::awaitable<std::error_code> ResponseWriter::write(std::string_view data) {
    if (aborted_) co_return WriterError::Aborted;
    if (status_ == 0) status_ = 200;
    if (invalidStatus()) co_return WriterError::InvalidStatus;
    if (!bodyAllowed()) co_return WriterError::BodyNotAllowed;
    written_ += data.size();
    if (!committed_) {
        if (ctx_.head && pending_.size() >= sniffLength) co_return std::error_code{};
        pending_.append(data);
        if (pending_.size() < sniffLength) co_return std::error_code{};
        co_return co_await commit(false);
    }
    if (ctx_.head) co_return std::error_code{};
    switch (framing_) {
        case Framing::Chunked:
            co_return co_await writeChunked(data);
        case Framing::Length: {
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

asio::ip::tcp::socket* ResponseWriter::passage(std::uint64_t& room) {
    if (!committed_ || aborted_ || ctx_.head || framing_ != Framing::Length || io_.writeFailed() ||
        io_.outputPending()) {
        return nullptr;
    }
    room = *declared_ - sent_;
    return &io_.socket();
}

std::optional<std::uint64_t> ResponseWriter::relayedLength() const {
    // 1xx, 204 and 304 answers never carry the length line, so none of theirs is declared.
    const int code = status_ == 0 ? 200 : status_;
    if (code == 204 || code == 304 || (code >= 100 && code < 200) || !header_.has("Content-Length"))
        return std::nullopt;
    const auto n = http::parseContentLength(header_.first("Content-Length"));
    if (!n) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

std::string ResponseWriter::buildHead(bool final) {
    if (status_ == 0) status_ = 200;
    const int code = status_;
    const bool allowed = bodyAllowed();

    std::vector<std::string_view> excluded;
    if (code == 304)
        excluded = {"Content-Type", "Content-Length", "Transfer-Encoding"};
    else if (code == 204 || (code >= 100 && code < 200))
        excluded = {"Content-Length", "Transfer-Encoding"};

    declared_ = relayedLength();

    // Declared framing fields are left out: sent late, they would corrupt the message.
    if (const auto* names = header_.values("Trailer")) trailers_ = http::declaredTrailers(*names).names;

    std::optional<std::uint64_t> computed;
    framing_ = Framing::None;
    if (ctx_.head || !allowed) {
        // No body goes out; a finished HEAD answer still tells the length its body would have had.
        if (ctx_.head && final && allowed && trailers_.empty() && !declared_ && written_ > 0)
            computed = written_;
    } else if (declared_) {
        framing_ = Framing::Length;
    } else if (final && trailers_.empty()) {
        computed = pending_.size();
        declared_ = computed;
        framing_ = Framing::Length;
    } else if (ctx_.http11) {
        framing_ = Framing::Chunked;
    } else {
        framing_ = Framing::UntilClose;
        closeAfter_ = true;
    }

    // A protocol switch cannot be followed here, so the connection ends with its answer.
    if (ctx_.clientWantsClose || header_.first("Connection") == "close" || code == 101) closeAfter_ = true;
    const bool lengthKnown = declared_.has_value() || computed.has_value();
    std::string_view connection;
    if (ctx_.wants10KeepAlive && (ctx_.head || lengthKnown || !allowed)) {
        if (!header_.has("Connection") && !closeAfter_) connection = "keep-alive";
    } else if (!ctx_.http11) {
        closeAfter_ = true;
    }
    if (closeAfter_ && !http::headerValueContainsToken(header_.first("Connection"), "close")) {
        excluded.push_back("Connection");
        connection = ctx_.http11 ? "close" : "";
    }

    std::string head = http::statusLine(1, ctx_.http11 ? 1 : 0, code);
    http::appendHeaderLines(head, header_, excluded);
    if (!header_.has("Date")) {
        head += "Date: ";
        head += http::httpDate(std::time(nullptr));
        head += "\r\n";
    }
    if (computed && !(code == 204 || code == 304 || (code >= 100 && code < 200))) {
        head += "Content-Length: ";
        head += std::to_string(*computed);
        head += "\r\n";
    }
    if (allowed && !header_.has("Content-Type") && header_.first("Content-Encoding").empty() &&
        !pending_.empty()) {
        head += "Content-Type: ";
        head += http::sniffContentType(
            std::string_view(pending_).substr(0, std::min(pending_.size(), sniffLength)));
        head += "\r\n";
    }
    if (!connection.empty()) {
        head += "Connection: ";
        head += connection;
        head += "\r\n";
    }
    if (framing_ == Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    return head;
}

asio::awaitable<std::error_code> ResponseWriter::commit(bool final) {
    committed_ = true;
    std::string head = buildHead(final);
    if (auto ec = co_await io_.write(head)) co_return ec;
    std::string body;
    body.swap(pending_);
    if (!ctx_.head && !body.empty()) {
        switch (framing_) {
            case Framing::Chunked:
                // The first piece goes out at once with the head; later ones gather in the chunk buffer.
                if (auto ec = co_await emitChunk(body)) co_return ec;
                break;
            case Framing::Length: {
                const std::uint64_t room = *declared_;
                std::string_view part(body);
                if (part.size() > room) part = part.substr(0, static_cast<size_t>(room));
                sent_ += part.size();
                if (auto ec = co_await io_.write(part)) co_return ec;
                if (part.size() < body.size()) {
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
    if (final) co_return std::error_code{};
    co_return co_await io_.flush();
}

asio::awaitable<std::error_code> ResponseWriter::emitChunk(std::string_view data) {
    if (data.empty()) co_return std::error_code{};
    std::string sizeLine;
    http::appendChunkSizeLine(sizeLine, data.size());
    if (auto ec = co_await io_.write(sizeLine)) co_return ec;
    co_return co_await io_.write(data, http::kChunkDataEnd);
}

// Gathers body bytes into chunks of up to 2048 bytes; a large write into an empty gathering buffer
// becomes one chunk of its own instead of being copied piecewise.
asio::awaitable<std::error_code> ResponseWriter::writeChunked(std::string_view data) {
    while (data.size() > chunkBufferSize - chunkBuf_.size()) {
        if (chunkBuf_.empty()) co_return co_await emitChunk(data);
        const size_t n = chunkBufferSize - chunkBuf_.size();
        chunkBuf_.append(data.substr(0, n));
        data.remove_prefix(n);
        if (auto ec = co_await emitChunk(chunkBuf_)) co_return ec;
        chunkBuf_.clear();
    }
    if (chunkBuf_.capacity() < chunkBufferSize) chunkBuf_.reserve(chunkBufferSize);
    chunkBuf_.append(data);
    co_return std::error_code{};
}

asio::awaitable<std::error_code> ResponseWriter::finish() {
    if (aborted_) {
        closeAfter_ = true;
        if (!committed_) {
            // A length declared by the upstream already tells the client the body is short, so the head
            // and what came of the body go out before the close. A length or a last chunk of the
            // writer's own would make a cut body look whole: then nothing goes out at all.
            if (!relayedLength()) co_return WriterError::Aborted;
            if (auto ec = co_await commit(false)) co_return ec;
        }
        // The bytes already relayed still go, as a chunk where chunked, but never the last chunk.
        if (framing_ == Framing::Chunked) {
            if (auto ec = co_await emitChunk(chunkBuf_)) co_return ec;
        }
        if (auto ec = co_await io_.flush()) co_return ec;
        co_return WriterError::Aborted;
    }
    if (invalidStatus()) {
        closeAfter_ = true;
        co_return WriterError::InvalidStatus;
    }
    if (!committed_) {
        if (auto ec = co_await commit(true)) co_return ec;
    }
    if (framing_ == Framing::Chunked) {
        if (auto ec = co_await emitChunk(chunkBuf_)) co_return ec;
        std::string().swap(chunkBuf_);
        http::HeaderSet trailers;
        for (const auto& name : trailers_) {
            if (const auto* values = header_.values(name)) {
                for (const std::string& v : *values) trailers.add(name, v);
            }
        }
        std::string end;
        http::appendLastChunk(end, trailers);
        if (auto ec = co_await io_.write(end)) co_return ec;
    }
    // A body shorter than the length promised to the client can only be ended by closing.
    if (framing_ == Framing::Length && !ctx_.head && sent_ < *declared_) closeAfter_ = true;
    co_return co_await io_.flush();
}

}  // namespace server
