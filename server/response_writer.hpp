// The response writer a handler gets: a header set, the status, and body writes, framed on the wire
// the way the server frames every response it relays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "http/header_set.hpp"
#include "http/response_head_plan.hpp"
#include "runtime/ready.hpp"
#include "runtime/socket.hpp"
#include "runtime/task.hpp"
#include "server/conn_io.hpp"

namespace server {

// What the writer must know of the request it answers.
struct ResponseContext {
    bool head = false;              // HEAD: every body byte is counted, none is sent
    bool http11 = true;             // the status line's version; chunking needs 1.1
    bool clientWantsClose = false;  // HTTP/1.0 without keep-alive, or "Connection: close"
    bool wants10KeepAlive = false;  // HTTP/1.0 with "Connection: keep-alive"
};

enum class WriterError { BodyNotAllowed = 1, ContentLengthExceeded, InvalidStatus, Aborted };
std::error_code make_error_code(WriterError e);

class ResponseWriter {
  public:
    ResponseWriter(ConnIo& io, ResponseContext ctx) : io_(io), ctx_(ctx) {}
    ~ResponseWriter();
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;

    http::HeaderSet& header() { return header_; }
    // Fixes the status; only the first call counts. Codes outside 100..999 cannot go on the wire, so
    // the writer then refuses everything and the connection is closed without an answer.
    void writeHeader(int code);
    // Body bytes. Nothing reaches the client until 512 body bytes are known or the response finishes,
    // so that short bodies get an exact Content-Length and the type can be sniffed; bytes that are only
    // held are taken at once, without a task. `last`: the body ends with these bytes and no write
    // follows, so the last chunk goes out with them rather than in a system call of its own when the
    // response finishes.
    runtime::Ready<std::error_code> write(std::string_view data, bool last = false);

    // The body being relayed broke off, so this response can never be whole. Nothing more is written;
    // the client must not take what it got for a complete answer, so the connection is closed short of
    // the body's end: after the head and the bytes held back when the relayed head declares a length,
    // which already shows the body short; with no answer at all when nothing has gone out yet and the
    // framing would have been the writer's own.
    void abort() { aborted_ = true; }
    bool aborted() const { return aborted_; }

    // Server side, after the handler: commit whatever is held, end the body, flush. After an abort it
    // only sends on what was already under way (see abort()) and fails with WriterError::Aborted.
    runtime::Task<std::error_code> finish();
    // The server must close after this response (decided on commit, or forced before it).
    bool mustClose() const { return closeAfter_; }
    void forceClose() { closeAfter_ = true; }
    // The client's socket, when body bytes may be put on it directly, bypassing write(): the head and
    // everything before has gone out and the body is length-framed. `room` is how many bytes the
    // declared length still takes. Null otherwise.
    runtime::Socket* passage(std::uint64_t& room);
    // `n` body bytes were put on that socket.
    void passed(std::uint64_t n) {
        written_ += n;
        sent_ += n;
    }
    // Whether any part of the response went (or was decided to go) to the client.
    bool committed() const { return committed_; }
    bool invalidStatus() const { return status_ != 0 && (status_ < 100 || status_ > 999); }

  private:
    using Framing = http::OutFraming;

    // Holds `data` for the head when that is all a write of it does; false when it takes more.
    bool hold(std::string_view data);
    // Adds `data` to the bytes held for the head.
    void keep(std::string_view data);
    runtime::Task<std::error_code> writeOut(std::string_view data, bool last);
    // Sends the head, then `body`: the bytes held so far (pending_), or a first write's own.
    runtime::Task<std::error_code> commit(bool final, std::string_view body, bool last = false);
    // Appends the head to `head`; `held` are the body bytes it is decided on.
    void buildHead(bool final, std::string_view held, std::string& head);
    runtime::Task<std::error_code> writeChunked(std::string_view data, bool last);
    // One chunk of `data` (none when empty), followed by the body's end when `last`.
    runtime::Task<std::error_code> emitChunk(std::string_view data, bool last = false);
    // The last chunk, with the declared trailers' values from the header set.
    std::string chunkedEnd() const;
    bool bodyAllowed() const;
    // The body length the relayed head declares, where the head will carry it.
    std::optional<std::uint64_t> relayedLength() const;

    ConnIo& io_;
    ResponseContext ctx_;
    http::HeaderSet header_;
    int status_ = 0;
    bool committed_ = false;
    bool closeAfter_ = false;
    bool aborted_ = false;
    Framing framing_ = Framing::None;
    std::string pending_;        // body bytes held before the commit, at most what one write adds
    std::uint64_t written_ = 0;  // body bytes the handler gave, sent or not
    std::uint64_t sent_ = 0;     // body bytes that went on the wire (length framing)
    std::optional<std::uint64_t> declared_;
    std::vector<std::string> trailers_;  // canonical names declared in a Trailer header
    std::string chunkBuf_;               // gathers up to 2048 bytes before they become one chunk
    bool bodyEnded_ = false;             // the last chunk has gone to the connection
};

}  // namespace server

template <>
struct std::is_error_code_enum<server::WriterError> : std::true_type {};
