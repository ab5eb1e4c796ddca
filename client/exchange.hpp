// One request and its answer on one connection: a writing task sends the request (and streams its
// body) while the exchange reads the answer, so an early answer is seen at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/repeat_rule.hpp"
#include "client/request_body.hpp"
#include "client/request_plan.hpp"
#include "client/response.hpp"
#include "client/upstream_conn.hpp"
#include "runtime/event.hpp"
#include "runtime/task.hpp"

namespace client {

class Transport;

struct ExchangePlan {
    // The request head, ready to send; the round trip's, which outlives each exchange of it.
    std::string_view head;
    std::string method;
    std::shared_ptr<RequestBody> body;  // shared with the writer, which may outlive the round trip
    BodyMode bodyMode = BodyMode::None;
    std::string bodyPrefix;  // body bytes already read while deciding the framing
    bool bodyEnded = false;  // the prefix is the whole body
    bool expectContinue = false;
    bool addedGzip = false;
};

// Shared by the writing task and whoever reads the answer; used only on the connection's loop.
struct WriteState {
    explicit WriteState(runtime::Loop& loop) : continueDecided(loop), done(loop) {}

    bool finished = false;
    bool headStarted = false;     // the head has been handed to the connection
    bool headLost = false;        // and its write failed before a byte of it went out
    bool headPartlySent = false;  // part of the head went out before the writer took over the rest
    std::error_code error;
    std::string errorText;      // the description when the body could not be read or written
    bool bodyWithheld = false;  // a final answer came before "100 Continue": the body was never sent

    enum class Continue { Waiting, Send, Skip } go = Continue::Waiting;
    runtime::Event continueDecided;  // set once `go` is no longer Waiting
    runtime::Event done;             // set when the writer finishes

    // The connection, when its reader let go of it while the writer still works on it: it lives
    // until the writer (whose operations on it were cancelled by its close) has ended.
    ConnPtr orphan;
};

struct ExchangeOutcome {
    Response response;
    std::string error;
    ExchangeFailure failure;  // what the transport needs to know to try the request on another connection
};

// Closes the connection and lets go of it; while the writer still works on it, it goes to the state,
// to live until the writer has ended.
void letGo(ConnPtr conn, WriteState& state);

// Runs on the connection's loop, which is the caller's. On success the response body owns the
// connection.
runtime::Task<ExchangeOutcome> runExchange(Transport& transport, ConnPtr conn, ExchangePlan& plan);

}  // namespace client
