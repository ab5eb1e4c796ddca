// An upstream on loopback for the client's tests, with connections to it made by hand: the service's
// end as a client::UpstreamConn of a loop, ready to be put into a pool, and the upstream's end a plain
// blocking descriptor that the test drives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "client/upstream_conn.hpp"
#include "runtime/loop.hpp"
#include "runtime/task.hpp"

namespace clienttest {

class LoopbackUpstream {
  public:
    // Listening on 127.0.0.1, on a port of the kernel's choice.
    LoopbackUpstream();
    ~LoopbackUpstream();
    LoopbackUpstream(const LoopbackUpstream&) = delete;
    LoopbackUpstream& operator=(const LoopbackUpstream&) = delete;

    int listenFd() const { return listenFd_; }
    std::uint16_t port() const { return port_; }
    // The pool of a direct route to it.
    std::string key() const;

    struct Connection {
        client::ConnPtr conn;  // the service's end, registered with the loop, in the pool key()
        int far = -1;          // the upstream's end; closed with this unless the test took it
        ino_t inode = 0;       // of the service's end, for heldByProcess()

        Connection() = default;
        Connection(Connection&& other) noexcept;
        Connection& operator=(Connection&& other) noexcept;
        ~Connection();
    };
    // Connects and accepts at once: the backlog holds the connection in between.
    Connection connect(runtime::Loop& loop) const;

  private:
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
};

// Whether a descriptor of this process still refers to the socket `inode`: a connection the pool or an
// exchange let go of must be closed, not merely out of sight.
bool heldByProcess(ino_t inode);

// Whether the peer of `fd` has closed or reset the connection, judged without waiting and without taking
// any bytes that are waiting (while bytes wait, it says no).
bool peerClosed(int fd);

// Looks at `done` every few milliseconds, the loop running meanwhile, until it holds (true) or `limit`
// passes (false).
runtime::Task<bool> eventually(runtime::Loop& loop, std::function<bool()> done,
                               runtime::Loop::Clock::duration limit = std::chrono::seconds(5));

}  // namespace clienttest
