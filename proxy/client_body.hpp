// The incoming request body handed to the upstream transport as the outgoing body.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "client/request_body.hpp"
#include "server/body_reader.hpp"

// The transport reads the body from its own connection's writing coroutine, on the client connection's
// loop, where the server's reader lives (or carried over to it, for a connection that stays on
// another loop). Before the handler returns, detach() ends all of that, so the server can take over
// the connection again: the reader lives in the request's frame, while the transport's writer may hold
// this body for longer, so after detach() nothing here touches the reader.
class ClientBody : public client::RequestBody {
  public:
    ClientBody(server::BodyReader& reader, asio::any_io_executor clientExecutor)
        : reader_(reader),
          executor_(std::move(clientExecutor)),
          settled_(executor_),
          declaredEmpty_(reader.declaredEmpty()) {}

    asio::awaitable<std::pair<std::error_code, size_t>> read(char* dst, size_t cap) override;
    bool declaredEmpty() const override { return declaredEmpty_; }
    // After detach() it returns at once, and the read that follows fails.
    asio::awaitable<bool> waitForData(std::chrono::milliseconds wait) override;

    // Runs on the client's loop. A read or wait still in progress is aborted; later reads fail at once.
    asio::awaitable<void> detach();

  private:
    asio::awaitable<std::pair<std::error_code, size_t>> readHere(char* dst, size_t cap);
    asio::awaitable<bool> waitHere(std::chrono::milliseconds wait);
    void settle();

    server::BodyReader& reader_;
    asio::any_io_executor executor_;
    asio::steady_timer settled_;  // wakes detach() when the last read or wait in progress has ended
    const bool declaredEmpty_;
    bool detached_ = false;
    int inFlight_ = 0;
};
