/*
 * Reads the file at configPath into memory, then has the yaml decoder write the values through a
 * schema into the global config. Both steps report failure as an optional that is empty on
 * success, and loadConfig passes the text of a filled one to fail().
 */
#include "proxy/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "errors/op_error.hpp"
#include "logging/logger.hpp"
#include "yaml/unmarshal.hpp"

Config config;

namespace {

// Reads the whole file; on failure returns "open PATH: cause" or "read PATH: cause". A directory opens
// fine and only fails at the first read, which is why it reports read.
std::optional<std::string> readWholeFile(const char* path, std::string& out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errors::describe({"open", {}, path, {}, {errno, std::system_category()}, {}});
    char buf[16384];
    // One read may return less than the file holds, so the loop goes on until 0 marks the end:
    // 20000 bytes may come as 16384, then 3616, then 0.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return errors::describe({"read", {}, path, {}, {err, std::system_category()}, {}});
    }
    ::close(fd);
    return std::nullopt;
}

// Pairs the yaml keys with the fields of `c` that receive their values, so `c` must outlive the
// schema.
yaml::Target configSchema(Config& c) {
    using yaml::Target;
    return Target::record(
        "Config", {
                      {"proxy", Target::record("Proxy", {{"port", Target::integer(c.Proxy.Port)}})},
                      {"ostrel", Target::record("Ostrel", {{"host", Target::text(c.Ostrel.Host)},
                                                           {"port", Target::integer(c.Ostrel.Port)}})},
                  });
}

[[noreturn]] void fail(const std::string& what, const std::string& description) {
    logging::logLine(what + " | Ошибка: " + description + "\n");
    std::exit(1);
}

}  // namespace

void loadConfig() {
    std::string bytes;
    if (auto err = readWholeFile(configPath, bytes)) fail("Ошибка при чтении файла конфигурации", *err);
    if (auto err = yaml::unmarshal(bytes, configSchema(config))) {
        fail("Ошибка при преобразовании yaml в структуру конфигурации", err->description);
    }
}
