// Test-side networking: a private network namespace, and a plain blocking client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace testnet {

using namespace std::chrono_literals;

// Moves the calling process into a fresh network namespace with its loopback up, so a test owns every
// port and nothing it sends can leave the machine. Needs root; throws on failure.
void enterFreshNetworkNamespace();

int connectTcp(const std::string& host, int port);
bool sendAll(int fd, std::string_view bytes);
// Reads until the peer closes or `wait` passes.
std::string readUntilClose(int fd, std::chrono::milliseconds wait = 5s);
// Reads until `bytes` holds at least `count` bytes, the peer closes, or `wait` passes.
std::string readAtLeast(int fd, size_t count, std::chrono::milliseconds wait = 5s);
// An answer with its Date value masked as "*", the one part of our answers that changes between runs.
std::string maskDate(const std::string& bytes);
// Whether the peer closed (or reset) the connection within `wait`, reading and dropping any bytes.
bool closedWithin(int fd, std::chrono::milliseconds wait);
// After the peer's FIN, for half a second it still takes what this side sends (no reset), and only then
// closes for good, after which more data is refused with a reset. Empty when that is what happens,
// otherwise what went wrong. Takes about a second.
std::string gracefulCloseFault(int fd);

}  // namespace testnet
