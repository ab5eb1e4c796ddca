// TLS over a connection already open to an https proxy: the proxy's certificate checked against the
// system's trusted authorities and the proxy's name, and HTTP/1.1 agreed on as the protocol inside.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace client {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

struct TlsResult {
    std::unique_ptr<TlsStream> stream;  // set exactly when error is empty
    // "tls: handshake timeout", "tls: failed to verify certificate: hostname mismatch",
    // "proxy chose HTTP/2, which this transport does not speak"
    std::string error;
};

// Runs the client handshake on `socket` with `serverName` (the proxy's host as its URL gives it: a name,
// or a bracket-less IP literal) both as the name to send and the one the certificate must hold; a
// literal is checked against the certificate's IP addresses and, as RFC 6066 asks, not sent. Gives up
// after `limit`. On failure the connection is closed. `extraCaFile` is for tests only: one more
// authority to trust on top of the system's, in a context of that call's own; production leaves it
// empty and shares one context across the process.
asio::awaitable<TlsResult> tlsHandshake(asio::ip::tcp::socket socket, std::string serverName,
                                        std::chrono::milliseconds limit, std::string extraCaFile = {});

}  // namespace client
