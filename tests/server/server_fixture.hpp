// Runs the connection machinery of the server in-process, with a handler each test scripts, on the
// loopback of a private network namespace.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "net.hpp"
#include "runtime/loop.hpp"
#include "runtime/socket.hpp"
#include "server/connection.hpp"

using testnet::maskDate;

// Reads a request body to its end (or its first failure) and tells how many bytes it had.
runtime::Task<size_t> readWholeBody(server::Request& r);

class ServerFixture : public ::testing::Test {
  protected:
    void SetUp() override { testnet::enterFreshNetworkNamespace(); }
    void TearDown() override;

    // Starts serving on 127.0.0.1 with this handler, on one loop of its own thread; every call of the
    // handler is counted.
    void startServer(server::Handler handler);

    int connect() const { return testnet::connectTcp("127.0.0.1", port_); }
    // Sends the bytes on a fresh connection and returns everything received until the server closes.
    std::string exchange(std::string_view request, std::chrono::milliseconds wait = std::chrono::seconds(3));

    // After the server's FIN: for half a second it still takes what the client sends (no reset), and
    // only then closes for good, after which more data is refused with a reset.
    static void expectGracefulClose(int fd);

    std::atomic<int> handlerCalls_{0};
    std::atomic<int> connections_{0};
    int port() const { return port_; }

  private:
    runtime::Task<void> acceptAll();
    runtime::Task<void> serveTracked(runtime::Socket socket);

    std::unique_ptr<runtime::Loop> loop_;
    runtime::Socket listener_;
    server::Handler handler_;
    std::thread thread_;
    int port_ = 0;
    // Connections being served, so that the end of a test can end them (loop thread only), and their
    // count with the accept loop's, for the end to wait on.
    std::set<int> live_;
    std::atomic<int> running_{0};
};
