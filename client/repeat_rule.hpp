// When a request whose exchange failed goes again on another connection.
#pragma once

#include <string_view>

#include "http/header_set.hpp"

namespace client {

// What the exchange knew of its connection when it ended without an answer.
struct ExchangeFailure {
    // The connection had carried an exchange before and broke before the first byte of the answer:
    // the upstream closed it while it sat idle.
    bool staleConnection = false;
    bool nothingWritten = false;  // not a byte of the request reached the connection
    // The connection was dropped before anything was written on it: it had received bytes nobody
    // asked for, or the upstream had closed it.
    bool unused = false;
};

// GET, HEAD, OPTIONS and TRACE, or any request with an idempotency key, may reach the upstream twice.
bool isRepeatable(std::string_view method, const http::HeaderSet& headers);

// An unused connection is as if never taken: always. A stale one: only for a request without a body
// (which could not be read again), and only when the upstream cannot have seen it or seeing it twice
// does no harm. Anything else fails the round trip.
bool tryOnAnother(const ExchangeFailure& failure, std::string_view method, const http::HeaderSet& headers,
                  bool hasBody);

}  // namespace client
