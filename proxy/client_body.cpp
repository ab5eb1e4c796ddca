#include "proxy/client_body.hpp"

#include <utility>

#include "runtime/loop.hpp"

struct ClientBody::Settled {
    ClientBody& body;
    bool await_ready() const noexcept { return body.inFlight_ == 0; }
    void await_suspend(std::coroutine_handle<> h) noexcept { body.settledWaiter_ = h; }
    void await_resume() const noexcept {}
};

void ClientBody::settle() {
    --inFlight_;
    // The exchange clears the handle as it is scheduled, so a waiting detach() is resumed once.
    if (inFlight_ == 0 && settledWaiter_)
        runtime::Loop::current()->schedule(std::exchange(settledWaiter_, nullptr));
}

runtime::Task<std::pair<std::error_code, size_t>> ClientBody::read(char* dst, size_t cap) {
    if (detached_) co_return std::pair{std::make_error_code(std::errc::operation_canceled), size_t{0}};
    ++inFlight_;
    auto result = co_await reader_.read(dst, cap);
    settle();
    co_return result;
}

runtime::Task<bool> ClientBody::waitForData(std::chrono::milliseconds wait) {
    if (detached_) co_return true;
    ++inFlight_;
    const bool ready = co_await reader_.waitForData(wait);
    settle();
    co_return ready;
}

runtime::Task<void> ClientBody::detach() {
    // Set before the cancel, so that a read starting while this waits turns back without raising
    // the count.
    detached_ = true;
    if (inFlight_ == 0) co_return;
    reader_.cancelPendingRead();
    co_await Settled{*this};
}
