/*
 * Forks the service binary into a mount namespace of its own and watches it from the test through
 * a pipe on its standard error. The setters only record state or write files under /tmp; start()
 * turns that into mounts, limits and a filter in the child, so they must come before it.
 * Afterwards readMore() moves pipe bytes into logBuffer_, from which the line readers and
 * drainLog() take text, while waitExit() reaps the child and remembers its status. The network
 * namespace is entered in the constructor, so a socket the test opens for the service must be made
 * after the Sandbox.
 */
#include "sandbox.hpp"

#include "net.hpp"
#include "no_io_uring.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef BREVLO_BINARY
#error "BREVLO_BINARY must name the service binary under test"
#endif

namespace e2e {

namespace {

constexpr const char* installDir = "/usr/local/brevlo-proxy-ostrel";

// Reads errno, so call it straight after the failed call.
[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// In the child, between fork and exec: give the service its own view of the install directory.
// Failures are reported on the log pipe (already standard error) and end the child with status 99.
void prepareMounts(const std::string& dir, const std::string& hosts,
                   const std::vector<std::pair<std::string, std::string>>& extra) {
    // _Exit skips the exit handlers and stream flushing that the child copied from the test
    // process at fork.
    auto fail = [](const char* what) {
        std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
        std::_Exit(99);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare mount namespace");
    // A new namespace may still share mount propagation with its parent; without this the binds
    // below could appear on the real system.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make mounts private");
    struct stat st {};
    if (::stat(installDir, &st) != 0) {
        // No install directory on this machine: lay a scratch /usr/local in this namespace only.
        if (::mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755") != 0) fail("mount tmpfs on /usr/local");
        if (::mkdir(installDir, 0755) != 0) fail("mkdir install directory");
    }
    if (::mount(dir.c_str(), installDir, nullptr, MS_BIND, nullptr) != 0) fail("bind install directory");
    if (!hosts.empty() && ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        fail("bind hosts file");
    }
    // Bound last, so a target inside the install directory resolves in the per-test directory, and
    // a later entry covers an earlier one with the same target.
    for (const auto& [source, target] : extra) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind extra file");
    }
}

}  // namespace

Sandbox::Sandbox() {
    if (::geteuid() != 0) throw std::runtime_error("end-to-end tests need root for namespaces");
    testnet::enterFreshNetworkNamespace();
    char tmpl[] = "/tmp/brevlo-e2e-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    dir_ = tmpl;
    // Keep the service away from any signal disposition the test runner left behind.
    ::signal(SIGPIPE, SIG_IGN);
    const char* backend = std::getenv("BREVLO_E2E_BACKEND");
    hideIoUring_ = backend && std::string_view(backend) == "epoll";
}

Sandbox::~Sandbox() {
    // Once waitExit() has reaped the child its pid may belong to another process, so the kill is
    // only for a child with no recorded status.
    if (pid_ > 0 && !exitStatus_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (logFd_ >= 0) ::close(logFd_);
    // The error_code overloads keep a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (!hostsFile_.empty()) std::filesystem::remove(hostsFile_, ec);
}

void Sandbox::writeConfig(std::string_view yaml) {
    std::ofstream(dir_ + "/conf.yml", std::ios::binary) << yaml;
}

void Sandbox::configIsDirectory() {
    std::filesystem::create_directory(dir_ + "/conf.yml");
}

void Sandbox::setHosts(std::string_view hosts) {
    // Placed beside dir_, not in it, so the file doesn't show up in the service's install
    // directory; the destructor therefore removes it separately.
    hostsFile_ = dir_ + ".hosts";
    std::ofstream(hostsFile_, std::ios::binary) << hosts;
}

void Sandbox::start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int fds[2];
    // Both ends close on exec, but the copy dup2 makes on standard error does not carry the flag,
    // so the service keeps just that one.
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    std::vector<std::string> argStore{BREVLO_BINARY};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only after argStore is complete, since a growing vector would move its
    // strings; the same holds for envStore.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore{"PATH=/usr/bin:/bin", "TZ=UTC"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) envStore.push_back(std::string(name) + "=" + value);
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        prepareMounts(dir_, hostsFile_, extraMounts_);
        // Picks the lowest CPUs from the allowed set: with CPUs 2, 3 and 5 allowed and a count of
        // 2, it chooses 2 and 3. A count above the allowed number keeps them all.
        if (cpuCount_ > 0) {
            cpu_set_t allowed, chosen;
            CPU_ZERO(&chosen);
            if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
                unsigned taken = 0;
                for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpuCount_; ++cpu) {
                    if (!CPU_ISSET(cpu, &allowed)) continue;
                    CPU_SET(cpu, &chosen);
                    ++taken;
                }
                ::sched_setaffinity(0, sizeof chosen, &chosen);
            }
        }
        if (fileLimit_ > 0) {
            const rlimit lim{fileLimit_, fileLimit_};
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
        // Laid last, once the child's own set-up is done; it passes to the service across exec.
        if (hideIoUring_) {
            if (const auto fault = testnet::hideIoUring()) {
                std::fprintf(stderr, "sandbox: %s: %s\n", fault->step, std::strerror(fault->error));
                std::_Exit(99);
            }
        }
        ::execve(argv[0], argv.data(), envp.data());
        std::fprintf(stderr, "sandbox: exec %s: %s\n", argv[0], std::strerror(errno));
        std::_Exit(99);
    }
    ::close(fds[1]);
    // The parent's write end is closed above, so read() can report end of file once the child's
    // side is gone.
    logFd_ = fds[0];
}

// False has two meanings: with logFd_ still open nothing came in time or the poll was interrupted;
// with logFd_ at -1 the log has ended.
bool Sandbox::readMore(std::chrono::milliseconds wait) {
    if (logFd_ < 0) return false;
    pollfd p{logFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(logFd_, buf, sizeof buf);
    if (n <= 0) {
        ::close(logFd_);
        logFd_ = -1;
        return false;
    }
    logBuffer_.append(buf, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> Sandbox::nextLogLine(std::chrono::milliseconds wait) {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    auto line = nextRawLine(wait);
    if (!line) return line;
    if (!std::regex_search(*line, prefix)) return "<no date prefix> " + *line;
    // The prefix is 10 characters of date, a space, 8 of time and a space: 20 in all.
    return line->substr(20);
}

// Looks in the buffer before the clock, so a complete buffered line is returned even with a zero
// wait. An unfinished line stays buffered for a later call or drainLog().
std::optional<std::string> Sandbox::nextRawLine(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto nl = logBuffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = logBuffer_.substr(0, nl);
            logBuffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readMore(left)) {
            // An interrupted poll, or less than a millisecond left (rounded down to 0), goes round
            // again until the deadline.
            if (logFd_ < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        }
    }
}

// Lasts the full wait unless the log ends sooner, and also returns text buffered earlier but not
// yet read.
std::string Sandbox::drainLog(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (!readMore(left) && logFd_ < 0) break;
    }
    std::string out;
    out.swap(logBuffer_);
    return out;
}

std::optional<int> Sandbox::waitExit(std::chrono::milliseconds wait) {
    if (exitStatus_) return exitStatus_;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Death by signal is reported as in a shell: SIGKILL, signal 9, gives 137. The status
            // is kept because a reaped child can't be waited for again.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitStatus_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

bool Sandbox::running() {
    return !waitExit(0ms).has_value();
}

std::vector<int> Sandbox::listeningPorts() {
    std::vector<int> ports;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state != "0A") continue;  // TCP_LISTEN
            // The port is hexadecimal after the colon: "0100007F:1F90" gives 8080. A port with
            // separate IPv4 and IPv6 listeners appears twice.
            ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

bool Sandbox::waitListening(int port, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        for (int p : listeningPorts()) {
            if (p == port) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace e2e
