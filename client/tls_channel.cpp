#include "client/tls_channel.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "client/ip_literal.hpp"
#include "errors/op_error.hpp"
#include "http/text.hpp"
#include "runtime/loop.hpp"
#include "runtime/sleep.hpp"

namespace client {

namespace {

using runtime::IoResult;
using runtime::Side;
using runtime::Task;

// ALPN's wire form, each name behind its length. HTTP/2 is offered though only HTTP/1.1 is spoken
// inside: a proxy that prefers HTTP/2 thus shows it at the handshake, where it is refused with a plain
// reason, rather than by garbling the first exchange.
constexpr unsigned char alpnOffer[] = "\x02h2\x08http/1.1";

// A TLS record carries at most 16 KiB; plaintext goes to OpenSSL in such pieces, and the records are
// sent once this much is waiting, so that a large write neither sends record by record nor holds a
// whole body encrypted in memory.
constexpr std::size_t recordPlaintext = 16 * 1024;
constexpr std::size_t sendBatch = 64 * 1024;

class TlsCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int value) const override {
        const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(value));
        return reason ? http::lowerAscii(reason) : "tls error " + std::to_string(value);
    }
};

struct CtxFree {
    void operator()(SSL_CTX* ctx) const noexcept { ::SSL_CTX_free(ctx); }
};

struct Context {
    std::unique_ptr<SSL_CTX, CtxFree> ctx;
    std::string error;  // why no context could be made; every handshake then fails with it
};

// "tls: STEP: CAUSE", or "tls: STEP: DETAIL" where the TLS library's reason, not an error code, says why.
std::string failure(std::string step, std::error_code cause, std::string detail = {}) {
    return errors::describe({"tls", {}, {}, std::move(step), cause, std::move(detail)});
}
std::string failure(std::string step, std::string detail) {
    return failure(std::move(step), {}, std::move(detail));
}

std::string openSslText() {
    const char* reason = ::ERR_reason_error_string(::ERR_get_error());
    ::ERR_clear_error();
    return reason ? http::lowerAscii(reason) : "unknown error";
}

Context makeContext(const std::string& extraCaFile) {
    Context context{std::unique_ptr<SSL_CTX, CtxFree>(::SSL_CTX_new(::TLS_client_method())), {}};
    SSL_CTX* ctx = context.ctx.get();
    if (!ctx) return {nullptr, failure("cannot create context", openSslText())};
    ::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A renegotiation would make a write wait for bytes only the reader receives; proxies have no need
    // of it, and TLS 1.3 has none.
    ::SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // An idle pooled connection then holds no record buffers.
    ::SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // The system's trusted authorities: OpenSSL's default file and directory, which distributions point
    // at the store they maintain.
    if (::SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return {nullptr, failure("cannot load the trusted authorities", openSslText())};
    }
    if (!extraCaFile.empty() && ::SSL_CTX_load_verify_locations(ctx, extraCaFile.c_str(), nullptr) != 1) {
        return {nullptr, failure("cannot load " + extraCaFile, openSslText())};
    }
    ::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Unlike most of OpenSSL, this call returns 0 on success.
    if (::SSL_CTX_set_alpn_protos(ctx, alpnOffer, sizeof alpnOffer - 1) != 0) {
        return {nullptr, failure("cannot set the protocol offer", openSslText())};
    }
    return context;
}

// Made on first use and shared by every handshake: an SSL_CTX is safe to use from many threads once
// set up, and loading the system store again per connection would cost a file scan each time.
const Context& systemContext() {
    static const Context shared = makeContext({});
    return shared;
}

// What the certificate must prove. Without a name OpenSSL would check none at all, so an empty one is
// refused rather than passed on.
std::string expectPeer(SSL* ssl, const std::string& serverName) {
    if (serverName.empty()) return failure({}, "no server name to verify");
    X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
    if (const std::optional<IpLiteral> ip = parseIpLiteral(serverName)) {
        if (::X509_VERIFY_PARAM_set1_ip(param, ip->bytes.data(), ip->size) != 1) {
            return failure({}, "cannot expect address " + serverName);
        }
        return {};
    }
    ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (::X509_VERIFY_PARAM_set1_host(param, serverName.data(), serverName.size()) != 1 ||
        ::SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1) {
        ::ERR_clear_error();
        return failure({}, "invalid server name");
    }
    return {};
}

// The first error OpenSSL queued, as a code: errno values in the system category, the rest in ours.
std::error_code queuedError() {
    const unsigned long queued = ::ERR_get_error();
    ::ERR_clear_error();
    if (queued == 0) return std::make_error_code(std::errc::protocol_error);
    if (ERR_SYSTEM_ERROR(queued)) return {ERR_GET_REASON(queued), std::system_category()};
    return {static_cast<int>(ERR_PACK(ERR_GET_LIB(queued), 0, ERR_GET_REASON(queued))), tlsCategory()};
}

// After a failed call: the failure, or nothing when OpenSSL only wants more bytes from the network.
// With memory buffers nothing else can make it wait: writing into them always succeeds.
std::error_code failureOf(SSL* ssl, int rc) {
    const int code = ::SSL_get_error(ssl, rc);
    if (code == SSL_ERROR_WANT_READ) return {};
    if (code == SSL_ERROR_SSL) return queuedError();
    ::ERR_clear_error();
    return std::make_error_code(std::errc::protocol_error);
}

std::error_code truncated() {
    return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING)), tlsCategory()};
}

std::string handshakeFailure(SSL* ssl, const std::error_code& ec) {
    // A refused certificate ends the handshake with a generic "certificate verify failed"; the reason
    // itself is kept apart, in the verify result.
    const long verdict = ::SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
        return failure("failed to verify certificate",
                       http::lowerAscii(::X509_verify_cert_error_string(verdict)));
    }
    if (ec.category() == tlsCategory()) return failure({}, ec.message());
    return failure("handshake", ec);
}

bool choseHttp2(SSL* ssl) {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    ::SSL_get0_alpn_selected(ssl, &chosen, &length);
    return length == 2 && std::memcmp(chosen, "h2", 2) == 0;
}

}  // namespace

const std::error_category& tlsCategory() {
    static const TlsCategory category;
    return category;
}

TlsChannel::TlsChannel(runtime::Socket socket, SSL* ssl, BIO* fromNetwork, BIO* toNetwork) noexcept
    : socket_(std::move(socket)), ssl_(ssl), fromNetwork_(fromNetwork), toNetwork_(toNetwork) {}

TlsChannel::~TlsChannel() {
    ::SSL_free(ssl_);
}

Task<TlsHandshakeResult> TlsChannel::handshake(runtime::Socket socket, std::string serverName,
                                               std::chrono::milliseconds limit, std::string extraCaFile) {
    Context own;
    const Context* context = &systemContext();
    if (!extraCaFile.empty()) {
        own = makeContext(extraCaFile);
        context = &own;
    }
    if (!context->error.empty()) co_return TlsHandshakeResult{nullptr, context->error};

    // The SSL object holds its own reference to the context, so a test's own context may go before it.
    SSL* ssl = ::SSL_new(context->ctx.get());
    if (!ssl) co_return TlsHandshakeResult{nullptr, failure("cannot create connection", openSslText())};
    BIO* fromNetwork = ::BIO_new(::BIO_s_mem());
    BIO* toNetwork = ::BIO_new(::BIO_s_mem());
    if (!fromNetwork || !toNetwork) {
        ::BIO_free(fromNetwork);
        ::BIO_free(toNetwork);
        ::SSL_free(ssl);
        co_return TlsHandshakeResult{nullptr, failure("cannot create buffers", openSslText())};
    }
    // An empty buffer means "no bytes yet", never the end: the end is the socket's to say.
    BIO_set_mem_eof_return(fromNetwork, -1);
    ::SSL_set_bio(ssl, fromNetwork, toNetwork);
    ::SSL_set_connect_state(ssl);
    std::unique_ptr<TlsChannel> channel(new TlsChannel(std::move(socket), ssl, fromNetwork, toNetwork));

    std::string expectError = expectPeer(ssl, serverName);
    if (!expectError.empty()) co_return TlsHandshakeResult{nullptr, std::move(expectError)};
    TlsHandshakeResult result = co_await channel->runHandshake(limit);
    if (result.error.empty()) result.channel = std::move(channel);
    co_return result;
}

Task<TlsHandshakeResult> TlsChannel::runHandshake(std::chrono::milliseconds limit) {
    // One limit for the whole handshake, on whichever side is waiting when it passes.
    runtime::Deadline readLimit(socket_.loop(), limit, socket_, Side::Read);
    runtime::Deadline writeLimit(socket_.loop(), limit, socket_, Side::Write);
    const auto timedOut = [&] { return readLimit.fired() || writeLimit.fired(); };
    for (;;) {
        ::ERR_clear_error();
        const int rc = ::SSL_do_handshake(ssl_);
        if (rc == 1) break;
        const std::error_code sslError = failureOf(ssl_, rc);
        if (sslError) {
            // The alert that says why goes out if the socket takes it; the connection closes anyway.
            sendWhatFits();
            co_return TlsHandshakeResult{nullptr, handshakeFailure(ssl_, sslError)};
        }
        const std::error_code sendError = co_await sendOutput();
        if (timedOut()) co_return TlsHandshakeResult{nullptr, failure({}, "handshake timeout")};
        if (sendError) co_return TlsHandshakeResult{nullptr, handshakeFailure(ssl_, sendError)};
        bool ended = false;
        const std::error_code receiveError = co_await receive(ended);
        if (timedOut()) co_return TlsHandshakeResult{nullptr, failure({}, "handshake timeout")};
        if (receiveError) co_return TlsHandshakeResult{nullptr, handshakeFailure(ssl_, receiveError)};
        if (ended)
            co_return TlsHandshakeResult{nullptr, handshakeFailure(ssl_, errors::Cause::closedByProxy)};
    }
    // The client's last flight (its Finished) is still to go.
    const std::error_code finishError = co_await sendOutput();
    if (timedOut()) co_return TlsHandshakeResult{nullptr, failure({}, "handshake timeout")};
    if (finishError) co_return TlsHandshakeResult{nullptr, handshakeFailure(ssl_, finishError)};
    if (choseHttp2(ssl_)) {
        co_return TlsHandshakeResult{nullptr, "proxy chose HTTP/2, which this transport does not speak"};
    }
    co_return TlsHandshakeResult{};
}

Task<std::error_code> TlsChannel::receive(bool& ended) {
    const runtime::Received got = co_await socket_.receive();
    if (got.ec) co_return got.ec;
    ended = got.buffer.empty();
    if (!ended && ::BIO_write(fromNetwork_, got.buffer.data(), static_cast<int>(got.buffer.size())) <= 0) {
        co_return std::make_error_code(std::errc::not_enough_memory);
    }
    co_return std::error_code{};
}

Task<std::error_code> TlsChannel::sendOutput() {
    for (;;) {
        const std::size_t pending = BIO_ctrl_pending(toNetwork_);
        if (pending == 0) co_return std::error_code{};
        outgoing_.resize(pending);
        ::BIO_read(toNetwork_, outgoing_.data(), static_cast<int>(pending));
        const iovec part{outgoing_.data(), outgoing_.size()};
        const IoResult sent = co_await socket_.send({&part, 1});
        if (sent.ec) {
            if (!sendError_) sendError_ = sent.ec;
            co_return sent.ec;
        }
    }
}

void TlsChannel::prepareKeyUpdate() noexcept {
    if (::SSL_get_key_update_type(ssl_) == SSL_KEY_UPDATE_NONE) return;
    // Receiving the proxy's request only marks ours as due; marking it again (asking for nothing in
    // return, as answers must) lets the handshake step write it now.
    if (::SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) == 1) ::SSL_do_handshake(ssl_);
    ::ERR_clear_error();
}

void TlsChannel::releaseWriteSide() noexcept {
    if (writerWaiting_) {
        // The side passes straight to the waiting writer, so the reader cannot take it back first.
        socket_.loop().schedule(std::exchange(writerWaiting_, nullptr));
        return;
    }
    sending_ = false;
}

Task<std::error_code> TlsChannel::sendOutputAsReader() {
    sending_ = true;
    const std::error_code ec = co_await sendOutput();
    releaseWriteSide();
    co_return ec;
}

Task<IoResult> TlsChannel::read(std::span<char> into) {
    for (;;) {
        ::ERR_clear_error();
        std::size_t got = 0;
        const int rc = ::SSL_read_ex(ssl_, into.data(), into.size(), &got);
        if (rc == 1) co_return IoResult{got, {}};
        if (::SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) co_return IoResult{};
        if (const std::error_code ec = failureOf(ssl_, rc)) co_return IoResult{0, ec};
        // What reading produced for the proxy (a key update of our own, an alert) goes before we wait:
        // by us when the write side is free, else by the writer with its own bytes.
        // Once a send failed, the stream towards the proxy is broken, and nothing more goes on it.
        const bool canSend = !sending_ && !sendError_;
        if (canSend) prepareKeyUpdate();
        if (canSend && BIO_ctrl_pending(toNetwork_) > 0) {
            const std::error_code sendError = co_await sendOutputAsReader();
            if (sendError) co_return IoResult{0, sendError};
        }
        bool ended = false;
        const std::error_code receiveError = co_await receive(ended);
        if (receiveError) co_return IoResult{0, receiveError};
        if (ended) {
            // Bytes of a record that never completed: the proxy closed within it, and they are lost.
            if (::SSL_has_pending(ssl_) || BIO_ctrl_pending(fromNetwork_) > 0)
                co_return IoResult{0, truncated()};
            co_return IoResult{};
        }
    }
}

Task<IoResult> TlsChannel::write(std::span<const iovec> parts) {
    if (sending_) {
        co_await WriteSideWait{*this};
    } else {
        sending_ = true;
    }
    if (sendError_) {
        releaseWriteSide();
        co_return IoResult{0, sendError_};
    }
    std::size_t encrypted = 0;
    std::size_t sent = 0;
    std::error_code ec;
    for (const iovec& part : parts) {
        const char* data = static_cast<const char*>(part.iov_base);
        for (std::size_t offset = 0; offset < part.iov_len && !ec;) {
            const std::size_t piece = std::min(part.iov_len - offset, recordPlaintext);
            std::size_t written = 0;
            ::ERR_clear_error();
            const int rc = ::SSL_write_ex(ssl_, data + offset, piece, &written);
            if (rc != 1) {
                ec = failureOf(ssl_, rc);
                // Wanting bytes from the proxy cannot happen with renegotiation refused; were it to,
                // the write could not go on.
                if (!ec) ec = std::make_error_code(std::errc::protocol_error);
                break;
            }
            offset += written;
            encrypted += written;
            if (BIO_ctrl_pending(toNetwork_) >= sendBatch) {
                ec = co_await sendOutput();
                if (!ec) sent = encrypted;
            }
        }
        if (ec) break;
    }
    if (!ec) {
        ec = co_await sendOutput();
        if (!ec) sent = encrypted;
    }
    releaseWriteSide();
    co_return IoResult{sent, ec};
}

Task<IoResult> TlsChannel::write(std::string_view bytes) {
    const iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    const IoResult result = co_await write(std::span<const iovec>(&part, 1));
    co_return result;
}

void TlsChannel::sendWhatFits() noexcept {
    const std::size_t pending = BIO_ctrl_pending(toNetwork_);
    outgoing_.resize(pending);
    ::BIO_read(toNetwork_, outgoing_.data(), static_cast<int>(pending));
    [[maybe_unused]] const ssize_t n =
        ::send(socket_.fd(), outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void TlsChannel::close() noexcept {
    if (!socket_.isOpen()) return;
    // close_notify only between records: with a write in progress it would land inside its bytes.
    if (!sending_ && !sendError_) {
        ::SSL_shutdown(ssl_);
        ::ERR_clear_error();
        sendWhatFits();
    }
    socket_.close();
}

std::string_view TlsChannel::protocol() const {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    ::SSL_get0_alpn_selected(ssl_, &chosen, &length);
    return {reinterpret_cast<const char*>(chosen), length};
}

}  // namespace client
