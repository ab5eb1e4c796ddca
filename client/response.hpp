// A response as the round trip returns it: the head, and the body as a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "client/gzip_decoder.hpp"
#include "client/upstream_conn.hpp"
#include "http/chunked.hpp"
#include "http/header_set.hpp"
#include "http/response_framing.hpp"
#include "runtime/frame_memory.hpp"
#include "runtime/ready.hpp"
#include "runtime/socket.hpp"
#include "runtime/spare_buffers.hpp"
#include "runtime/task.hpp"

namespace client {

class Transport;
struct WriteState;

// Reads the body of one answer from its connection, on the connection's loop. Reaching the end gives
// the connection back to the pool (when it may be reused); closing before the end closes the
// connection, since what is left of the body would otherwise be read as the next answer.
class ResponseBody {
  public:
    // One per answer: from the loop's frame lists rather than the general allocator.
    static void* operator new(std::size_t size) { return runtime::allocateFrame(size); }
    static void operator delete(void* block, std::size_t size) noexcept { runtime::freeFrame(block, size); }

    ResponseBody(Transport& transport, ConnPtr conn, http::ResponseBodyPlan plan, bool reusable,
                 std::shared_ptr<WriteState> write);
    ~ResponseBody();
    ResponseBody(const ResponseBody&) = delete;
    ResponseBody& operator=(const ResponseBody&) = delete;

    // Up to `cap` body bytes (decompressed where the transport negotiated gzip); 0 without an error
    // is the end. Bytes already at hand, and an end with nothing left to wait for, are given at once,
    // without a task.
    runtime::Ready<std::pair<std::error_code, size_t>> read(char* dst, size_t cap);
    // Ends the exchange on this connection; safe to call more than once.
    void close();
    // The last read gave the body's last bytes: the next one gives its end (0 bytes, no error) without
    // waiting for anything.
    bool ended() const;
    // Whether read() gives the body decompressed.
    bool decodes() const { return gzip_.has_value(); }

    // The socket the rest of the body can be taken from directly, bypassing read(), with the number of
    // bytes left: only for a length-framed body that is not decoded, on a plain connection, with
    // nothing of it buffered. Null otherwise.
    runtime::Socket* passage(std::uint64_t& left);
    // `n` body bytes were taken from that socket.
    void passed(std::uint64_t n);

  private:
    size_t withinLength(size_t n) const;
    void took(size_t n);
    size_t takeBuffered(char* dst, size_t cap);
    std::error_code streamEnded(const runtime::IoResult& got);
    // What read() gives when nothing needs waiting for; nothing when it may.
    std::optional<std::pair<std::error_code, size_t>> readAtHand(char* dst, size_t cap);
    runtime::Task<std::pair<std::error_code, size_t>> readWaiting(char* dst, size_t cap);
    runtime::Task<std::pair<std::error_code, size_t>> readFramed(char* dst, size_t cap);
    runtime::Task<std::error_code> takeFramed(bool mayWait);
    runtime::Task<std::pair<std::error_code, size_t>> readDecoded(char* dst, size_t cap);
    runtime::Task<std::error_code> fill();
    runtime::Task<void> finishAtEnd();
    // Back to the pool when `whole` and the request went out whole; closed otherwise.
    void release(bool whole);

    Transport& transport_;
    ConnPtr conn_;
    http::ResponseBodyPlan plan_;
    bool reusable_;
    std::shared_ptr<WriteState> write_;
    std::uint64_t remaining_ = 0;
    http::ChunkedBodyReader chunked_;  // its body bytes wait at the front of conn_->in
    std::optional<GzipDecoder> gzip_;
    // Compressed bytes framed but not yet inflated: the first inputInConn_ bytes of conn_->in, which
    // wait there until they are used up, or bytes in block_.
    std::string_view input_;
    size_t inputInConn_ = 0;
    buffers::RelayBlock block_;
    bool outputFull_ = false;  // the decoder's last call filled the buffer it was given
    std::error_code laterFailure_;
    bool framedDone_ = false;
    bool done_ = false;
    bool failed_ = false;
};

struct Response {
    int status = 0;
    int versionMajor = 1;
    int versionMinor = 1;
    http::HeaderSet headers;
    std::unique_ptr<ResponseBody> body;  // never null after a successful round trip
};

}  // namespace client
