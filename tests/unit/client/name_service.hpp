// Name resolution under a test's control: this process's own /etc/hosts and /etc/resolv.conf, and a
// stub name server on the loopback of the test's private network namespace.
#pragma once

#include <atomic>
#include <string_view>
#include <thread>

namespace clienttest {

// "localhost" with both loopback addresses, as most systems have it; two addresses of one family.
constexpr std::string_view testHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "127.0.0.2 pair.test\n"
    "127.0.0.3 pair.test\n";
// A name server in the private namespace: refused unless a test starts the stub, and a quick give-up
// when the stub stays silent.
constexpr std::string_view testResolvConf = "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n";

// Moves the calling thread (and the threads it starts later) into a mount namespace of its own and
// lays these texts over /etc/hosts and /etc/resolv.conf there. The C library notices the changed files
// at the next lookup. Needs root; throws on failure.
void useResolverFiles(std::string_view hosts, std::string_view resolvConf);

// A fresh network namespace with testHosts and testResolvConf, entered once per process: the
// resolver's helper threads outlive the test that started them and stay in the namespaces they were
// started in, so every test of the process has to share the first one's.
void enterResolverSandbox();

// A name server on 127.0.0.1:53 over UDP, served by a thread of its own. NoSuchName answers every
// query with NXDOMAIN at once, Late the same half a second after the query came; Silent takes the
// queries and never answers, so a lookup waits for the resolver's own timeout.
enum class StubMode { NoSuchName, Late, Silent };

class StubNameServer {
  public:
    explicit StubNameServer(StubMode mode);
    // Stops the thread and waits for it.
    ~StubNameServer();
    StubNameServer(const StubNameServer&) = delete;
    StubNameServer& operator=(const StubNameServer&) = delete;

    int replies() const { return replies_.load(); }

  private:
    void serve();

    StubMode mode_;
    int socket_ = -1;
    int stop_ = -1;  // an eventfd that wakes the thread to end
    std::atomic<int> replies_{0};
    std::thread thread_;
};

}  // namespace clienttest
