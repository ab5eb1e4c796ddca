#include "proxy/handle_request.hpp"

#include <string>

#include "http/target.hpp"
#include "http/url.hpp"
#include "logging/logger.hpp"
#include "proxy/config.hpp"

namespace {

// The answer to a request that could not be forwarded: a one-line Russian text, never sniffed.
asio::awaitable<void> errorResponse(server::ResponseWriter& w, const std::string& text) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(500);
    co_await w.write(text + "\n");
}

}  // namespace

asio::awaitable<void> handleRequest(server::ResponseWriter& w, server::Request& r) {
    const std::string target = http::targetText(r.target);
    const std::string port = std::to_string(config.Ostrel.Port);
    logging::logLine("Получен запрос | URL: " + target + " | Проксирование на " + config.Ostrel.Host + ":" + port + "\n");

    // Joined as text, unchecked: whatever the configuration holds shows up in the parse below.
    const http::UrlResult url = http::parseUrl("http://" + config.Ostrel.Host + ":" + port + target);
    if (!url.ok()) {
        logging::logLine("Ошибка при создании прокси-запроса | Ошибка: " + url.error + "\n");
        co_await errorResponse(w, "Ошибка при создании прокси-запроса");
        co_return;
    }

    // The upstream transport is not part of this build yet: every well-formed request is answered as
    // a failed exchange.
    logging::logLine("Ошибка при выполнении прокси-запроса | Ошибка: upstream transport not available\n");
    co_await errorResponse(w, "Ошибка при выполнении прокси-запроса");
}
