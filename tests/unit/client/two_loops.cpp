#include "two_loops.hpp"

#include "no_body.hpp"
#include "runtime/spawn.hpp"

namespace clienttest {

namespace {

using namespace std::chrono_literals;

// Generous for a loaded machine: a wait that runs out is a failure, never a measurement.
constexpr auto patience = 20s;
// For the end of what a case left under way: a dial held back tries again within seconds of being
// let through, a few times over on a slow machine.
constexpr auto settleLimit = 40s;
constexpr auto settlePoll = 10ms;

bool arrives(std::future<void>& event) {
    return event.wait_for(patience) == std::future_status::ready;
}

}  // namespace

TwoLoops::TwoLoops(client::PoolLimits pool) {
    client::TransportSettings settings;
    settings.pool = pool;
    transport_.emplace(settings, &direct_);
    for (size_t i = 0; i < loops_.size(); ++i) {
        std::error_code ec;
        loops_[i] = runtime::Loop::create(ec);
        if (loops_[i]) threads_[i] = std::thread([&loop = *loops_[i]] { loop.run(); });
    }
}

void TwoLoops::SetUp() {
    ASSERT_TRUE(loops_[0] && loops_[1]) << "no loops to be had";
    ASSERT_TRUE(upstream.listening()) << "the upstream cannot listen";
}

TwoLoops::~TwoLoops() {
    settle();
    for (auto& each : loops_) {
        if (each) each->stop();
    }
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void TwoLoops::settle() {
    if (!loops_[0] || !loops_[1] || !upstream.listening()) return;
    // A dial held back goes through at its next try, and its connection then goes idle.
    EXPECT_TRUE(upstream.acceptAgain());
    // An answer nobody read goes, on its loop, as a client that lets go of it would have it go.
    for (Trip& trip : trips_) {
        if (trip.arrived.wait_for(0s) != std::future_status::ready) continue;  // failed already
        if (!trip.bodyTaken) {
            trip.bodyTaken = true;
            runtime::spawn(loop(trip.loop), release(trip));
        }
        EXPECT_TRUE(arrives(trip.readDone));
    }
    // Then every connection the loops hold to the upstream is one the pool holds idle: no dial is
    // under way, no connection is on its way to a waiter or back to the pool. Nothing is left on the
    // loops that stopping them would cut short.
    const auto end = std::chrono::steady_clock::now() + settleLimit;
    while (upstream.theirConnections() != static_cast<int>(transport_->pool().idleCount())) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "the loops still work on connections to the upstream";
            return;
        }
        std::this_thread::sleep_for(settlePoll);
    }
}

TwoLoops::Trip& TwoLoops::startOn(int index, const std::string& path) {
    Trip& trip = trips_.emplace_back();
    trip.loop = index;
    trip.request.method = "GET";
    trip.request.url = http::parseUrl("http://127.0.0.1:" + std::to_string(upstream.port()) + path).url;
    trip.request.body = std::make_shared<NoBody>();
    runtime::spawn(loop(index), run(trip));
    EXPECT_TRUE(arrives(trip.waited)) << "the round trip for " << path << " did not begin";
    return trip;
}

runtime::Task<void> TwoLoops::run(Trip& trip) {
    runtime::Loop& home = loop(trip.loop);
    // Posted before the round trip begins, so it runs once the round trip has first stopped to wait
    // (the loop runs what is posted after the tasks that are ready): everything up to that point
    // happens in this one turn of the loop.
    home.post([&trip] { trip.waiting.set_value(); });
    client::RoundTripResult result = co_await transport_->roundTrip(trip.request);
    if (runtime::Loop::current() != &home) trip.stayedOnItsLoop = false;
    trip.result = std::move(result);
    trip.answered.set_value();
}

TwoLoops::Trip& TwoLoops::roundTripOn(int index, const std::string& path) {
    Trip& trip = startOn(index, path);
    EXPECT_TRUE(arrives(trip.arrived)) << "no answer for " << path;
    return trip;
}

runtime::Task<void> TwoLoops::readToEnd(Trip& trip) {
    runtime::Loop& home = loop(trip.loop);
    client::ResponseBody& body = *trip.result.response.body;
    char buf[4096];
    for (int reads = 0; reads < 100; ++reads) {  // the answers here are two bytes long
        auto [ec, n] = co_await body.read(buf, sizeof buf);
        if (runtime::Loop::current() != &home) trip.stayedOnItsLoop = false;
        if (ec) {
            trip.bodyError = ec.message();
            break;
        }
        if (n == 0) break;
        trip.body.append(buf, n);
    }
    // Let go of it here, on the loop its connection belongs to.
    trip.result.response.body.reset();
    trip.read.set_value();
}

runtime::Task<void> TwoLoops::release(Trip& trip) {
    trip.result.response.body.reset();
    trip.read.set_value();
    co_return;
}

Answer TwoLoops::finish(Trip& trip) {
    if (!arrives(trip.arrived)) return {"no answer in time", 0, {}};
    if (!trip.result.ok()) return {trip.result.error, 0, {}};
    trip.bodyTaken = true;
    runtime::spawn(loop(trip.loop), readToEnd(trip));
    if (!arrives(trip.readDone)) return {"the body was not read in time", 0, {}};
    if (!trip.stayedOnItsLoop) return {"the exchange went on on another loop", 0, {}};
    return {trip.bodyError, trip.result.response.status, trip.body};
}

Answer TwoLoops::exchangeOn(int index, const std::string& path) {
    return finish(startOn(index, path));
}

}  // namespace clienttest
