// A scripted TCP peer for tests: it accepts connections on a loopback port and runs a script on each,
// recording every byte it receives. Stands in for the upstream device or a proxy.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testnet {

class PeerConn {
  public:
    explicit PeerConn(int fd) : fd_(fd) {}
    // The next request head, through its empty line; empty when the connection ended first.
    std::string readHead(std::chrono::milliseconds wait = std::chrono::seconds(5));
    // A whole request: the head, then its body by Content-Length or chunked coding.
    std::string readRequest(std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Exactly n more bytes (fewer when the connection ends or the wait passes).
    std::string readBytes(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5));
    bool send(std::string_view bytes);
    void close();
    // Waits until the other side closes; true when it did within the wait.
    bool waitClosed(std::chrono::milliseconds wait);
    int fd() const { return fd_; }

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_;
    std::string buffered_;
};

class ScriptedPeer {
  public:
    using Script = std::function<void(PeerConn&, int index)>;

    ScriptedPeer(const std::string& address, int port, Script script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int connections() const { return connections_.load(); }

  private:
    void acceptLoop();

    int listenFd_ = -1;
    Script script_;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
};

// "Name: value" of the head's first such field, or empty.
std::string headerOf(const std::string& head, const std::string& name);

}  // namespace testnet
