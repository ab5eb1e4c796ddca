#include "client/exchange.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <variant>

#include "client/idle_bytes.hpp"
#include "client/transport.hpp"
#include "errors/op_error.hpp"
#include "http/chunked.hpp"
#include "http/response_head.hpp"
#include "runtime/frame_allocator.hpp"
#include "runtime/spawn.hpp"

namespace client {

namespace {

constexpr size_t readChunk = 16384;

std::string describeWrite(UpstreamConn& conn, const std::error_code& ec) {
    return errors::describe({"write", "tcp", conn.endpoints(), "write", ec, {}});
}

void finishWrite(WriteState& state) {
    state.finished = true;
    state.done.set();
}

void decideContinue(WriteState& state, WriteState::Continue go) {
    state.go = go;
    state.continueDecided.set();
}

// Waits until "100 Continue" arrived, a final answer came first, or the wait ran out.
runtime::Task<void> awaitContinue(WriteState& state, std::chrono::steady_clock::duration limit) {
    if (state.go != WriteState::Continue::Waiting) co_return;
    co_await state.continueDecided.waitFor(limit);
    if (state.go == WriteState::Continue::Waiting) state.go = WriteState::Continue::Send;
}

// The writing side of an exchange. It owns copies of all it needs but the connection, since it may go
// on streaming the body after the answer has been handed out; whoever lets go of the connection
// before the writer has finished leaves it in the state (WriteState::orphan), which the writer holds.
runtime::Task<void> writeRequest(UpstreamConn& conn, std::string head, std::shared_ptr<RequestBody> body,
                                 BodyMode mode, std::string prefix, bool bodyEnded, bool expectContinue,
                                 std::chrono::steady_clock::duration continueLimit,
                                 std::shared_ptr<WriteState> state) {
    state->headStarted = true;
    const runtime::IoResult sentHead = co_await conn.writeAll(head);
    if (sentHead.ec) {
        state->headLost = sentHead.bytes == 0 && !state->headPartlySent;
        state->error = sentHead.ec;
        state->errorText = describeWrite(conn, sentHead.ec);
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
                conn.close();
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
            const runtime::IoResult sent = co_await conn.writeAll(frame);
            if (sent.ec) {
                state->error = sent.ec;
                state->errorText = describeWrite(conn, sent.ec);
                finishWrite(*state);
                co_return;
            }
        }
        if (ended) break;
    }
    finishWrite(*state);
}

// A bodiless request over plain TCP nearly always fits the socket's send buffer whole, so it is sent
// at once, without a writing task of its own. Returns false when the writer is still needed: for a
// body, over TLS, or with a head the socket did not take whole (then `plan.head` holds the rest and
// the state says that part of it went out).
bool sendBodilessAtOnce(UpstreamConn& conn, ExchangePlan& plan, WriteState& state) {
    if (plan.bodyMode != BodyMode::None || conn.tls) return false;
    const ssize_t n =
        ::send(conn.socket().fd(), plan.head.data(), plan.head.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(plan.head.size())) {
        state.headStarted = true;
        finishWrite(state);
        return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        state.headStarted = true;
        state.headLost = true;
        state.error = std::error_code(errno, std::system_category());
        state.errorText = describeWrite(conn, state.error);
        finishWrite(state);
        return true;
    }
    if (n > 0) {
        state.headPartlySent = true;
        plan.head.remove_prefix(static_cast<size_t>(n));
    }
    return false;
}

// "read tcp 127.0.0.1:5000->127.0.0.1:80: read: connection reset by peer" and the like; "EOF" for
// the end of the stream (no error).
std::string describeRead(UpstreamConn& conn, const std::error_code& ec) {
    if (!ec) return "EOF";
    return errors::describe({"read", "tcp", conn.endpoints(), "read", ec, {}});
}

}  // namespace

void letGo(ConnPtr conn, WriteState& state) {
    conn->close();
    if (!state.finished) state.orphan = std::move(conn);
}

runtime::Task<ExchangeOutcome> runExchange(Transport& transport, ConnPtr conn, ExchangePlan& plan) {
    ExchangeOutcome out;
    // What reached the connection while it sat in the pool, which its watch had not yet seen when this
    // exchange took it. Bytes, read as this request's answer, would fail an exchange that did nothing
    // wrong; the upstream's close would fail a request with a body for good, since such a request is
    // never repeated. Either way the connection was no longer idle, and the request goes on another.
    // Only a connection that has been idle is looked at (the pool counts its idle periods, and the
    // pool's lock taken by the hand-over orders this read after the count), so an upstream that
    // greets or drops every new connection still fails the exchange instead of being dialled for ever.
    // Over TLS only the close counts: records may arrive unasked there, and the watch judges those.
    if (conn->idlePeriods > 0 && conn->in.empty()) {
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
    auto state = std::allocate_shared<WriteState>(runtime::FrameAllocator<WriteState>{}, conn->loop());
    if (!sendBodilessAtOnce(*conn, plan, *state)) {
        runtime::spawn(conn->loop(), writeRequest(*conn, std::string(plan.head), plan.body, plan.bodyMode,
                                                  std::move(plan.bodyPrefix), plan.bodyEnded,
                                                  plan.expectContinue, settings.continueTimeout, state));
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
            const runtime::IoResult got = co_await conn->receiveMore();
            if (got.bytes > 0) {
                sawAnyByte = true;
                continue;
            }
            if (state->finished && state->error) {
                out.error = state->errorText;
            } else if (!got.ec && !conn->in.empty()) {
                out.error = "unexpected EOF";
            } else {
                out.error = describeRead(*conn, got.ec);
            }
            // A write that failed on a reused connection says as much about the upstream having
            // closed it as a read that did.
            out.failure.staleConnection = reused && !sawAnyByte;
            out.failure.nothingWritten = !state->headStarted || state->headLost;
            letGo(std::move(conn), *state);
            co_return out;
        }
        if (auto* failed = std::get_if<http::ResponseFailed>(&result)) {
            out.error = failed->description;
            letGo(std::move(conn), *state);
            co_return out;
        }
        auto& complete = std::get<http::ResponseComplete>(result);
        conn->in.erase(0, complete.consumed);
        http::ResponseHead& head = complete.head;
        if (http::isInterim(head.statusCode)) {
            if (++interim > settings.maxInterimResponses) {
                out.error = "too many 1xx informational responses";
                letGo(std::move(conn), *state);
                co_return out;
            }
            if (head.statusCode == 100 && state->go == WriteState::Continue::Waiting) {
                decideContinue(*state, WriteState::Continue::Send);
            }
            continue;
        }
        // A final answer: a body still waiting for "100 Continue" is never sent.
        if (state->go == WriteState::Continue::Waiting) decideContinue(*state, WriteState::Continue::Skip);
        auto bodyPlan = http::planResponseBody(head, plan.method, plan.addedGzip);
        if (!bodyPlan.error.empty()) {
            out.error = bodyPlan.error;
            letGo(std::move(conn), *state);
            co_return out;
        }
        const bool reusable = !bodyPlan.close && head.statusCode > 199;
        out.response.status = head.statusCode;
        out.response.versionMajor = head.versionMajor;
        out.response.versionMinor = head.versionMinor;
        out.response.headers = std::move(head.headers);
        out.response.body =
            std::make_unique<ResponseBody>(transport, std::move(conn), bodyPlan, reusable, std::move(state));
        co_return out;
    }
}

}  // namespace client
