// One request and its answer on one connection: a writing coroutine sends the request (and streams
// its body) while the exchange reads the answer, so an early answer is seen at once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <string>

#include "client/request_body.hpp"
#include "client/response.hpp"
#include "client/upstream_conn.hpp"

namespace client {

class Transport;

// How the body goes on the wire; decided before a connection is chosen, since the body can be read
// only once.
enum class BodyMode { None, Chunked, Raw };

struct ExchangePlan {
    std::string head;  // the request head, ready to send
    std::string method;
    std::shared_ptr<RequestBody> body;  // shared with the writer, which may outlive the round trip
    BodyMode bodyMode = BodyMode::None;
    std::string bodyPrefix;  // body bytes already read while deciding the framing
    bool bodyEnded = false;  // the prefix is the whole body
    bool expectContinue = false;
    bool addedGzip = false;
};

// Shared by the writing coroutine and whoever reads the answer; used only on the connection's loop.
struct WriteState {
    explicit WriteState(const asio::any_io_executor& ex) : continueTimer(ex), doneTimer(ex) {}

    bool finished = false;
    bool headStarted = false;     // the head has been handed to the connection
    bool headLost = false;        // and its write failed before a byte of it went out
    bool headPartlySent = false;  // part of the head went out before the writer took over the rest
    std::error_code error;
    std::string errorText;      // the description when the body could not be read or written
    bool bodyWithheld = false;  // a final answer came before "100 Continue": the body was never sent

    enum class Continue { Waiting, Send, Skip } go = Continue::Waiting;
    asio::steady_timer continueTimer;  // cancelled to wake the writer
    asio::steady_timer doneTimer;      // cancelled when the writer finishes
};

struct ExchangeOutcome {
    Response response;
    std::string error;
    // The connection had carried an exchange before and broke before the first byte of the answer:
    // the upstream closed it while it sat idle, and the request may be tried on another.
    bool staleConnection = false;
    bool nothingWritten = false;  // not a byte of the request reached the connection
    // The connection was dropped before anything was written on it: it had received bytes nobody
    // asked for, or the upstream had closed it. The request goes on another connection as if this one
    // had never been taken.
    bool unused = false;
};

// Runs on the connection's loop. On success the response body owns the connection.
asio::awaitable<ExchangeOutcome> runExchange(Transport& transport, ConnPtr conn, ExchangePlan& plan);

// "read tcp 127.0.0.1:5000->127.0.0.1:80: read: connection reset by peer" and the like.
std::string describeRead(const UpstreamConn& conn, const std::error_code& ec);

}  // namespace client
