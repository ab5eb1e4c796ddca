// The idle upstream connections, one pool per way of reaching the upstream.
//
// The rules, all enforced here: at most 2 idle connections per pool and 100 in all (beyond that the one
// idle for longest goes); a connection idle for more than 90 s is never handed out; the most recently
// used idle connection is taken first. The lock is held only to take or give back.
//
// A connection in the pool is the pool's alone. Its socket stays registered with the loop it last
// worked on, which watches it while it is idle (a watch that names it by its idle period, never by a
// pointer): the upstream closing it, bytes nobody asked for, or the idle time running out take it
// out again. An exchange of another loop that takes it carries it over (Socket::takeOver); the old
// loop's watch, if it fires late, finds it gone from the pool and does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/dial_waiter.hpp"
#include "client/upstream_conn.hpp"

namespace client {

struct PoolLimits {
    size_t perPool = 2;
    size_t total = 100;
    std::chrono::seconds idleTimeout{90};
};

class Pool {
  public:
    explicit Pool(PoolLimits limits = {}) : limits_(limits) {}
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The freshest usable idle connection of the pool, or null. Stale ones met on the way are put into
    // `expired` for the caller to close outside the lock.
    ConnPtr take(const std::string& key, std::vector<ConnPtr>& expired);
    // As take(); when there is none, `waiter`, a round trip about to open a connection of this pool,
    // is registered in the same step, so that a connection given back from then on is delivered to it
    // instead of going idle while the new one is opened. Null then.
    ConnPtr takeOrWait(const std::string& key, const std::shared_ptr<DialWaiter>& waiter,
                       std::vector<ConnPtr>& expired);
    // The waiting round trip has its connection, whichever came first.
    void removeWaiter(const std::string& key, const std::shared_ptr<DialWaiter>& waiter);
    // The longest-waiting round trip of the pool that has not been served yet, or null.
    std::shared_ptr<DialWaiter> claimWaiter(const std::string& key);

    struct PutResult {
        ConnPtr refused;  // the connection given back, when its pool is full
        ConnPtr evicted;  // the longest-idle one anywhere, when the total is exceeded (maybe this one)
    };
    // Gives back a connection with nothing left to read, on its own loop, where it is watched from
    // now on; the caller closes what the result names.
    PutResult put(ConnPtr conn);

    // Idle connections in all, and in the pool of `key`.
    size_t idleCount() const;
    size_t idleCount(const std::string& key) const;

  private:
    // The watch of an idle connection fired, on its loop.
    static void onWatch(void* pool, std::uint64_t tag, bool expired);
    void watchFired(std::uint64_t tag, bool expired);
    // Takes `conn` out of both lists; the caller owns it from then on.
    ConnPtr unlinkLocked(UpstreamConn* conn);
    // The same, `list` being the connection's own pool's.
    ConnPtr unlinkLocked(UpstreamConn* conn, std::vector<UpstreamConn*>& list);
    ConnPtr takeLocked(const std::string& key, std::chrono::steady_clock::time_point now,
                       std::vector<ConnPtr>& expired);

    PoolLimits limits_;
    mutable std::mutex mutex_;
    std::uint64_t nextTag_ = 1;                                         // guarded by mutex_
    std::unordered_map<std::string, std::vector<UpstreamConn*>> idle_;  // per key, most recent last
    std::vector<UpstreamConn*> lru_;                                    // all idle, oldest first
    std::unordered_map<std::string, std::vector<std::shared_ptr<DialWaiter>>> waiters_;
};

}  // namespace client
