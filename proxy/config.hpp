// The service's configuration record and its one-time loading from the fixed file.
#pragma once

#include <cstdint>
#include <string>

struct Proxy {
    std::int64_t Port = 0;  // the port this service listens on
};

struct Ostrel {
    std::string Host;       // the upstream device, used unchanged in the URL and as the Host
    std::int64_t Port = 0;  // the upstream's port
};

// The field names repeat the record names on purpose; the elaborated form keeps the types reachable.
struct Config {
    struct Proxy Proxy;
    struct Ostrel Ostrel;
};

// Filled once at start-up by loadConfig and only read afterwards, from any thread, without a lock.
extern Config config;

inline constexpr const char* configPath = "/usr/local/brevlo-proxy-ostrel/conf.yml";

// Reads and decodes the configuration file into `config`. On any failure it logs the one failure
// line and ends the process with status 1; it never returns a failure to its caller.
void loadConfig();
