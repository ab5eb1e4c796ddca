// One request and its answer on one connection: a writing coroutine sends the request (and streams
// its body) while the exchange reads the answer, so an early answer is seen at once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <string>

#include "client/repeat_rule.hpp"
#include "client/request_body.hpp"
#include "client/request_plan.hpp"
#include "client/response.hpp"
#include "client/upstream_conn.hpp"

namespace client {

class Transport;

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
    ExchangeFailure failure;  // what the transport needs to know to try the request on another connection
};

// Runs on the connection's loop. On success the response body owns the connection.
asio::awaitable<ExchangeOutcome> runExchange(Transport& transport, ConnPtr conn, ExchangePlan& plan);

// "read tcp 127.0.0.1:5000->127.0.0.1:80: read: connection reset by peer" and the like.
std::string describeRead(const UpstreamConn& conn, const std::error_code& ec);

}  // namespace client
