// TLS to an https proxy on a runtime socket: OpenSSL reads and writes only two memory buffers, and the
// channel carries their bytes to and from the socket with the socket's own operations. It has no loop
// or thread of its own, so a connection moves to another loop with its socket (socket().takeOver) while
// nothing is pending on the channel.
//
// Reads and writes may be in flight at once, one reading task and one writing task, as an exchange
// writes its request while it reads the answer. The socket's read side is the reader's alone: only
// read() (and the handshake) receives, so nothing the reader takes in can be lost to the writer. The
// write side belongs to whoever sends TLS output at the moment: the writer, or the reader, which
// before it waits for bytes sends what reading produced (the answer to a TLS 1.3 key update, an
// alert) if the writer is idle. A busy writer sends that output with its own, in the order OpenSSL
// produced it, and a writer that finds the reader sending waits for it. Renegotiation, which would
// make a write wait for bytes only the reader receives, is refused.
//
// Deadlines: a runtime::Deadline on socket()'s read side bounds a read, on its write side a write (and
// a read's sending, which a writer may be waiting on).
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <coroutine>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/socket.hpp"
#include "runtime/task.hpp"

using SSL = struct ssl_st;
using BIO = struct bio_st;

namespace client {

class TlsChannel;

struct TlsHandshakeResult {
    std::unique_ptr<TlsChannel> channel;  // set exactly when error is empty
    // "tls: handshake timeout", "tls: failed to verify certificate: hostname mismatch",
    // "proxy chose HTTP/2, which this transport does not speak"
    std::string error;
};

// The failures of reading and writing that come from TLS rather than from the socket, as OpenSSL's
// reasons: "unexpected eof while reading" for a peer that closes within a record, "decryption failed or
// bad record mac", and so on.
const std::error_category& tlsCategory();

class TlsChannel {
  public:
    // Runs the client handshake on `socket` with `serverName` (the proxy's host as its URL gives it: a
    // name, or a bracket-less IP literal) both as the name to send and the one the certificate must
    // hold; a literal is checked against the certificate's IP addresses and, as RFC 6066 asks, not
    // sent. Gives up after `limit`. On failure the connection is closed. `extraCaFile` is for tests
    // only: one more authority to trust on top of the system's, in a context of that call's own;
    // production leaves it empty and shares one context across the process.
    static runtime::Task<TlsHandshakeResult> handshake(runtime::Socket socket, std::string serverName,
                                                       std::chrono::milliseconds limit,
                                                       std::string extraCaFile = {});

    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Decrypted bytes into `into` (not empty), at least one; 0 bytes with no error at the end of the
    // stream, whether the proxy said so (close_notify) or just closed between records. Closing within
    // a record is an error: bytes were lost.
    runtime::Task<runtime::IoResult> read(std::span<char> into);
    // Encrypts and sends all of `parts`; `bytes` counts what was handed to the socket before an error.
    runtime::Task<runtime::IoResult> write(std::span<const iovec> parts);
    runtime::Task<runtime::IoResult> write(std::string_view bytes);
    // Says goodbye (close_notify) when the write side is free, without waiting for the proxy's, and
    // closes the socket; a read or write still pending ends with operation_canceled.
    void close() noexcept;

    runtime::Socket& socket() noexcept { return socket_; }
    // The protocol agreed on at the handshake ("http/1.1"), or empty.
    std::string_view protocol() const;

  private:
    TlsChannel(runtime::Socket socket, SSL* ssl, BIO* fromNetwork, BIO* toNetwork) noexcept;
    runtime::Task<TlsHandshakeResult> runHandshake(std::chrono::milliseconds limit);

    // Receives once and hands the bytes to OpenSSL; `ended` at the end of the stream.
    runtime::Task<std::error_code> receive(bool& ended);
    // Sends everything OpenSSL has produced; only the holder of the write side calls it.
    runtime::Task<std::error_code> sendOutput();
    // Takes the write side, sends the output, gives the side back (waking a waiting writer).
    runtime::Task<std::error_code> sendOutputAsReader();

    struct WriteSideWait {
        TlsChannel& channel;
        bool await_ready() const noexcept { return !channel.sending_; }
        void await_suspend(std::coroutine_handle<> h) noexcept { channel.writerWaiting_ = h; }
        void await_resume() const noexcept {}
    };
    void releaseWriteSide() noexcept;
    // OpenSSL answers a proxy's request for a key update only with our next write; this writes the
    // answer into the outgoing buffer now, so that a connection that only reads still moves its keys
    // on as asked.
    void prepareKeyUpdate() noexcept;
    // What OpenSSL has produced, as far as the socket takes it without waiting; for last words only.
    void sendWhatFits() noexcept;

    runtime::Socket socket_;
    SSL* ssl_;
    BIO* fromNetwork_;  // owned by ssl_
    BIO* toNetwork_;    // owned by ssl_
    std::string outgoing_;
    bool sending_ = false;
    std::coroutine_handle<> writerWaiting_;
    // The first failure to send: what went out since is unknown, so every later write fails with it.
    std::error_code sendError_;
};

}  // namespace client
