#include "client/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/event.hpp"

namespace client {

namespace {

using Clock = runtime::Loop::Clock;

// Helpers that stay, waiting for the next lookup, once theirs is done; a burst of lookups leaves no
// more threads behind than this.
constexpr std::size_t maxIdle = 4;
// Helpers at most. Lookups beyond that many at once wait for a helper to be done: names whose servers
// never answer must not start threads without end, and each waiting dial still ends at its deadline.
constexpr std::size_t maxThreads = 64;

// One lookup, shared by the task that waits for it and the helper that runs it, so that an answer that
// comes after the task gave up still lands in live memory.
struct Pending {
    explicit Pending(runtime::Loop& asking) : answered(asking), loop(&asking) {}

    // Asking loop only: set once `answer` holds what the helper found. The answer itself crosses
    // threads only inside the function posted to the loop.
    runtime::Event answered;
    LookupAnswer answer;

    // The asking loop, while its task waits; null once the task gave up, after which nothing is posted,
    // since the loop may be gone by the time the helper is done. Guarded by `mutex`, which the helper
    // holds across its post.
    std::mutex mutex;
    runtime::Loop* loop;

    void abandon() {
        std::lock_guard lock(mutex);
        loop = nullptr;
    }
    bool abandoned() {
        std::lock_guard lock(mutex);
        return loop == nullptr;
    }
};

void deliver(const std::shared_ptr<Pending>& pending, LookupAnswer answer) {
    std::lock_guard lock(pending->mutex);
    if (!pending->loop) return;
    pending->loop->post([pending, answer = std::move(answer)]() mutable {
        pending->answer = std::move(answer);
        pending->answered.set();
    });
}

LookupAnswer resolve(const std::string& host, const std::string& service) {
    addrinfo hints{};
    // Not AI_ADDRCONFIG: it counts no loopback address as configured, so it would hide ::1 of
    // "localhost" on a host whose other interfaces have only IPv4. An address of a family that cannot
    // be used fails its attempt at once, and the other family carries on.
    hints.ai_flags = AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    LookupAnswer answer;
    errno = 0;
    answer.status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    answer.systemError = errno;
    if (answer.status != 0) return answer;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        answer.addresses.push_back(address);
    }
    ::freeaddrinfo(list);
    return answer;
}

struct Job {
    std::string host;
    std::string service;
    std::shared_ptr<Pending> pending;
};

// The helpers: started when a lookup finds none idle, each running one lookup at a time and then
// taking the next one queued or waiting for one.
class HelperPool {
  public:
    void submit(Job job);

  private:
    static void* threadMain(void* pool);
    void serve();
    int startThread();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;    // guarded by mutex_, as are the counts
    std::size_t idle_ = 0;     // helpers waiting on wake_
    std::size_t threads_ = 0;  // helpers in all
};

// Never destroyed: a helper still inside getaddrinfo when the process exits must find its pool there.
HelperPool& pool() {
    static HelperPool* const instance = new HelperPool;
    return *instance;
}

void HelperPool::submit(Job job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    // Each waiting helper takes one queued lookup; only one that none would take needs another thread.
    if (idle_ >= queue_.size()) {
        wake_.notify_one();
        return;
    }
    if (threads_ >= maxThreads) return;
    const int error = startThread();
    if (error == 0) {
        ++threads_;
        return;
    }
    // Without a thread of its own the lookup waits for a busy helper, if there is one; with none at
    // all it fails, with the reason the system gave.
    if (threads_ > 0) return;
    const Job failed = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    deliver(failed.pending, LookupAnswer{EAI_SYSTEM, error, {}});
}

int HelperPool::startThread() {
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = ::pthread_create(&thread, &attributes, &HelperPool::threadMain, this);
    ::pthread_attr_destroy(&attributes);
    return error;
}

void* HelperPool::threadMain(void* pool) {
    static_cast<HelperPool*>(pool)->serve();
    return nullptr;
}

void HelperPool::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (idle_ >= maxIdle) break;
            ++idle_;
            wake_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
        }
        const Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // A lookup whose task gave up while it was queued is not worth a question to a name server.
        std::optional<LookupAnswer> answer;
        if (!job.pending->abandoned()) answer = resolve(job.host, job.service);
        lock.lock();
        // Delivered with the pool locked, so that a lookup the answer leads to (a dial's next one, say)
        // finds this helper waiting, or about to take it from the queue, and starts no thread.
        if (answer) deliver(job.pending, std::move(*answer));
    }
    --threads_;
}

}  // namespace

runtime::Task<std::optional<LookupAnswer>> lookUp(runtime::Loop& loop, std::string host, std::string service,
                                                  Clock::time_point deadline) {
    auto pending = std::make_shared<Pending>(loop);
    pool().submit(Job{std::move(host), std::move(service), pending});
    if (!co_await pending->answered.waitFor(deadline - Clock::now())) {
        pending->abandon();
        co_return std::nullopt;
    }
    co_return std::move(pending->answer);
}

}  // namespace client
