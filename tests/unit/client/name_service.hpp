// Name resolution under a test's control: this process's own /etc/hosts and /etc/resolv.conf, and a
// stub name server on the loopback of the test's private network namespace.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <string_view>

namespace clienttest {

// Moves the calling thread (and the threads it starts later) into a mount namespace of its own and
// lays these texts over /etc/hosts and /etc/resolv.conf there. The C library notices the changed files
// at the next lookup. Needs root; throws on failure.
void useResolverFiles(std::string_view hosts, std::string_view resolvConf);

// A name server on 127.0.0.1:53 over UDP. NoSuchName answers every query with NXDOMAIN; Silent takes
// the queries and never answers, so a lookup waits for the resolver's own timeout.
enum class StubMode { NoSuchName, Silent };

class StubNameServer {
  public:
    StubNameServer(asio::io_context& io, StubMode mode);

  private:
    asio::ip::udp::socket socket_;
};

}  // namespace clienttest
