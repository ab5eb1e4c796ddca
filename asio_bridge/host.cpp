#include "asio_bridge/host.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "runtime/spawn.hpp"

namespace asio_bridge {

namespace {

thread_local Host* currentHost = nullptr;

// Waits for the runtime loop's descriptor and runs the loop's ready work, again and again. The wait
// is armed anew before the handler returns to Asio, so an event that comes meanwhile is still seen:
// the descriptor is edge-triggered in Asio's epoll, and its edge waits in the kernel until then.
void watch(asio::posix::stream_descriptor& poll, runtime::Loop& loop) {
    poll.async_wait(asio::posix::stream_descriptor::wait_read, [&poll, &loop](const std::error_code& ec) {
        if (ec) return;
        loop.runReady();
        watch(poll, loop);
    });
}

}  // namespace

std::unique_ptr<Host> Host::create(std::error_code& ec) {
    auto loop = runtime::Loop::create(ec);
    if (!loop) return nullptr;
    return std::unique_ptr<Host>(new Host(std::move(loop)));
}

Host* Host::current() noexcept {
    return currentHost;
}

void Host::run() {
    Host* outer = currentHost;
    currentHost = this;
    {
        asio::posix::stream_descriptor poll(io_, loop_->pollDescriptor());
        auto keep = asio::make_work_guard(io_);
        // Whatever was posted or spawned before the thread started.
        loop_->runReady();
        watch(poll, *loop_);
        io_.run();
        // The descriptor is the loop's; Asio only watched it.
        poll.release();
    }
    currentHost = outer;
}

void startHere(runtime::Loop& loop, runtime::Task<void> task) {
    loop.schedule(runtime::detail::runDetached(std::move(task)).handle);
    loop.runReady();
}

}  // namespace asio_bridge
