// The request body as a stream, read straight from the connection as the reader asks for it, so that a
// large upload flows with back-pressure instead of being held.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "http/chunked.hpp"
#include "http/request_head.hpp"
#include "runtime/task.hpp"
#include "server/conn_io.hpp"
#include "server/response_writer.hpp"

namespace server {

enum class BodyError { UnexpectedEof = 1 };
std::error_code make_error_code(BodyError e);

class BodyReader {
  public:
    BodyReader(ConnIo& io, const http::RequestHead& head, const ResponseWriter& writer);

    // Up to `cap` body bytes into `dst`; 0 bytes without an error means the body has ended. The first
    // read of a body that waits for "100 Continue" sends that interim answer, unless the response has
    // already begun.
    runtime::Task<std::pair<std::error_code, size_t>> read(char* dst, size_t cap);

    // The request declared no body at all (no length or 0, and not chunked).
    bool declaredEmpty() const { return framing_ == http::BodyFraming::None; }
    bool atEnd() const { return done_; }
    bool failed() const { return failed_; }
    bool continueSent() const { return continueSent_; }
    bool expectsContinue() const { return expectContinue_; }

    // Whether a read can proceed without waiting for the client, waiting up to `wait` for it to send.
    // Like a read, it first sends the "100 Continue" the client may be waiting for.
    runtime::Task<bool> waitForData(std::chrono::milliseconds wait);
    // Aborts a read or wait in progress: it fails with operation_canceled, but the body does not fail:
    // what is left of it can still be read, or drained after the handler.
    void cancelPendingRead();

    // Reads and throws away at most `limit` body bytes; true when the body ended within them.
    runtime::Task<bool> discard(std::uint64_t limit);

  private:
    // Once, before the body is first read or waited for, unless the response has already begun.
    runtime::Task<std::error_code> sendContinue();
    runtime::Task<std::pair<std::error_code, size_t>> readLength(char* dst, size_t cap);
    runtime::Task<std::pair<std::error_code, size_t>> readChunked(char* dst, size_t cap);
    // More bytes into the input buffer; the end of the stream is a failure here, in the middle of a body.
    runtime::Task<std::error_code> fillOrFail();

    ConnIo& io_;
    const ResponseWriter& writer_;
    http::BodyFraming framing_;
    std::uint64_t remaining_ = 0;
    // Its decoded body bytes wait at the front of the input buffer until they are handed out.
    http::ChunkedBodyReader chunked_;
    bool expectContinue_;
    bool continueSent_ = false;
    bool done_ = false;
    bool failed_ = false;
    std::error_code heldError_;  // a failure waitForData() saw, for the read that follows
};

}  // namespace server

template <>
struct std::is_error_code_enum<server::BodyError> : std::true_type {};
