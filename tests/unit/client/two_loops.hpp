// Two loops sharing one transport to a counting upstream on loopback, as the service runs one loop per
// CPU. Each loop is a runtime::Loop run by a thread of its own; that is known here and nowhere else, so
// the cases name loops by number and ask for round trips on them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/proxy_env.hpp"
#include "client/transport.hpp"
#include "counting_upstream.hpp"
#include "runtime/loop.hpp"
#include "runtime/task.hpp"

namespace clienttest {

// What a round trip came to: its failure, or the status and the whole body.
struct Answer {
    std::string error;
    int status = 0;
    std::string body;
};

class TwoLoops : public ::testing::Test {
  protected:
    static constexpr int A = 0;
    static constexpr int B = 1;

    struct Trip;  // a round trip under way; the cases only hand it back

    explicit TwoLoops(client::PoolLimits pool = {});
    ~TwoLoops() override;
    void SetUp() override;

    // A round trip for `path` on `loop`, its answer read to the end there, so that its connection goes
    // back to the pool from that loop.
    Answer exchangeOn(int loop, const std::string& path);
    // A round trip whose answer has arrived with its body left unread: its connection stays in use
    // until finish().
    Trip& roundTripOn(int loop, const std::string& path);
    // Starts a round trip and returns once it has gone as far as it can without waiting: for a
    // connection, say, or for the answer.
    Trip& startOn(int loop, const std::string& path);
    // Waits for the trip's answer and reads its body to the end on the trip's loop.
    Answer finish(Trip& trip);

    CountingUpstream upstream;

  private:
    runtime::Task<void> run(Trip& trip);
    runtime::Task<void> readToEnd(Trip& trip);
    runtime::Task<void> release(Trip& trip);
    // Waits until nothing the cases set going is still under way on the loops.
    void settle();
    runtime::Loop& loop(int index) { return *loops_.at(static_cast<size_t>(index)); }

    // Declared before the transport, which is destroyed first: the idle connections it still holds
    // take their watches off the loops' timers.
    std::array<std::unique_ptr<runtime::Loop>, 2> loops_;
    std::thread threads_[2];
    client::ProxyConfig direct_;
    std::optional<client::Transport> transport_;
    std::list<Trip> trips_;
};

// Filled in on the trip's loop; each promise is kept once what comes before it is written.
struct TwoLoops::Trip {
    int loop = 0;
    client::OutgoingRequest request;
    std::promise<void> waiting;
    std::future<void> waited = waiting.get_future();

    client::RoundTripResult result;
    // The round trip and the reading of its body resumed on the trip's own loop each time, as
    // everything of an exchange must.
    bool stayedOnItsLoop = true;
    std::promise<void> answered;
    std::future<void> arrived = answered.get_future();

    bool bodyTaken = false;  // by finish() or at the end; the test thread's
    std::string body;
    std::string bodyError;
    std::promise<void> read;
    std::future<void> readDone = read.get_future();
};

}  // namespace clienttest
