#include "client/pool.hpp"

#include <algorithm>

#include "client/idle_bytes.hpp"

namespace client {

Pool::~Pool() {
    for (UpstreamConn* conn : lru_) delete conn;
}

ConnPtr Pool::unlinkLocked(UpstreamConn* conn) {
    return unlinkLocked(conn, idle_[conn->key]);
}

ConnPtr Pool::unlinkLocked(UpstreamConn* conn, std::vector<UpstreamConn*>& list) {
    list.erase(std::find(list.begin(), list.end(), conn));
    lru_.erase(std::find(lru_.begin(), lru_.end(), conn));
    conn->idleTag = 0;
    return ConnPtr(conn);
}

ConnPtr Pool::takeLocked(const std::string& key, std::chrono::steady_clock::time_point now,
                         std::vector<ConnPtr>& expired) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    while (!it->second.empty()) {
        ConnPtr conn = unlinkLocked(it->second.back(), it->second);
        if (now - conn->idleSince <= limits_.idleTimeout) return conn;
        expired.push_back(std::move(conn));
    }
    return nullptr;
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

Pool::PutResult Pool::put(ConnPtr conn) {
    PutResult result;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto& list = idle_[conn->key];
    if (list.size() >= limits_.perPool) {
        result.refused = std::move(conn);
        return result;
    }
    UpstreamConn* idle = conn.release();
    ++idle->idlePeriods;
    idle->idleTag = nextTag_++;
    idle->idleSince = now;
    idle->socket().watch(&Pool::onWatch, this, idle->idleTag, limits_.idleTimeout);
    list.push_back(idle);
    lru_.push_back(idle);
    if (lru_.size() > limits_.total) result.evicted = unlinkLocked(lru_.front());
    return result;
}

size_t Pool::idleCount() const {
    std::lock_guard lock(mutex_);
    return lru_.size();
}

size_t Pool::idleCount(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    return it == idle_.end() ? 0 : it->second.size();
}

void Pool::onWatch(void* pool, std::uint64_t tag, bool expired) {
    static_cast<Pool*>(pool)->watchFired(tag, expired);
}

void Pool::watchFired(std::uint64_t tag, bool expired) {
    ConnPtr gone;
    Peeked seen = Peeked::Nothing;
    {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(lru_.begin(), lru_.end(), [tag](UpstreamConn* c) { return c->idleTag == tag; });
        // Taken since (by an exchange, perhaps on another loop) or gone: not this watch's any more.
        if (it == lru_.end()) return;
        if (!expired) {
            // Still in the pool, so still on this loop: its socket is safe to look at here.
            seen = peek(**it);
            if (seen == Peeked::Nothing) {
                // A stale report: the watch goes on, and so does the time it has left.
                (*it)->socket().resumeWatch();
                return;
            }
        }
        gone = unlinkLocked(*it);
    }
    if (seen == Peeked::Bytes) {
        dropUnsolicited(*gone);
    } else {
        gone->close();
    }
}

void Pool::removeWaiter(const std::string& key, const std::shared_ptr<DialWaiter>& waiter) {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(key);
    if (it == waiters_.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
    // No empty lists are kept, so that a pool nobody waits on is seen as such at once.
    if (list.empty()) waiters_.erase(it);
}

std::shared_ptr<DialWaiter> Pool::claimWaiter(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) return nullptr;
    auto it = waiters_.find(key);
    if (it == waiters_.end()) return nullptr;
    auto& list = it->second;
    std::shared_ptr<DialWaiter> claimed;
    while (!list.empty() && !claimed) {
        std::shared_ptr<DialWaiter> w = std::move(list.front());
        list.erase(list.begin());
        if (w->claim()) claimed = std::move(w);
    }
    if (list.empty()) waiters_.erase(it);
    return claimed;
}

}  // namespace client
