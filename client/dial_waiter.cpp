#include "client/dial_waiter.hpp"

namespace client {

namespace {

void handOver(DialWaiter& waiter, ConnPtr conn, std::string error) {
    waiter.conn = std::move(conn);
    waiter.error = std::move(error);
    waiter.delivered = true;
    if (waiter.resume) waiter.loop.schedule(std::exchange(waiter.resume, nullptr));
}

}  // namespace

void DialWaiter::deliver(const std::shared_ptr<DialWaiter>& waiter, ConnPtr conn, std::string error) {
    if (runtime::Loop::current() == &waiter->loop) {
        handOver(*waiter, std::move(conn), std::move(error));
        return;
    }
    // The posted function must be copyable; the connection travels as a plain pointer, owned by the
    // function until it runs.
    waiter->loop.post([waiter, raw = conn.release(), error = std::move(error)]() mutable {
        handOver(*waiter, ConnPtr(raw), std::move(error));
    });
}

}  // namespace client
