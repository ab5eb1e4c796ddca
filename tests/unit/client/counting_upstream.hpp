// An upstream on a loopback port for tests that follow pooled connections: it counts the connections it
// accepts, keeps the request targets each one carried, and answers every request with a short 200. It
// can hold new connections back, end a connection or speak unasked on one, and tell whether the
// service closed one. Blocking sockets and threads of its own, so it shares nothing with the loops
// under test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace clienttest {

class CountingUpstream {
  public:
    // Listening on a port of the kernel's choice, unless listening() says otherwise.
    CountingUpstream();
    ~CountingUpstream();
    CountingUpstream(const CountingUpstream&) = delete;
    CountingUpstream& operator=(const CountingUpstream&) = delete;

    bool listening() const { return port_ != 0; }
    int port() const { return port_; }
    int accepted() const;
    // The targets of the requests connection `index` (in the order accepted) carried, in order.
    std::vector<std::string> targetsOn(int index) const;

    // From now on no connection is accepted, and the accept queue is kept full, so the system drops
    // the opening packets of new ones and a dial hangs, retrying, until acceptAgain() (which does
    // nothing when nothing is held). Both false when that could not be brought about.
    bool holdNewConnections();
    bool acceptAgain();
    // The connections to this upstream that the other side is opening or holds open, as the system's
    // table of TCP sockets says: a dial held back whose next try has not come yet counts, and so does
    // a connection this side has ended that the other has not closed yet; the filler does not.
    int theirConnections() const;

    // The upstream's side of a connection: shut for writing, so the service reads its end; or bytes
    // nobody asked for.
    void endConnection(int index);
    void sendUnasked(int index, const std::string& bytes);
    // Whether the service has closed connection `index`, waiting up to `wait` for it.
    bool closedByService(int index, std::chrono::milliseconds wait);

  private:
    struct Conn {
        explicit Conn(int socket) : fd(socket) {}
        int fd;
        std::vector<std::string> targets;
        bool closed = false;
        std::thread worker;
    };

    void acceptLoop();
    void serve(Conn& conn);
    int fdOf(int index) const;

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Conn>> conns_;
    bool holding_ = false;
    bool parked_ = false;  // the accepting thread has seen holding_ and accepts nothing
    int fillerFd_ = -1;    // the connection that keeps the accept queue full
    int fillerPort_ = 0;
    bool fillerTaken_ = false;
    std::thread acceptor_;
};

}  // namespace clienttest
