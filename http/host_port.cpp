#include "http/host_port.hpp"

namespace http {

std::string hostPortText(std::string_view host, unsigned port) {
    const bool ipv6 = host.find(':') != std::string_view::npos;
    std::string text;
    text.reserve(host.size() + 8);
    if (ipv6) text += '[';
    text.append(host);
    text += ipv6 ? "]:" : ":";
    text += std::to_string(port);
    return text;
}

}  // namespace http
