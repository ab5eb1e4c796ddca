#include "two_loops.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "no_body.hpp"

namespace clienttest {

namespace {

using namespace std::chrono_literals;

// Generous for a loaded machine: a wait that runs out is a failure, never a measurement.
constexpr auto patience = 20s;

bool arrives(std::future<void>& event) {
    return event.wait_for(patience) == std::future_status::ready;
}

}  // namespace

TwoLoops::TwoLoops(client::PoolLimits pool) {
    client::TransportSettings settings;
    settings.pool = pool;
    transport_.emplace(settings, &direct_);
    for (int i = 0; i < 2; ++i) {
        guards_[i].emplace(loop(i).get_executor());
        threads_[i] = std::thread([this, i] { loop(i).run(); });
    }
}

TwoLoops::~TwoLoops() {
    // What is still under way (a dial that cannot get through, the watches over idle connections) is
    // dropped with the loops, not finished.
    for (int i = 0; i < 2; ++i) {
        guards_[i].reset();
        loop(i).stop();
    }
    for (auto& thread : threads_) thread.join();
}

TwoLoops::Trip& TwoLoops::startOn(int index, const std::string& path) {
    Trip& trip = trips_.emplace_back();
    trip.loop = index;
    trip.request.method = "GET";
    trip.request.url = http::parseUrl("http://127.0.0.1:" + std::to_string(upstream.port()) + path).url;
    trip.request.body = std::make_shared<NoBody>();
    asio::co_spawn(loop(index), run(trip), asio::detached);
    EXPECT_TRUE(arrives(trip.waited)) << "the round trip for " << path << " did not begin";
    return trip;
}

asio::awaitable<void> TwoLoops::run(Trip& trip) {
    // Queued before the round trip begins, so it runs once the round trip has first stopped to wait:
    // everything up to that point happens in this one turn of the loop.
    asio::post(loop(trip.loop), [&trip] { trip.waiting.set_value(); });
    client::RoundTripResult result = co_await transport_->roundTrip(trip.request);
    trip.result = std::move(result);
    trip.answered.set_value();
}

TwoLoops::Trip& TwoLoops::roundTripOn(int index, const std::string& path) {
    Trip& trip = startOn(index, path);
    EXPECT_TRUE(arrives(trip.arrived)) << "no answer for " << path;
    return trip;
}

asio::awaitable<void> TwoLoops::readToEnd(Trip& trip) {
    client::ResponseBody& body = *trip.result.response.body;
    char buf[4096];
    for (int reads = 0; reads < 100; ++reads) {  // the answers here are two bytes long
        auto [ec, n] = co_await body.read(buf, sizeof buf);
        if (ec) {
            trip.bodyError = ec.message();
            break;
        }
        if (n == 0) break;
        trip.body.append(buf, n);
    }
    // Let go of here, on the loop its connection belongs to.
    trip.result.response.body.reset();
    trip.read.set_value();
}

Answer TwoLoops::finish(Trip& trip) {
    if (!arrives(trip.arrived)) return {"no answer in time", 0, {}};
    if (!trip.result.ok()) return {trip.result.error, 0, {}};
    asio::co_spawn(loop(trip.loop), readToEnd(trip), asio::detached);
    if (!arrives(trip.readDone)) return {"the body was not read in time", 0, {}};
    return {trip.bodyError, trip.result.response.status, trip.body};
}

Answer TwoLoops::exchangeOn(int index, const std::string& path) {
    return finish(startOn(index, path));
}

}  // namespace clienttest
