// Temporary, while the upstream client still runs on Asio: it goes with the last user of Asio.
//
// One thread's two event loops. The thread runs Asio's io_context, which watches the runtime loop's
// descriptor and, whenever it is readable, runs the runtime's ready work until none is left, so that
// the server's tasks and the client's Asio coroutines share the thread without either blocking the
// other. Everything of a Host is used from its own thread, except stop().
#pragma once

#include <asio/io_context.hpp>

#include <memory>
#include <system_error>

#include "runtime/loop.hpp"
#include "runtime/task.hpp"

namespace asio_bridge {

class Host {
  public:
    // Null with `ec` set when the runtime loop cannot be had.
    static std::unique_ptr<Host> create(std::error_code& ec);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    asio::io_context& io() noexcept { return io_; }
    runtime::Loop& loop() noexcept { return *loop_; }

    // Runs both loops on the calling thread until stop().
    void run();
    // Any thread.
    void stop() { io_.stop(); }
    // The Host whose run() is on the calling thread's stack, or null.
    static Host* current() noexcept;

  private:
    explicit Host(std::unique_ptr<runtime::Loop> loop) : loop_(std::move(loop)) {}

    // Destroyed after the io_context: Asio handlers still pending at the end may refer to the loop.
    std::unique_ptr<runtime::Loop> loop_;
    asio::io_context io_{1};
};

// Starts `task` on `loop`, which is the calling thread's, and runs it (and whatever else is ready)
// before returning, unless this is called from within the loop's own round, which then runs it.
void startHere(runtime::Loop& loop, runtime::Task<void> task);

}  // namespace asio_bridge
