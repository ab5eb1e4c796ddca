#include "proxy/handle_request.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/target.hpp"
#include "http/url.hpp"
#include "http/url_prefix.hpp"
#include "logging/logger.hpp"
#include "proxy/client_body.hpp"
#include "proxy/config.hpp"
#include "proxy/transport.hpp"
#include "runtime/frame_allocator.hpp"
#include "runtime/spare_buffers.hpp"

namespace {

// The answer to a request that could not be forwarded: a one-line Russian text, never sniffed.
runtime::Task<void> errorResponse(server::ResponseWriter& w, const std::string& text) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(500);
    co_await w.write(text + "\n");
}

// Below this many bytes left, a body is not worth a pipe of its own.
constexpr std::uint64_t spliceFrom = 128 * 1024;

// Where what is left of a large body can go from socket to socket without being copied through this
// process, when both sides allow it.
struct Passage {
    runtime::Socket* from = nullptr;
    runtime::Socket* to = nullptr;
    std::uint64_t bytes = 0;
};

std::optional<Passage> passageFor(server::ResponseWriter& w, client::ResponseBody& body) {
    Passage p;
    std::uint64_t room = 0;
    p.from = body.passage(p.bytes);
    if (!p.from || p.bytes < spliceFrom) return std::nullopt;
    p.to = w.passage(room);
    if (!p.to) return std::nullopt;
    p.bytes = std::min(p.bytes, room);
    return p;
}

// Streams the upstream body to the client until it ends or either side fails. Neither failure is
// logged. An upstream that breaks off aborts the answer, so that the client never takes a truncated body
// for a whole one; a client that goes away simply ends the relay.
runtime::Task<void> relayBody(server::ResponseWriter& w, client::ResponseBody& body) {
    const size_t blockSize = body.decodes() ? buffers::decodeBlockSize : buffers::relayBlockSize;
    buffers::RelayBlock buf;
    bool direct = true;  // until no pipe can be had
    for (;;) {
        if (const auto passage = direct ? passageFor(w, body) : std::nullopt) {
            buf.reset();  // nothing is copied while the pipe carries the body, however long it takes
            const runtime::SpliceResult moved =
                co_await passage->from->spliceTo(*passage->to, passage->bytes);
            body.passed(moved.taken);
            w.passed(moved.delivered);
            if (moved.noPipe) {
                direct = false;
            } else if (moved.ec && moved.destinationFailed) {
                co_return;  // the client went away
            } else if (moved.ec || moved.taken < passage->bytes) {
                w.abort();  // the upstream broke off, or closed before the body's end
                co_return;
            }
        }
        if (!buf) buf = buffers::takeRelayBlock(blockSize);
        auto [rec, n] = co_await body.read(buf.get(), blockSize);
        if (n > 0) {
            // The body's last bytes carry the end of the answer's framing with them.
            const std::error_code wec = co_await w.write(std::string_view(buf.get(), n), body.ended());
            if (wec) co_return;
        }
        if (rec) w.abort();
        if (rec || n == 0) co_return;
    }
}

// The upstream's part of every log line and URL. The configuration is never written once serving has
// begun, so this is worked out on the first request and shared by every loop from then on.
struct Upstream {
    std::string port;  // in decimal, as the log line and the URL write it
    http::UrlPrefix prefix;
};

const Upstream& theUpstream() {
    static const Upstream upstream = [] {
        std::string port = std::to_string(config.Ostrel.Port);
        http::UrlPrefix prefix(config.Ostrel.Host, port);
        return Upstream{std::move(port), std::move(prefix)};
    }();
    return upstream;
}

}  // namespace

runtime::Task<void> handleRequest(server::ResponseWriter& w, server::Request& r) {
    const Upstream& upstream = theUpstream();
    const std::string target = http::targetText(r.target);
    logging::logLine(
        {"Получен запрос | URL: ", target, " | Проксирование на ", config.Ostrel.Host, ":", upstream.port});

    client::OutgoingRequest outgoing;
    if (!upstream.prefix.joinOrigin(r.target, target, outgoing.url)) {
        // Joined as text, unchecked: whatever the configuration holds shows up in the parse below.
        buffers::SpareString joined;
        joined->append(upstream.prefix.text()).append(target);
        http::UrlResult url = http::parseUrl(*joined);
        if (!url.ok()) {
            logging::logLine({"Ошибка при создании прокси-запроса | Ошибка: ", url.error});
            co_await errorResponse(w, "Ошибка при создании прокси-запроса");
            co_return;
        }
        outgoing.url = std::move(url.url);
    }

    auto body = std::allocate_shared<ClientBody>(runtime::FrameAllocator<ClientBody>{}, r.body);
    outgoing.method = r.head.method;
    outgoing.host = config.Ostrel.Host;  // the host alone, whatever the port
    // Every header as received, hop-by-hop ones included; nothing reads the request's set after this.
    outgoing.headers = std::move(r.head.headers);
    outgoing.body = body;

    // Not bound to the client's connection: a client that leaves does not cancel the exchange.
    client::RoundTripResult result = co_await customTransport.roundTrip(outgoing);
    if (!result.ok()) {
        logging::logLine({"Ошибка при выполнении прокси-запроса | Ошибка: ", result.error});
        co_await errorResponse(w, "Ошибка при выполнении прокси-запроса");
        co_await body->detach();
        co_return;
    }

    client::Response& response = result.response;
    w.header() = std::move(response.headers);  // the answer's header set is the writer's, and still empty
    w.writeHeader(response.status);
    co_await relayBody(w, *response.body);
    response.body->close();
    co_await body->detach();
}
