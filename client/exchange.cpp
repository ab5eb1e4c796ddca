#include "client/exchange.hpp"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <variant>

#include "client/idle_bytes.hpp"
#include "client/transport.hpp"
#include "errors/op_error.hpp"
#include "http/chunked.hpp"
#include "http/response_head.hpp"

namespace client {

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t readChunk = 16384;

std::string describeWrite(const UpstreamConn& conn, const std::error_code& ec) {
    return errors::describe({"write", "tcp", conn.endpoints, "write", ec, {}});
}

void finishWrite(WriteState& state) {
    state.finished = true;
    state.doneTimer.cancel();
}

// Waits until "100 Continue" arrived, a final answer came first, or the wait ran out.
asio::awaitable<void> awaitContinue(WriteState& state, std::chrono::steady_clock::duration limit) {
    if (state.go != WriteState::Continue::Waiting) co_return;
    state.continueTimer.expires_after(limit);
    co_await state.continueTimer.async_wait(nothrow);
    if (state.go == WriteState::Continue::Waiting) state.go = WriteState::Continue::Send;
}

// The writing side of an exchange. It owns copies of all it needs, since it may go on streaming the
// body after the answer has been handed out.
asio::awaitable<void> writeRequest(ConnPtr conn, std::string head, std::shared_ptr<RequestBody> body,
                                   BodyMode mode, std::string prefix, bool bodyEnded, bool expectContinue,
                                   std::chrono::steady_clock::duration continueLimit,
                                   std::shared_ptr<WriteState> state) {
    state->headStarted = true;
    auto [ec, written] = co_await conn->writeAll(head);
    if (ec) {
        state->headLost = written == 0 && !state->headPartlySent;
        state->error = ec;
        state->errorText = describeWrite(*conn, ec);
        finishWrite(*state);
        co_return;
    }
    if (mode == BodyMode::None) {
        finishWrite(*state);
        co_return;
    }
    if (expectContinue) {
        co_await awaitContinue(*state, continueLimit);
        if (state->go == WriteState::Continue::Skip) {
            state->bodyWithheld = true;
            finishWrite(*state);
            co_return;
        }
    }
    const bool chunked = mode == BodyMode::Chunked;
    std::string frame;
    std::string buf(readChunk, '\0');
    std::string_view pending = prefix;
    bool ended = bodyEnded;
    for (;;) {
        if (pending.empty() && !ended) {
            auto [rec, n] = co_await body->read(buf.data(), buf.size());
            if (rec) {
                // The client's body broke off: the upstream must not take what was sent as complete.
                state->error = rec;
                state->errorText = "http: error reading request body: " + rec.message();
                conn->close();
                finishWrite(*state);
                co_return;
            }
            if (n == 0) ended = true;
            pending = std::string_view(buf.data(), n);
        }
        frame.clear();
        if (chunked) {
            http::appendChunk(frame, pending);  // nothing for an empty piece
            if (ended) http::appendLastChunk(frame, http::HeaderSet{});
        } else {
            frame.append(pending);
        }
        pending = {};
        if (!frame.empty()) {
            auto [fec, fn] = co_await conn->writeAll(frame);
            if (fec) {
                state->error = fec;
                state->errorText = describeWrite(*conn, fec);
                finishWrite(*state);
                co_return;
            }
        }
        if (ended) break;
    }
    finishWrite(*state);
}

// A bodiless request over plain TCP nearly always fits the socket's send buffer whole, so it is sent
// at once, without a writing coroutine of its own. Returns false when the writer is still needed:
// for a body, over TLS, or with a head the socket did not take whole (then `plan.head` holds the
// rest and the state says that part of it went out).
bool sendBodilessAtOnce(UpstreamConn& conn, ExchangePlan& plan, WriteState& state) {
    if (plan.bodyMode != BodyMode::None || conn.tls) return false;
    const ssize_t n = ::send(conn.socket().native_handle(), plan.head.data(), plan.head.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(plan.head.size())) {
        state.headStarted = true;
        finishWrite(state);
        return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        state.headStarted = true;
        state.headLost = true;
        state.error = std::error_code(errno, asio::error::get_system_category());
        state.errorText = describeWrite(conn, state.error);
        finishWrite(state);
        return true;
    }
    if (n > 0) {
        state.headPartlySent = true;
        plan.head.erase(0, static_cast<size_t>(n));
    }
    return false;
}

}  // namespace

std::string describeRead(const UpstreamConn& conn, const std::error_code& ec) {
    if (ec == asio::error::eof) return "EOF";
    return errors::describe({"read", "tcp", conn.endpoints, "read", ec, {}});
}

asio::awaitable<ExchangeOutcome> runExchange(Transport& transport, ConnPtr conn, ExchangePlan& plan) {
    ExchangeOutcome out;
    // What reached the connection while it sat in the pool, which its watch had not yet seen when this
    // exchange took it. Bytes, read as this request's answer, would fail an exchange that did nothing
    // wrong; the upstream's close would fail a request with a body for good, since such a request is
    // never repeated. Either way the connection was no longer idle, and the request goes on another.
    // Only a connection that has been idle is looked at (its generation counts its idle periods, and
    // the pool's lock taken by the hand-over orders this read after the count), so an upstream that
    // greets or drops every new connection still fails the exchange instead of being dialled for ever.
    // Over TLS only the close counts: records may arrive unasked there, and the watch judges those.
    if (conn->generation > 0 && conn->in.empty()) {
        const Peeked waiting = peek(*conn);
        if (waiting == Peeked::Closed) {
            conn->close();
            out.failure.unused = true;
            co_return out;
        }
        if (waiting == Peeked::Bytes && !conn->tls) {
            dropUnsolicited(*conn);
            out.failure.unused = true;
            co_return out;
        }
    }
    const auto& settings = transport.settings();
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<WriteState>(executor);
    if (!sendBodilessAtOnce(*conn, plan, *state)) {
        asio::co_spawn(
            executor,
            writeRequest(conn, std::move(plan.head), plan.body, plan.bodyMode, std::move(plan.bodyPrefix),
                         plan.bodyEnded, plan.expectContinue, settings.continueTimeout, state),
            asio::detached);
    }

    const bool reused = conn->reused;
    conn->reused = true;
    bool sawAnyByte = !conn->in.empty();
    int interim = 0;
    for (;;) {
        http::ResponseHeadState headState(settings.maxResponseHead);
        http::ResponseHeadResult result;
        for (;;) {
            result = http::parseResponseHead(headState, conn->in);
            if (!std::holds_alternative<http::ResponseNeedMore>(result)) break;
            const size_t old = conn->in.size();
            conn->in.resize(old + readChunk);
            auto [ec, n] = co_await conn->readSome(conn->in.data() + old, readChunk);
            conn->in.resize(old + n);
            if (n > 0) sawAnyByte = true;
            if (ec) {
                if (state->finished && state->error) {
                    out.error = state->errorText;
                } else if (ec == asio::error::eof && !conn->in.empty()) {
                    out.error = "unexpected EOF";
                } else {
                    out.error = describeRead(*conn, ec);
                }
                // A write that failed on a reused connection says as much about the upstream having
                // closed it as a read that did.
                out.failure.staleConnection = reused && !sawAnyByte;
                out.failure.nothingWritten = !state->headStarted || state->headLost;
                conn->close();
                co_return out;
            }
        }
        if (auto* failed = std::get_if<http::ResponseFailed>(&result)) {
            out.error = failed->description;
            conn->close();
            co_return out;
        }
        auto& complete = std::get<http::ResponseComplete>(result);
        conn->in.erase(0, complete.consumed);
        http::ResponseHead& head = complete.head;
        if (http::isInterim(head.statusCode)) {
            if (++interim > settings.maxInterimResponses) {
                out.error = "too many 1xx informational responses";
                conn->close();
                co_return out;
            }
            if (head.statusCode == 100 && state->go == WriteState::Continue::Waiting) {
                state->go = WriteState::Continue::Send;
                state->continueTimer.cancel();
            }
            continue;
        }
        // A final answer: a body still waiting for "100 Continue" is never sent.
        if (state->go == WriteState::Continue::Waiting) {
            state->go = WriteState::Continue::Skip;
            state->continueTimer.cancel();
        }
        auto plan2 = http::planResponseBody(head, plan.method, plan.addedGzip);
        if (!plan2.error.empty()) {
            out.error = plan2.error;
            conn->close();
            co_return out;
        }
        const bool reusable = !plan2.close && head.statusCode > 199;
        out.response.status = head.statusCode;
        out.response.versionMajor = head.versionMajor;
        out.response.versionMinor = head.versionMinor;
        out.response.headers = std::move(head.headers);
        out.response.body =
            std::make_unique<ResponseBody>(transport, std::move(conn), plan2, reusable, state);
        co_return out;
    }
}

}  // namespace client
