#include "client/dial_race.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "runtime/event.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

namespace client {

namespace {

using Clock = runtime::Loop::Clock;
using runtime::Side;
using runtime::Task;

// The head start of the first address family (RFC 8305's connection attempt delay): long enough that a
// working first family usually wins alone, short enough that a broken one (IPv6 routed into a void,
// say) costs little.
constexpr auto fallbackDelay = std::chrono::milliseconds(300);
// However many addresses share the time left, each keeps enough for a handshake over a slow link.
constexpr auto minAttemptTime = std::chrono::seconds(2);

// The addresses of one family, tried one after another.
struct Lane {
    std::vector<DialTarget> targets;
    runtime::Socket* connecting = nullptr;  // the attempt in flight, so that a winner elsewhere can end it
    std::optional<errors::OpError> firstError;
    bool finished = false;
};

// Shared by the race and its two lanes, which all run on one loop, so nothing here needs a lock. The
// lanes hold it until they end, which may be after the race has returned.
struct Race {
    Race(runtime::Loop& l, Clock::time_point end)
        : loop(l), deadline(end), fallbackAt(Clock::now() + fallbackDelay), over(l), fallbackStart(l) {}

    bool decided() const { return won || (lanes[0].finished && lanes[1].finished); }

    runtime::Loop& loop;
    Clock::time_point deadline;
    Clock::time_point fallbackAt;  // when the second lane starts unless the first runs out earlier
    runtime::Event over;           // the race waits on it; set once decided()
    runtime::Event fallbackStart;  // the second lane waits on it until fallbackAt; set to cut that short
    Lane lanes[2];
    bool won = false;
    runtime::Socket winner;  // until the race takes it
    SocketAddress winnerAddress;
};

// Each address still to try gets an equal share of the time left, at least minAttemptTime, never past
// the deadline: one address that swallows packets must not use up the time of those behind it.
Clock::time_point attemptDeadline(Clock::time_point now, Clock::time_point deadline, size_t remaining) {
    const Clock::duration left = deadline - now;
    Clock::duration share = left / static_cast<Clock::rep>(remaining);
    if (share < minAttemptTime) share = std::min<Clock::duration>(left, minAttemptTime);
    return now + share;
}

// One attempt of a lane. Returns why it failed, or nothing when it won or another lane did.
Task<std::optional<errors::OpError>> attempt(Race& race, Lane& lane, const DialTarget& target,
                                             size_t remaining) {
    const Clock::time_point until = attemptDeadline(Clock::now(), race.deadline, remaining);
    Attempt tried = co_await connectOnce(race.loop, target, until, &lane.connecting);
    if (race.won) co_return std::nullopt;
    if (tried.failure) co_return std::move(tried.failure);

    race.won = true;
    race.winner = std::move(tried.socket);
    race.winnerAddress = target.address;
    for (Lane& other : race.lanes) {
        // Closing ends the other lane's connect at once, and with it the handshake the kernel was
        // still trying; that lane wakes to find the race won.
        if (other.connecting) other.connecting->close();
    }
    race.fallbackStart.set();
    race.over.set();
    co_return std::nullopt;
}

Task<void> runLane(std::shared_ptr<Race> race, int index) {
    Lane& lane = race->lanes[index];
    if (index == 1) co_await race->fallbackStart.waitFor(race->fallbackAt - Clock::now());
    for (size_t i = 0; i < lane.targets.size() && !race->won; ++i) {
        std::optional<errors::OpError> failed =
            co_await attempt(*race, lane, lane.targets[i], lane.targets.size() - i);
        if (failed && !lane.firstError) lane.firstError = std::move(failed);
    }
    lane.finished = true;
    // With the first family out of addresses, waiting out the rest of its head start helps nobody.
    if (index == 0) race->fallbackStart.set();
    if (race->decided()) race->over.set();
}

}  // namespace

errors::OpError dialFailure(std::string address, std::string step, std::error_code cause,
                            std::string detail) {
    return {"dial", "tcp", std::move(address), std::move(step), cause, std::move(detail)};
}

Task<Attempt> connectOnce(runtime::Loop& loop, DialTarget target, Clock::time_point until,
                          runtime::Socket** connecting) {
    Attempt out;
    const auto now = Clock::now();
    if (now >= until) {
        out.failure = dialFailure(target.text, {}, errors::Cause::timeout);
        co_return out;
    }
    std::error_code ec;
    runtime::Socket socket = runtime::Socket::open(loop, target.address.family(), ec);
    if (ec) {
        out.failure = dialFailure(target.text, "socket", ec);
        co_return out;
    }
    if (connecting) *connecting = &socket;
    runtime::Deadline limit(loop, until - now, socket, Side::Write);
    const std::error_code connectError = co_await socket.connect(target.address.get(), target.address.length);
    limit.cancel();
    if (connecting) *connecting = nullptr;
    if (connectError) {
        out.failure = limit.fired() ? dialFailure(target.text, {}, errors::Cause::timeout)
                                    : dialFailure(target.text, "connect", connectError);
        co_return out;
    }
    out.socket = std::move(socket);
    co_return out;
}

Task<RaceOutcome> raceConnect(runtime::Loop& loop, std::vector<DialTarget> targets,
                              Clock::time_point deadline) {
    auto race = std::make_shared<Race>(loop, deadline);
    const int firstFamily = targets.front().address.family();
    for (DialTarget& target : targets) {
        race->lanes[target.address.family() == firstFamily ? 0 : 1].targets.push_back(std::move(target));
    }
    for (int i = 0; i < 2; ++i) {
        if (race->lanes[i].targets.empty()) {
            race->lanes[i].finished = true;
        } else {
            runtime::spawn(loop, runLane(race, i));
        }
    }
    co_await race->over.wait();

    RaceOutcome outcome;
    if (race->won) {
        outcome.socket = std::move(race->winner);
        outcome.peer = race->winnerAddress;
    } else {
        outcome.failure = race->lanes[0].firstError ? race->lanes[0].firstError : race->lanes[1].firstError;
    }
    co_return outcome;
}

}  // namespace client
