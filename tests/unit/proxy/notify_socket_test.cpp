/*
 * Checks the notification code in two halves: reading its settings from the environment and
 * sending messages to a Unix datagram socket. The first half passes tables of variables through a
 * lookup function, so the real environment plays no part, and compares the socket name and
 * watchdog period that come back. The second binds real sockets and lets one thread both send and
 * receive, which works because the kernel queues a datagram until it is read.
 */
#include "proxy/notify_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

using std::chrono::microseconds;

// Handed over as the process id, so that rows can spell it out as "4242" whatever id the test
// process really has.
constexpr pid_t self = 4242;

notify::Environment readFrom(const std::map<std::string, std::string>& vars) {
    // An absent name gives null, as getenv does, which keeps an unset variable apart from one set
    // to an empty string. The pointers lead into `vars`, which outlives the call.
    return notify::readEnvironment(
        [&](const char* name) -> const char* {
            const auto it = vars.find(name);
            return it == vars.end() ? nullptr : it->second.c_str();
        },
        self);
}

TEST(NotifyEnvironment, NamesTheSocketAndTheWatchdogMeantForThisProcess) {
    const std::string sock = "/run/systemd/notify";
    // One slash and 107 letters on Linux: 108 characters fill sun_path exactly and leave no room
    // for a terminating null.
    const std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'n');
    struct {
        std::map<std::string, std::string> vars;
        std::string socket;
        // Zero means no watchdog. Of the oversized periods below, 18446744073709551615 is the
        // largest unsigned 64-bit number and too big for a signed one; 99999999999999999999 fits
        // neither.
        microseconds watchdog;
    } rows[] = {
        // Started by hand: nothing to tell, whatever else is set.
        {{}, "", microseconds{0}},
        {{{"WATCHDOG_USEC", "15000000"}, {"WATCHDOG_PID", "4242"}}, "", microseconds{0}},
        {{{"NOTIFY_SOCKET", sock}}, sock, microseconds{0}},
        {{{"NOTIFY_SOCKET", "@brevlo/notify"}}, "@brevlo/notify", microseconds{0}},
        // Names no socket we could address.
        {{{"NOTIFY_SOCKET", ""}}, "", microseconds{0}},
        {{{"NOTIFY_SOCKET", "@"}}, "", microseconds{0}},
        {{{"NOTIFY_SOCKET", "run/notify"}}, "", microseconds{0}},
        {{{"NOTIFY_SOCKET", tooLong}, {"WATCHDOG_USEC", "15000000"}}, "", microseconds{0}},
        // The watchdog: for us when no process is named or the one named is ours.
        {{{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "15000000"}}, sock, microseconds{15000000}},
        {{{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "15000000"}, {"WATCHDOG_PID", "4242"}},
         sock,
         microseconds{15000000}},
        {{{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "15000000"}, {"WATCHDOG_PID", "4243"}},
         sock,
         microseconds{0}},
        {{{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "15000000"}, {"WATCHDOG_PID", ""}},
         sock,
         microseconds{0}},
        {{{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "15000000"}, {"WATCHDOG_PID", "4242x"}},
         sock,
         microseconds{0}},
        // A period that is not a positive whole number of microseconds runs no watchdog.
        {{{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", ""}}, sock, microseconds{0}},
        {{{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "0"}}, sock, microseconds{0}},
        {{{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "-15000000"}}, sock, microseconds{0}},
        {{{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "15s"}}, sock, microseconds{0}},
        {{{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", " 15000000"}}, sock, microseconds{0}},
        {{{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "18446744073709551615"}}, sock, microseconds{0}},
        {{{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "99999999999999999999"}}, sock, microseconds{0}},
    };
    for (const auto& r : rows) {
        const notify::Environment env = readFrom(r.vars);
        std::string vars;
        // The rows have no titles, so a failure is identified by its variables.
        for (const auto& [name, value] : r.vars) vars += name + "=" + value + " ";
        EXPECT_EQ(env.socket, r.socket) << vars;
        EXPECT_EQ(env.watchdog.count(), r.watchdog.count()) << vars;
    }
}

// A datagram socket bound to `name` as the manager's would be ("@…" abstract), closed at the end.
class Receiver {
  public:
    explicit Receiver(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, name.data(), name.size());
        // An abstract address begins with a null byte, written as "@" in the name.
        if (name.front() == '@') sa.sun_path[0] = '\0';
        // Bounds each recv, so a datagram that was not sent fails the test instead of hanging it.
        const timeval wait{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // The length counts only the name's own bytes. In an abstract address every counted byte
        // is part of the name, so passing the size of the whole structure would bind a different,
        // null-padded name.
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    }
    ~Receiver() { ::close(fd_); }
    bool bound() const { return bound_; }
    // The next datagram, or "" after two seconds without one.
    std::string next() {
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A timeout or another error gives -1 and ends up as the empty string, like an empty
        // datagram.
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

  private:
    int fd_;
    bool bound_ = false;
};

TEST(Notifier, SendsEachMessageAsOneDatagramToAPathOrAnAbstractSocket) {
    // A writable array, since mkdtemp replaces the X's in place.
    char dir[] = "/tmp/brevlo-notify-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/notify";
    // The process id keeps test runs at the same time from colliding. An abstract name disappears
    // with its socket, so only the path needs unlinking afterwards.
    const std::string abstract = "@brevlo-notify-test-" + std::to_string(::getpid());
    for (const std::string& name : {path, abstract}) {
        Receiver manager(name);
        ASSERT_TRUE(manager.bound()) << name;
        const notify::Notifier notifier(name);
        EXPECT_TRUE(notifier.send("READY=1")) << name;
        EXPECT_TRUE(notifier.send("WATCHDOG=1")) << name;
        // Both messages were sent before this first read, so getting each text back alone shows
        // that they were not joined.
        EXPECT_EQ(manager.next(), "READY=1") << name;
        EXPECT_EQ(manager.next(), "WATCHDOG=1") << name;
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
}

TEST(Notifier, AFailedSendIsAValue) {
    // No socket named, and a name nobody has bound.
    for (const std::string& name : {std::string(), "@brevlo-notify-nobody-" + std::to_string(::getpid())}) {
        const notify::Notifier notifier(name);
        EXPECT_FALSE(notifier.send("READY=1")) << name;
    }
}

}  // namespace
