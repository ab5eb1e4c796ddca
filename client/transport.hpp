// The one upstream transport: a round trip takes an outgoing request and returns the answer's head
// with its body as a stream, over pooled persistent connections.
#pragma once

#include <chrono>
#include <string>

#include "client/pool.hpp"
#include "client/request_body.hpp"
#include "client/response.hpp"
#include "http/header_set.hpp"
#include "http/url.hpp"
#include "runtime/task.hpp"

namespace client {

struct ProxyConfig;

struct OutgoingRequest {
    std::string method;
    http::Url url;
    std::string host;  // the Host to send; empty: the URL's host and port
    http::HeaderSet headers;
    std::shared_ptr<RequestBody> body;  // never null; may have declared nothing
};

struct RoundTripResult {
    Response response;
    std::string error;  // the failing operation's description, empty on success
    bool ok() const { return error.empty(); }
};

// Every limit the transport works to, with its reason.
struct TransportSettings {
    // Opening a connection: name resolution, every address tried, then the SOCKS5 or TLS handshake
    // with a proxy, until the connection is usable.
    std::chrono::milliseconds dialTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds bodyProbe{200};              // how long to wait for the first byte of a body
                                                           // that such methods rarely carry
    std::chrono::seconds continueTimeout{1};               // for the upstream's "100 Continue"
    std::chrono::milliseconds tlsHandshakeTimeout{10000};  // with an https proxy
    std::chrono::milliseconds writeFinishWait{50};         // a write still going when the answer ended
    size_t maxResponseHead = 10 * 1024 * 1024;             // per head, counted afresh after interim ones
    int maxInterimResponses = 5;
    PoolLimits pool;  // 2 idle per pool, 100 in all, 90 s
};

class Transport {
  public:
    // `proxies` stands in for the process's proxy configuration, which is otherwise read from the
    // environment at the first exchange; tests use it. It must outlive the transport.
    explicit Transport(TransportSettings settings = {}, const ProxyConfig* proxies = nullptr)
        : settings_(settings), proxies_(proxies), pool_(settings.pool) {}

    // Safe to call from any number of tasks on any loops at once. The exchange runs on the caller's
    // loop, with a connection of that loop (a pooled one of another loop is carried over to it).
    runtime::Task<RoundTripResult> roundTrip(OutgoingRequest& request);

    const TransportSettings& settings() const { return settings_; }
    // A connection whose answer was read to the end, on its loop: to a round trip waiting for one of
    // its pool, or back to its pool, watched while idle.
    void giveBack(ConnPtr conn);
    Pool& pool() { return pool_; }

  private:
    TransportSettings settings_;
    const ProxyConfig* proxies_;  // nullptr: proxyConfigOnce()
    Pool pool_;
};

}  // namespace client
