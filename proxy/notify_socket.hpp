// Telling the service manager that started us how we are doing: one datagram per message to the
// AF_UNIX socket it names in NOTIFY_SOCKET. With no such socket nothing is ever sent, so a service
// started by hand or by the tests behaves exactly as before.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace notify {

// Reads one environment variable; nullptr when it is unset (std::getenv, or a table in the tests).
using Getenv = std::function<const char*(const char*)>;

struct Environment {
    // NOTIFY_SOCKET when it names a socket we can reach: a path ("/run/systemd/notify") or an
    // abstract socket ("@name"); empty otherwise, and then nothing is sent.
    std::string socket;
    // WATCHDOG_USEC when the watchdog is meant for this process (WATCHDOG_PID unset or ours) and there
    // is a socket to tell; zero runs no watchdog.
    std::chrono::microseconds watchdog{0};
};

// The manager's protocol: NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, read once at start-up.
Environment readEnvironment(const Getenv& getenv, pid_t self);

// A datagram socket opened once and kept for the life of the process, so that a message needs no new
// descriptor (a service at its descriptor limit still reports that it is alive). It is not connected:
// each message is addressed anew, so the manager may re-create its socket (a re-execution of the
// manager does) without our messages getting lost. It never blocks the loop that sends: a manager
// that is not reading loses the message.
class Notifier {
  public:
    // `socket` as in Environment: empty, or a name that does not fit, gives a notifier that sends
    // nothing.
    explicit Notifier(const std::string& socket);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // True when the whole message went out as one datagram. Callers ignore a failure: the manager
    // acts on the message it did not get (a start that times out, a watchdog that fires).
    bool send(std::string_view message) const;

  private:
    int fd_ = -1;
    sockaddr_un address_{};
    socklen_t addressLength_ = 0;
};

}  // namespace notify
