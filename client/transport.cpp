#include "client/transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>

#include "client/dial.hpp"
#include "client/exchange.hpp"
#include "http/header_lines.hpp"
#include "http/upstream_request.hpp"
#include "logging/logger.hpp"

namespace client {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// %q: the bytes double-quoted, with anything unprintable escaped.
std::string quoted(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

// Watches a connection while it is idle: the upstream closing it, bytes nobody asked for, or 90 s of
// idleness all end it. A watcher that finds the connection taken by an exchange leaves it alone.
asio::awaitable<void> watchIdle(Pool& pool, ConnPtr conn, unsigned generation,
                                std::chrono::seconds idleTimeout) {
    asio::steady_timer timer(conn->socket.get_executor(), idleTimeout);
    auto woke = co_await (conn->socket.async_wait(asio::ip::tcp::socket::wait_read, nothrow) ||
                          timer.async_wait(nothrow));
    if (!pool.remove(conn, generation)) co_return;
    if (woke.index() == 0) {
        char buf[256];
        std::error_code ec;
        const size_t n = conn->socket.read_some(asio::buffer(buf), ec);
        const std::string_view got(buf, n);
        // An HTTP/1.x 408 is a server saying goodbye to an idle client: expected, not worth a line.
        const bool farewell = got.size() >= 12 && got.substr(0, 7) == "HTTP/1." && got.substr(8, 4) == " 408";
        if (n > 0 && !farewell) {
            const std::string err = ec ? ec.message() : "<nil>";
            logging::logLine("Unsolicited response received on idle HTTP channel starting with " +
                             quoted(got) + "; err=" + err);
        }
    }
    std::error_code ignored;
    conn->socket.close(ignored);
}

// co_spawn hands results back through a default-constructed slot, which a socket cannot be.
asio::awaitable<std::optional<DialResult>> dialHere(std::string host, std::string port,
                                                    std::chrono::steady_clock::time_point deadline) {
    co_return co_await dialTcp(std::move(host), std::move(port), deadline);
}

bool repeatable(const OutgoingRequest& r) {
    if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || r.method == "TRACE") return true;
    return r.headers.has("Idempotency-Key") || r.headers.has("X-Idempotency-Key");
}

}  // namespace

void Transport::giveBack(const ConnPtr& conn) {
    if (!conn->in.empty()) {
        // Bytes beyond the answer: nobody asked for them, and the next answer could not be trusted.
        asio::post(conn->socket.get_executor(), [conn] {
            std::error_code ignored;
            conn->socket.close(ignored);
        });
        return;
    }
    for (const ConnPtr& extra : pool_.put(conn)) {
        asio::post(extra->socket.get_executor(), [extra] {
            std::error_code ignored;
            extra->socket.close(ignored);
        });
    }
    if (conn->idle) {
        asio::co_spawn(conn->socket.get_executor(),
                       watchIdle(pool_, conn, conn->generation, settings_.pool.idleTimeout), asio::detached);
    }
}

asio::awaitable<RoundTripResult> Transport::roundTrip(OutgoingRequest& request) {
    RoundTripResult result;
    const std::string hostname = http::hostnameOf(request.url);
    std::string port = http::portOf(request.url);
    if (port.empty()) port = "80";
    const std::string key = "http://" + hostname + ":" + port;

    ExchangePlan plan;
    plan.method = request.method;
    plan.body = request.body;
    plan.addedGzip = http::shouldAddGzip(request.headers, request.method);

    // The framing depends on whether there is a body at all, which for some methods is only known by
    // looking: a client may announce a body and send none.
    bool hasBody = !request.body->declaredEmpty();
    if (hasBody && http::methodUsuallyLacksBody(request.method)) {
        const bool ready = co_await request.body->waitForData(settings_.bodyProbe);
        if (ready) {
            plan.bodyPrefix.resize(4096);
            auto [ec, n] = co_await request.body->read(plan.bodyPrefix.data(), plan.bodyPrefix.size());
            if (ec) {
                result.error = "http: error reading request body: " + ec.message();
                co_return result;
            }
            plan.bodyPrefix.resize(n);
            if (n == 0) hasBody = false;
        }
    }
    http::OutgoingHead head;
    head.method = request.method;
    head.requestTarget = request.url.requestURI();
    const http::HostValue host = http::cleanHost(request.host, request.url.host);
    head.host = host.valid ? host.value : "";
    head.headers = &request.headers;
    head.addAcceptEncodingGzip = plan.addedGzip;
    if (request.method == "CONNECT" && hasBody) {
        head.framing = http::OutgoingHead::Framing::Raw;
        plan.bodyMode = BodyMode::Raw;
    } else if (hasBody) {
        head.framing = http::OutgoingHead::Framing::Chunked;
        plan.bodyMode = BodyMode::Chunked;
    } else {
        head.framing = http::needsZeroLength(request.method) ? http::OutgoingHead::Framing::ContentLengthZero
                                                             : http::OutgoingHead::Framing::None;
    }
    plan.expectContinue =
        hasBody && http::headerValueContainsToken(request.headers.first("Expect"), "100-continue");
    const std::string headBytes = http::writeRequestHead(head);
    const bool mayRepeat = !hasBody && repeatable(request);

    for (;;) {
        std::vector<ConnPtr> expired;
        ConnPtr conn = pool_.take(key, expired);
        for (const ConnPtr& old : expired) {
            asio::post(old->socket.get_executor(), [old] {
                std::error_code ignored;
                old->socket.close(ignored);
            });
        }
        if (!conn) {
            auto strand = asio::make_strand(co_await asio::this_coro::executor);
            const auto deadline = std::chrono::steady_clock::now() + settings_.dialTimeout;
            // The new connection lives on a strand of its own, where all its operations will run.
            std::optional<DialResult> dialed =
                co_await asio::co_spawn(strand, dialHere(hostname, port, deadline), asio::use_awaitable);
            if (!dialed->error.empty()) {
                result.error = dialed->error;
                co_return result;
            }
            conn = std::make_shared<UpstreamConn>(std::move(dialed->socket), key);
        }
        plan.head = headBytes;
        const bool reused = conn->reused;
        auto executor = conn->socket.get_executor();
        ExchangeOutcome outcome =
            co_await asio::co_spawn(executor, runExchange(*this, conn, plan), asio::use_awaitable);
        if (outcome.error.empty()) {
            result.response = std::move(outcome.response);
            co_return result;
        }
        if (outcome.staleConnection && reused && mayRepeat) continue;
        result.error = outcome.error;
        co_return result;
    }
}

}  // namespace client
