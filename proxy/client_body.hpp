// The incoming request body handed to the upstream transport as the outgoing body.
#pragma once

#include <coroutine>

#include "client/request_body.hpp"
#include "runtime/task.hpp"
#include "server/body_reader.hpp"

// The transport reads the body from its exchange's writing task, which may hold this body for longer
// than the handler runs. Before the handler returns, detach() ends all of that, so the server can
// take over the connection again: the reader lives in the request's frame, so after detach() nothing
// here touches it. Everything runs on the client connection's loop.
class ClientBody : public client::RequestBody {
  public:
    explicit ClientBody(server::BodyReader& reader)
        : reader_(reader), declaredEmpty_(reader.declaredEmpty()) {}

    runtime::Task<std::pair<std::error_code, size_t>> read(char* dst, size_t cap) override;
    bool declaredEmpty() const override { return declaredEmpty_; }
    // After detach() it returns at once, and the read that follows fails.
    runtime::Task<bool> waitForData(std::chrono::milliseconds wait) override;

    // A read or wait still in progress is cancelled and waited for; later reads fail at once.
    runtime::Task<void> detach();

  private:
    struct Settled;
    void settle();

    server::BodyReader& reader_;
    const bool declaredEmpty_;
    bool detached_ = false;
    int inFlight_ = 0;
    std::coroutine_handle<> settledWaiter_;  // detach(), waiting for the read or wait in progress
};
