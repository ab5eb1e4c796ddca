// The incoming request body handed to the upstream transport as the outgoing body.
#pragma once

#include <asio/any_io_executor.hpp>

#include <coroutine>

#include "client/request_body.hpp"
#include "runtime/task.hpp"
#include "server/body_reader.hpp"

// The transport reads the body from its own connection's writing coroutine, in Asio, on the client
// connection's thread, where the server's reader lives on the runtime loop (or carried over to it, for
// a connection that stays on another thread). Before the handler returns, detach() ends all of that, so
// the server can take over the connection again: the reader lives in the request's frame, while the
// transport's writer may hold this body for longer, so after detach() nothing here touches the reader.
class ClientBody : public client::RequestBody {
  public:
    // `clientThread`: the Asio executor of the thread that serves the client's connection.
    ClientBody(server::BodyReader& reader, asio::any_io_executor clientThread)
        : reader_(reader), executor_(std::move(clientThread)), declaredEmpty_(reader.declaredEmpty()) {}

    asio::awaitable<std::pair<std::error_code, size_t>> read(char* dst, size_t cap) override;
    bool declaredEmpty() const override { return declaredEmpty_; }
    // After detach() it returns at once, and the read that follows fails.
    asio::awaitable<bool> waitForData(std::chrono::milliseconds wait) override;

    // On the client's thread. A read or wait still in progress is cancelled and waited for; later
    // reads fail at once.
    runtime::Task<void> detach();

  private:
    struct Settled;

    // On the client's thread, reaching the reader through its runtime loop.
    asio::awaitable<std::pair<std::error_code, size_t>> readThere(char* dst, size_t cap);
    asio::awaitable<bool> waitThere(std::chrono::milliseconds wait);
    runtime::Task<std::pair<std::error_code, size_t>> readHere(char* dst, size_t cap);
    runtime::Task<bool> waitHere(std::chrono::milliseconds wait);
    void settle();

    server::BodyReader& reader_;
    asio::any_io_executor executor_;
    const bool declaredEmpty_;
    bool detached_ = false;
    int inFlight_ = 0;
    std::coroutine_handle<> settledWaiter_;  // detach(), waiting for the read or wait in progress
};
