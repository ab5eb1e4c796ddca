// The service's entry: load the configuration, announce the start, open the port and serve for ever.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "logging/logger.hpp"
#include "proxy/config.hpp"
#include "proxy/handle_request.hpp"
#include "proxy/notify_socket.hpp"
#include "server/listener.hpp"
#include "server/serve.hpp"

namespace {

[[noreturn]] void failServing(const std::string& description) {
    logging::logLine("Ошибка при запуске сервера транслятора brevlo | Ошибка: " + description + "\n");
    std::exit(1);
}

// Every connection is a descriptor and the service sets no limit of its own on connections, so the
// soft limit (often 1024) is raised to the hard one, as far as the system lets a process go itself.
void raiseFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// A block of 256 KiB or more (a response head of several MiB, say) is mapped for itself and given
// back to the system when freed. Left to itself the allocator raises that bound to the largest block
// freed so far, and from then on keeps such blocks in the arena of each loop's thread that once held
// one: a few hostile heads left hundreds of MiB resident for good.
void keepLargeBlocksApart() {
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace

int main() {
    raiseFileLimit();
    keepLargeBlocksApart();
    // A client or upstream that goes away fails only the write to it, never the process.
    std::signal(SIGPIPE, SIG_IGN);

    loadConfig();

    const std::string address = ":" + std::to_string(config.Proxy.Port);
    // Announced before the port is opened, so the line is there even when opening fails.
    logging::logLine("Транслятор brevlo запущен на порту " + address + "\n");

    const server::ListenResult listener = server::openListener(config.Proxy.Port);
    if (!listener.error.empty()) failServing(listener.error);

    // Under a service manager that asked to be told: ready once the port is open and the loops turn,
    // then alive while they all keep turning. Nothing is logged for either.
    const notify::Environment manager = notify::readEnvironment(std::getenv, ::getpid());
    const notify::Notifier notifier(manager.socket);
    server::Supervision supervision;
    supervision.ready = [&notifier] { notifier.send("READY=1"); };
    supervision.watchdog = manager.watchdog;
    supervision.alive = [&notifier] { notifier.send("WATCHDOG=1"); };
    failServing(server::serve(listener.fd, handleRequest, std::move(supervision)));
}
