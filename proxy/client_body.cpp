#include "proxy/client_body.hpp"

#include "client/loop_hop.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

void ClientBody::settle() {
    --inFlight_;
    if (detached_ && inFlight_ == 0) settled_.cancel();
}

asio::awaitable<std::pair<std::error_code, size_t>> ClientBody::readHere(char* dst, size_t cap) {
    if (detached_) co_return std::pair{std::error_code(asio::error::operation_aborted), size_t{0}};
    ++inFlight_;
    auto result = co_await reader_.read(dst, cap);
    settle();
    co_return result;
}

asio::awaitable<bool> ClientBody::waitHere(std::chrono::milliseconds wait) {
    if (detached_) co_return true;
    ++inFlight_;
    const bool ready = co_await reader_.waitForData(wait);
    settle();
    co_return ready;
}

asio::awaitable<std::pair<std::error_code, size_t>> ClientBody::read(char* dst, size_t cap) {
    co_return co_await client::onLoop(executor_, readHere(dst, cap));
}

asio::awaitable<bool> ClientBody::waitForData(std::chrono::milliseconds wait) {
    co_return co_await client::onLoop(executor_, waitHere(wait));
}

asio::awaitable<void> ClientBody::detach() {
    detached_ = true;
    if (inFlight_ == 0) co_return;
    reader_.cancelPendingRead();
    while (inFlight_ > 0) {
        settled_.expires_after(std::chrono::seconds(1));
        co_await settled_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}
