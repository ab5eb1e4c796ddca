#include "server/connection.hpp"

#include <variant>

#include "http/request_head.hpp"
#include "http/version.hpp"
#include "runtime/event.hpp"
#include "runtime/frame_memory.hpp"
#include "runtime/spawn.hpp"
#include "server/body_reader.hpp"
#include "server/conn_io.hpp"

namespace server {

namespace {

// What the server reads and throws away of a body the handler left unread, so that the connection can
// carry the next request; beyond this it is cheaper for everyone to close.
constexpr std::uint64_t maxPostHandlerDrain = 256 * 1024;
// An OPTIONS * request may carry a small body, read and dropped; a larger one ends the connection.
constexpr std::uint64_t maxOptionsBody = 4096;

// Deals with whatever the handler left of the request body. Returns true when the connection must be
// closed gracefully because too much (or an unknown amount) of the body is still on its way.
runtime::Task<bool> settleBody(BodyReader& body, ResponseWriter& writer) {
    if (body.atEnd()) co_return false;
    if (body.failed()) {
        writer.forceClose();
        co_return true;
    }
    if (body.expectsContinue() && !body.continueSent()) {
        // The client may send the body after a timeout of its own, or never: the next bytes cannot
        // be told apart from a new request.
        writer.forceClose();
        co_return true;
    }
    // (co_await is kept out of compound expressions: g++ 12 miscompiles some of them.)
    const bool drained = co_await body.discard(maxPostHandlerDrain);
    if (!drained) writer.forceClose();
    co_return !drained;
}

// One request on the connection, from its head to the end of its answer; true when the connection
// stays open for the next one. A frame of its own, so that a request's head and buffers exist only
// while the request does, and an idle connection costs only its record (Idle, below). One frame for
// all of it: the head is parsed where it is then served.
runtime::Task<bool> serveNext(ConnIo& io, const Handler& handler) {
    http::RequestHeadState state;
    http::RequestHeadResult parsed = http::parseRequestHead(state, io.buffered());
    while (std::holds_alternative<http::NeedMore>(parsed)) {
        const runtime::IoResult got = co_await io.fill();
        if (got.ec) co_return false;
        if (got.bytes == 0) {
            // A client that stops sending in the middle of a head is told so; one that closes between
            // requests, or a connection that fails, gets nothing.
            if (io.buffered().empty()) co_return false;
            parsed = http::Reject{http::RejectKind::Malformed};
            break;
        }
        parsed = http::parseRequestHead(state, io.buffered());
    }
    if (auto* reject = std::get_if<http::Reject>(&parsed)) {
        co_await io.write(http::rejectionResponse(*reject));
        co_await io.flush();
        if (reject->kind == http::RejectKind::TooLarge) co_await io.closeGracefully();
        co_return false;
    }
    auto& complete = std::get<http::Complete>(parsed);
    io.consume(complete.consumed);
    http::RequestHead& head = complete.head;

    ResponseContext ctx;
    ctx.head = head.method == "HEAD";
    ctx.http11 = http::atLeast11(head.versionMajor, head.versionMinor);
    ctx.clientWantsClose = head.closeRequested;
    ctx.wants10KeepAlive = head.keepAliveRequested;
    ResponseWriter writer(io, ctx);
    BodyReader body(io, head, writer);

    bool unreadBody = false;
    if (head.expectOther) {
        writer.header().set("Connection", "close");
        writer.writeHeader(417);
    } else if (head.method == "OPTIONS" && head.target == "*") {
        // Asks about the server itself, not a resource: answered here and never forwarded.
        writer.header().set("Content-Length", "0");
        const bool drained = co_await body.discard(maxOptionsBody);
        if (!drained) {
            writer.forceClose();
            unreadBody = true;
        }
    } else if (auto target = http::parseTarget(head.method, head.target)) {
        Request request{head, *target, body};
        co_await handler(writer, request);
    } else {
        // A target that is no URL at all is a malformed request like any other.
        co_await io.write(http::rejectionResponse(http::Reject{http::RejectKind::Malformed}));
        co_await io.flush();
        co_return false;
    }

    if (writer.aborted()) {
        // Only closing shows the client that the answer it got is not whole.
        co_await writer.finish();
        co_return false;
    }

    // Settled before the head goes out where possible, so that the answer can say it closes.
    // A body read to its end, as a request without one always is, leaves nothing to settle.
    const bool committedEarly = writer.committed();
    if (!committedEarly && !unreadBody && !body.atEnd()) {
        const bool left = co_await settleBody(body, writer);
        unreadBody = left;
    }
    const std::error_code ec = co_await writer.finish();
    if (committedEarly && !unreadBody && !writer.mustClose() && !body.atEnd()) {
        const bool left = co_await settleBody(body, writer);
        unreadBody = left;
    }

    if (ec || io.writeFailed() || head.http2Preface) co_return false;
    if (unreadBody) {
        co_await io.closeGracefully();
        co_return false;
    }
    co_return !writer.mustClose();
}

// What the end of a connection tells: nobody, or a task waiting on an event.
struct NobodyTold {
    void ended() const noexcept {}
};
struct EventSet {
    runtime::Event* event;
    void ended() const noexcept { event->set(); }
};

template <class Tell>
void waitIdle(runtime::Socket socket, const Handler& handler, Tell tell);

// Requests one after another, from the bytes `first` that woke the connection, as long as the client
// has sent more; then the connection goes back to waiting idle, or ends (its socket closes with this
// frame). Empty `first`: the client has closed, or the connection failed, while it was idle.
template <class Tell>
runtime::Detached serveBusy(runtime::Socket socket, runtime::ReceiveBuffer first, const Handler& handler,
                            Tell tell) {
    bool idle = !first.empty();
    if (idle) {
        ConnIo io(socket, std::move(first));
        for (;;) {
            const bool keepOpen = co_await serveNext(io, handler);
            if (!keepOpen || io.buffered().empty()) {
                idle = keepOpen;
                break;
            }
        }
    }
    if (idle) {
        waitIdle(std::move(socket), handler, tell);
    } else {
        tell.ended();
    }
}

// An idle connection: the receive it waits in, which holds its socket, in no frame at all, with no
// buffer (the receive takes one only when bytes come) and nothing of the requests before or after. A
// client may keep thousands of connections open and quiet, and each should cost little more than the
// system's share. Once the receive is over, this record is gone and a frame serves what came.
template <class Tell>
struct Idle : runtime::ParkedReceive {
    const Handler* handler;
    [[no_unique_address]] Tell tell;

    Idle(runtime::Socket&& s, const Handler& h, Tell t)
        : ParkedReceive(std::move(s), kindOf), handler(&h), tell(t) {}
    static void* operator new(std::size_t size) { return runtime::allocateFrame(size); }
    static void operator delete(void* block, std::size_t size) noexcept { runtime::freeFrame(block, size); }

    // From the loop, in the middle of its work: nothing is served here, only a frame scheduled to.
    static void over(runtime::IoOp& op) {
        auto* idle = static_cast<Idle*>(&op);
        if (idle->ec) idle->buffer.release();
        runtime::Socket socket = idle->takeSocket();
        runtime::Loop& loop = socket.loop();
        const runtime::Detached busy =
            serveBusy(std::move(socket), std::move(idle->buffer), *idle->handler, idle->tell);
        delete idle;
        runtime::start(loop, busy);
    }
    static constexpr runtime::IoOpKind kindOf = aloneKind(&over);
};

// A third of what a frame waiting in the same receive took, the socket's registration aside.
static_assert(sizeof(Idle<NobodyTold>) <= 80);

template <class Tell>
void waitIdle(runtime::Socket socket, const Handler& handler, Tell tell) {
    auto* idle = new Idle<Tell>(std::move(socket), handler, tell);
    if (idle->startAlone()) Idle<Tell>::over(*idle);
}

}  // namespace

runtime::Task<void> serveConnection(runtime::Socket socket, const Handler& handler) {
    runtime::Event ended(socket.loop());
    waitIdle(std::move(socket), handler, EventSet{&ended});
    co_await ended.wait();
}

void startConnection(runtime::Socket socket, const Handler& handler) {
    waitIdle(std::move(socket), handler, NobodyTold{});
}

}  // namespace server
