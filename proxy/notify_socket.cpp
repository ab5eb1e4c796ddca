#include "proxy/notify_socket.hpp"

#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace notify {

namespace {

// A path or an abstract name (its leading '@' stands for the zero byte that starts such a name on the
// wire), with room in sun_path for a path's terminating zero.
bool usableSocket(std::string_view name) {
    return name.size() >= 2 && name.size() < sizeof(sockaddr_un::sun_path) &&
           (name.front() == '/' || name.front() == '@');
}

// The whole text as a decimal number, nothing before or after it.
template <typename Number>
bool readNumber(const char* text, Number& value) {
    if (text == nullptr) return false;
    const char* end = text + std::strlen(text);
    const auto [stop, ec] = std::from_chars(text, end, value);
    return ec == std::errc{} && stop == end && stop != text;
}

}  // namespace

Environment readEnvironment(const Getenv& getenv, pid_t self) {
    Environment env;
    const char* socket = getenv("NOTIFY_SOCKET");
    if (socket == nullptr || !usableSocket(socket)) return env;
    env.socket = socket;

    std::uint64_t usec = 0;
    if (!readNumber(getenv("WATCHDOG_USEC"), usec) || usec == 0 ||
        usec > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return env;
    }
    // The manager names the process it watches, so a child that inherited the environment of a
    // watched process does not take the watchdog on as its own.
    if (const char* pid = getenv("WATCHDOG_PID")) {
        std::int64_t watched = 0;
        if (!readNumber(pid, watched) || watched != self) return env;
    }
    env.watchdog = std::chrono::microseconds(static_cast<std::int64_t>(usec));
    return env;
}

Notifier::Notifier(const std::string& socket) {
    if (!usableSocket(socket)) return;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, socket.data(), socket.size());
    // An abstract name is exactly as long as the address says; a path ends at its zero byte.
    const bool abstract = socket.front() == '@';
    if (abstract) address_.sun_path[0] = '\0';
    addressLength_ =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() + (abstract ? 0 : 1));
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

Notifier::~Notifier() {
    if (fd_ >= 0) ::close(fd_);
}

bool Notifier::send(std::string_view message) const {
    if (fd_ < 0) return false;
    const ssize_t sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address_), addressLength_);
    return sent == static_cast<ssize_t>(message.size());
}

}  // namespace notify
