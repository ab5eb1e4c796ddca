#include "client/tls_connect.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <utility>

#include "errors/op_error.hpp"
#include "http/text.hpp"

namespace client {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// ALPN's wire form, each name behind its length. HTTP/2 is offered though only HTTP/1.1 is spoken
// inside: a proxy that prefers HTTP/2 thus shows it at the handshake, where it is refused with a plain
// reason, rather than by garbling the first exchange.
constexpr unsigned char alpnOffer[] = "\x02h2\x08http/1.1";

struct Context {
    std::unique_ptr<asio::ssl::context> context;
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

// Built from a bare SSL_CTX, since asio's constructor from a method throws when OpenSSL fails.
Context makeContext(const std::string& extraCaFile) {
    SSL_CTX* handle = ::SSL_CTX_new(::TLS_client_method());
    if (!handle) return {nullptr, failure("cannot create context", openSslText())};
    auto context = std::make_unique<asio::ssl::context>(handle);  // owns the handle from here on
    ::SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
    // The system's trusted authorities: OpenSSL's default file and directory, which distributions point
    // at the store they maintain.
    if (::SSL_CTX_set_default_verify_paths(handle) != 1) {
        return {nullptr, failure("cannot load the trusted authorities", openSslText())};
    }
    if (!extraCaFile.empty() && ::SSL_CTX_load_verify_locations(handle, extraCaFile.c_str(), nullptr) != 1) {
        return {nullptr, failure("cannot load " + extraCaFile, openSslText())};
    }
    ::SSL_CTX_set_verify(handle, SSL_VERIFY_PEER, nullptr);
    // Unlike most of OpenSSL, this call returns 0 on success.
    if (::SSL_CTX_set_alpn_protos(handle, alpnOffer, sizeof alpnOffer - 1) != 0) {
        return {nullptr, failure("cannot set the protocol offer", openSslText())};
    }
    return {std::move(context), {}};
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
    std::error_code ec;
    const asio::ip::address address = asio::ip::make_address(serverName, ec);
    if (!ec) {
        // Bytes rather than text, so that an IPv6 zone, meaningless to the certificate, is left out.
        int ok = 0;
        if (address.is_v4()) {
            const auto bytes = address.to_v4().to_bytes();
            ok = ::X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size());
        } else {
            const auto bytes = address.to_v6().to_bytes();
            ok = ::X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size());
        }
        if (ok != 1) return failure({}, "cannot expect address " + serverName);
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

std::string handshakeFailure(SSL* ssl, const std::error_code& ec) {
    // A refused certificate ends the handshake with a generic "certificate verify failed"; the reason
    // itself is kept apart, in the verify result.
    const long verdict = ::SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
        return failure("failed to verify certificate",
                       http::lowerAscii(::X509_verify_cert_error_string(verdict)));
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        return failure("handshake", errors::Cause::closedByProxy);
    }
    if (ec.category() == std::system_category()) return failure("handshake", ec);
    if (ec.category() == asio::error::get_ssl_category()) {
        // asio's message appends the library's name in parentheses; the reason alone reads better.
        const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
        if (reason) return failure({}, http::lowerAscii(reason));
    }
    return failure({}, http::lowerAscii(ec.message()));
}

bool choseHttp2(SSL* ssl) {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    ::SSL_get0_alpn_selected(ssl, &chosen, &length);
    return length == 2 && std::memcmp(chosen, "h2", 2) == 0;
}

}  // namespace

asio::awaitable<TlsResult> tlsHandshake(asio::ip::tcp::socket socket, std::string serverName,
                                        std::chrono::milliseconds limit, std::string extraCaFile) {
    Context own;
    const Context* context = &systemContext();
    if (!extraCaFile.empty()) {
        own = makeContext(extraCaFile);
        context = &own;
    }
    if (!context->error.empty()) co_return TlsResult{nullptr, context->error};

    // The SSL object holds its own reference to the context, so a test's own context may go before it.
    auto stream = std::make_unique<TlsStream>(std::move(socket), *context->context);
    SSL* ssl = stream->native_handle();
    std::string expectError = expectPeer(ssl, serverName);
    if (!expectError.empty()) co_return TlsResult{nullptr, std::move(expectError)};

    asio::steady_timer timer(stream->get_executor(), limit);
    auto handshaking = stream->async_handshake(asio::ssl::stream_base::client, nothrow);
    auto expiring = timer.async_wait(nothrow);
    const auto outcome = co_await (std::move(handshaking) || std::move(expiring));
    if (outcome.index() == 1) co_return TlsResult{nullptr, failure({}, "handshake timeout")};
    const auto [handshakeError] = std::get<0>(outcome);
    if (handshakeError) co_return TlsResult{nullptr, handshakeFailure(ssl, handshakeError)};

    if (choseHttp2(ssl))
        co_return TlsResult{nullptr, "proxy chose HTTP/2, which this transport does not speak"};
    co_return TlsResult{std::move(stream), {}};
}

}  // namespace client
