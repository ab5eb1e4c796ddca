// What the runtime's tests share: a loop run until a test task ends or a generous limit passes, and
// loopback sockets.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "runtime/loop.hpp"
#include "runtime/socket.hpp"
#include "runtime/task.hpp"

namespace runtime_test {

using namespace std::chrono_literals;

// Far beyond what any of these tests needs on a loaded machine; reaching it is a failure, not a wait.
constexpr auto testLimit = 20s;

// The backend the tests' loops run on: BREVLO_TEST_BACKEND=io_uring or epoll, else the process's
// default. A loop asked for io_uring where the kernel refuses it runs on epoll.
runtime::Backend testBackend();
std::unique_ptr<runtime::Loop> makeLoop();

// Runs `loop` on the calling thread until `task` ends (true) or `limit` passes (false).
bool runUntilDone(runtime::Loop& loop, runtime::Task<void> task,
                  runtime::Loop::Clock::duration limit = testLimit);

// Stops `loop` when `limit` passes, unless disarmed first; for loops run some other way.
class Watchdog {
  public:
    Watchdog(runtime::Loop& loop, runtime::Loop::Clock::duration limit);
    bool expired() const { return expired_; }
    void disarm() { timer_.cancel(); }

  private:
    struct Timer : runtime::TimerNode {
        Watchdog* owner = nullptr;
    };
    runtime::Loop& loop_;
    bool expired_ = false;
    Timer timer_;
};

sockaddr_in loopback(std::uint16_t port);

// A listening socket on 127.0.0.1 with a port of the kernel's choice, registered with `loop`.
runtime::Socket listenOnLoopback(runtime::Loop& loop, std::uint16_t& port);

// Both ends of one loopback connection, each registered with `loop`: client first.
struct Connection {
    runtime::Socket client;
    runtime::Socket server;
};
runtime::Task<Connection> connectPair(runtime::Loop& loop);

// Closes `socket` with a reset rather than an orderly end: its peer's next operation fails.
void resetConnection(runtime::Socket& socket);

// Bytes that differ from their neighbours, so that a byte lost, repeated or moved shows.
std::string pattern(std::size_t size, std::size_t seed = 0);

// Receives into `into` until `size` bytes came or the stream or an error ended it.
runtime::Task<std::error_code> receiveAll(runtime::Socket& socket, std::string& into, std::size_t size);

// Sends all of `text`; the send's error, if any.
runtime::Task<std::error_code> sendText(runtime::Socket& to, std::string text);
// Sends `bytes` with one call on the socket's descriptor, past its loop, as a peer of it would; a
// failure of the test unless the socket takes them whole.
void sendRaw(const runtime::Socket& to, const std::string& bytes);
// Whether the peer `at` reads the end of its stream within about `limit`, looking each millisecond
// past its loop, as the far end of a closed connection would.
runtime::Task<bool> seesEndWithin(runtime::Loop& loop, const runtime::Socket& at,
                                  std::chrono::milliseconds limit);

}  // namespace runtime_test
