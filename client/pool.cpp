/*
 * Keeps each idle connection in two places under one mutex: a vector per key, from which the
 * newest is taken, and a list across all keys, from which the oldest is evicted. unlinkLocked
 * removes it from both, so the two stay in step. put opens a new idle period by raising the
 * generation, and isIdle and remove answer true only for that number. Connections to be closed are
 * handed back to the caller instead of being closed under the lock.
 */
#include "client/pool.hpp"

#include <algorithm>

namespace client {

// The caller holds mutex_ and the connection must be idle, since lruPosition is a valid iterator
// only while its node is in lru_.
void Pool::unlinkLocked(const ConnPtr& conn) {
    auto it = idle_.find(conn->key);
    if (it != idle_.end()) {
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), conn), list.end());
        if (list.empty()) idle_.erase(it);
    }
    lru_.erase(conn->lruPosition);
    conn->idle = false;
}

ConnPtr Pool::takeLocked(const std::string& key, std::chrono::steady_clock::time_point now,
                         std::vector<ConnPtr>& expired) {
    for (;;) {
        // Looked up anew on each pass, because unlinkLocked erases the map entry along with its
        // last connection.
        auto it = idle_.find(key);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        ConnPtr conn = it->second.back();
        unlinkLocked(conn);
        if (now - conn->idleSince > limits_.idleTimeout) {
            expired.push_back(std::move(conn));
            continue;
        }
        return conn;
    }
}

ConnPtr Pool::take(const std::string& key, std::vector<ConnPtr>& expired) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    return takeLocked(key, now, expired);
}

ConnPtr Pool::takeOrWait(const std::string& key, const std::shared_ptr<DialWaiter>& waiter,
                         std::vector<ConnPtr>& expired) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (ConnPtr conn = takeLocked(key, now, expired)) return conn;
    // The search and the registration share one lock, so claimWaiter cannot run between them and
    // miss this waiter.
    waiters_[key].push_back(waiter);
    return nullptr;
}

Pool::PutResult Pool::put(const ConnPtr& conn) {
    PutResult result;
    std::lock_guard lock(mutex_);
    auto& list = idle_[conn->key];
    if (list.size() >= limits_.perPool) {
        result.toClose.push_back(conn);
        return result;
    }
    conn->idle = true;
    result.pooled = true;
    result.generation = ++conn->generation;
    conn->idleSince = std::chrono::steady_clock::now();
    list.push_back(conn);
    conn->lruPosition = lru_.insert(lru_.end(), conn);
    while (lru_.size() > limits_.total) {
        // A copy, not a reference into lru_: unlinkLocked erases that node and still uses the
        // connection afterwards.
        ConnPtr oldest = lru_.front();
        unlinkLocked(oldest);
        // The new connection is last in the list, so it is evicted itself only when the total
        // limit is 0.
        if (oldest == conn) result.pooled = false;
        result.toClose.push_back(std::move(oldest));
    }
    return result;
}

bool Pool::isIdle(const ConnPtr& conn, unsigned generation) const {
    std::lock_guard lock(mutex_);
    return conn->idle && conn->generation == generation;
}

bool Pool::remove(const ConnPtr& conn, unsigned generation) {
    std::lock_guard lock(mutex_);
    // After a put with generation 3, a take and another put, the number is 4, so a late remove for
    // 3 changes nothing.
    if (!conn->idle || conn->generation != generation) return false;
    unlinkLocked(conn);
    return true;
}

void Pool::removeWaiter(const std::string& key, const std::shared_ptr<DialWaiter>& waiter) {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(key);
    // Finding nothing is normal: claimWaiter may have popped the waiter already.
    if (it == waiters_.end()) return;
    it->second.remove(waiter);
    if (it->second.empty()) waiters_.erase(it);
}

std::shared_ptr<DialWaiter> Pool::claimWaiter(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(key);
    if (it == waiters_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
        std::shared_ptr<DialWaiter> w = std::move(list.front());
        list.pop_front();
        if (w->claim()) {
            if (list.empty()) waiters_.erase(it);
            return w;
        }
    }
    waiters_.erase(it);
    return nullptr;
}

}  // namespace client
