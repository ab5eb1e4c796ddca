// The idle upstream connections, one pool per way of reaching the upstream.
//
// The rules, all enforced here: at most 2 idle connections per pool and 100 in all (beyond that the one
// idle for longest goes); a connection idle for more than 90 s is never handed out; the most recently
// used idle connection is taken first. The lock is held only to take or give back.
#pragma once

#include <chrono>
#include <list>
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

    // The freshest usable idle connection of the pool, or null. Stale ones met on the way are put into
    // `expired` for the caller to close outside the lock.
    ConnPtr take(const std::string& key, std::vector<ConnPtr>& expired);
    struct PutResult {
        bool pooled = false;           // the connection is idle in its pool now
        unsigned generation = 0;       // its idle period, for the watcher
        std::vector<ConnPtr> toClose;  // this one when its pool is full, or the longest-idle one
                                       // anywhere when the total is exceeded
    };
    // Gives a connection back; the caller closes what the result names.
    PutResult put(const ConnPtr& conn);
    // Whether the connection still sits idle in the period `generation`.
    bool isIdle(const ConnPtr& conn, unsigned generation) const;
    // Takes a connection out because it broke or expired while idle in the period `generation`; false
    // when an exchange had taken it meanwhile.
    bool remove(const ConnPtr& conn, unsigned generation);

    // As take(); when there is none, `waiter`, a round trip about to open a connection of this pool,
    // is registered in the same step, so that a connection given back from then on is delivered to it
    // instead of going idle while the new one is opened. Null then.
    ConnPtr takeOrWait(const std::string& key, const std::shared_ptr<DialWaiter>& waiter,
                       std::vector<ConnPtr>& expired);
    // The waiting round trip has its connection, whichever came first.
    void removeWaiter(const std::string& key, const std::shared_ptr<DialWaiter>& waiter);
    // The longest-waiting round trip of the pool that has not been served yet, or null.
    std::shared_ptr<DialWaiter> claimWaiter(const std::string& key);

  private:
    void unlinkLocked(const ConnPtr& conn);
    ConnPtr takeLocked(const std::string& key, std::chrono::steady_clock::time_point now,
                       std::vector<ConnPtr>& expired);

    PoolLimits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<ConnPtr>> idle_;  // per key, most recent last
    std::list<ConnPtr> lru_;                                      // all idle, oldest first
    std::unordered_map<std::string, std::list<std::shared_ptr<DialWaiter>>> waiters_;
};

}  // namespace client
