// The service's entry: load the configuration, announce the start, open the port and serve for ever.
#include <unistd.h>

#include <string>

#include "logging/logger.hpp"
#include "proxy/config.hpp"
#include "server/listener.hpp"

int main() {
    loadConfig();

    const std::string address = ":" + std::to_string(config.Proxy.Port);
    // Announced before the port is opened, so the line is there even when opening fails.
    logging::logLine("Транслятор brevlo запущен на порту " + address + "\n");

    const server::ListenResult listener = server::openListener(config.Proxy.Port);
    if (!listener.error.empty()) {
        logging::logLine("Ошибка при запуске сервера транслятора brevlo | Ошибка: " + listener.error + "\n");
        return 1;
    }
    for (;;) ::pause();
}
