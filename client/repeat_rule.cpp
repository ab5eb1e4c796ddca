/*
 * Decides from the failure flags, the method and the headers whether a request may be sent again.
 */
#include "client/repeat_rule.hpp"

namespace client {

bool isRepeatable(std::string_view method, const http::HeaderSet& headers) {
    if (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE") return true;
    return headers.has("Idempotency-Key") || headers.has("X-Idempotency-Key");
}

bool tryOnAnother(const ExchangeFailure& failure, std::string_view method, const http::HeaderSet& headers,
                  bool hasBody) {
    if (failure.unused) return true;
    // With nothing written even a POST without a body qualifies; otherwise isRepeatable decides.
    return failure.staleConnection && !hasBody && (failure.nothingWritten || isRepeatable(method, headers));
}

}  // namespace client
