// Runs the real service binary, unchanged, inside fresh network and mount namespaces.
//
// The service reads a fixed configuration path, so each test gives it a private view of the file
// system: a per-test directory mounted over the install directory (holding a conf.yml, nothing, or a
// directory in its place) and optionally a per-test hosts file. The test process itself moves into a
// fresh network namespace first, so the service, the peers and the test share a loopback where every
// port is free and nothing leaves the machine.
//
// The service picks its event loop backend itself: io_uring where the kernel gives it all it needs,
// otherwise epoll. A sandbox can make that choice epoll by hiding io_uring from the service, so the
// same suites run on either backend.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    void writeConfig(std::string_view yaml);
    void configIsDirectory();
    void setHosts(std::string_view hosts);
    // Lays a file of the test over a file of the system, in the service's view only (for example a
    // certificate bundle that trusts the test's own authority).
    void bindFile(std::string source, std::string target) {
        extraMounts_.emplace_back(std::move(source), std::move(target));
    }
    // Caps the service's open files (RLIMIT_NOFILE), to make accepting fail on purpose.
    void setFileLimit(unsigned limit) { fileLimit_ = limit; }
    // Lets the service run on the first `count` CPUs it may use, so that it makes that many loops
    // whatever the machine, each with its few descriptors (a test that counts descriptors needs that).
    void setCpuCount(unsigned count) { cpuCount_ = count; }

    // Hides io_uring from the service (a seccomp filter laid on it just before exec), so that it takes
    // its epoll backend. BREVLO_E2E_BACKEND=epoll in the test's environment does this for every sandbox.
    void hideIoUring() { hideIoUring_ = true; }

    // Starts the service; extra arguments and environment entries ("NAME=value") are passed through.
    void start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});

    // The next log line with its date-and-time prefix removed (and checked), or nothing after `wait`.
    std::optional<std::string> nextLogLine(std::chrono::milliseconds wait = 5s);
    // The next line as written: for the later lines of a message that spans several.
    std::optional<std::string> nextRawLine(std::chrono::milliseconds wait = 5s);
    // Every further log text that arrives within `wait`, raw (prefixes included).
    std::string drainLog(std::chrono::milliseconds wait);
    // The exit status, or nothing when the process is still running after `wait`.
    std::optional<int> waitExit(std::chrono::milliseconds wait = 5s);
    bool running();

    // Ports in LISTEN state in this network namespace (IPv4 and IPv6).
    static std::vector<int> listeningPorts();
    // Waits until something listens on the port.
    static bool waitListening(int port, std::chrono::milliseconds wait = 5s);

    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }

  private:
    bool readMore(std::chrono::milliseconds wait);

    std::string dir_;        // mounted over the install directory
    std::string hostsFile_;  // empty: the system's hosts file stays
    unsigned fileLimit_ = 0;
    unsigned cpuCount_ = 0;
    bool hideIoUring_ = false;
    std::vector<std::pair<std::string, std::string>> extraMounts_;
    pid_t pid_ = -1;
    int logFd_ = -1;
    std::string logBuffer_;
    std::optional<int> exitStatus_;
};

}  // namespace e2e
