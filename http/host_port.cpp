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

bool isValidHost(std::string_view host) {
    for (const char ch : host) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        if (std::string_view("-._~!$&'()*+,;=:[]%").find(ch) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace http
