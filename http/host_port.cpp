/*
 * Joins a host and port into text, splits an authority into views of its two parts, and checks a
 * host's characters. The split copies nothing, so its parts last only as long as the authority's
 * text. isValidHost judges single characters, not whether brackets and colons are well placed.
 */
#include "http/host_port.hpp"

namespace http {

std::string hostPortText(std::string_view host, unsigned port) {
    const bool ipv6 = host.find(':') != std::string_view::npos;
    std::string text;
    // Eight more bytes hold two brackets, the colon and a five-digit port.
    text.reserve(host.size() + 8);
    if (ipv6) text += '[';
    text.append(host);
    text += ipv6 ? "]:" : ":";
    text += std::to_string(port);
    return text;
}

HostAndPort splitHostAndPort(std::string_view authority) {
    // The host starts as the whole authority, which is what the returns for a missing "]" or no
    // single colon hand back.
    HostAndPort parts{authority, {}, false, false};
    size_t colon = std::string_view::npos;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            parts.malformed = true;
            return parts;
        }
        parts.host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (after.empty()) return parts;
        if (!after.starts_with(':')) {
            parts.malformed = true;
            return parts;
        }
        // In "[::1]:80" the bracket closes at 4, so the colon is at 5 and the port is "80".
        colon = close + 1;
    } else {
        colon = authority.find(':');
        if (colon == std::string_view::npos || authority.find(':', colon + 1) != std::string_view::npos) {
            return parts;
        }
        parts.host = authority.substr(0, colon);
    }
    parts.port = authority.substr(colon + 1);
    parts.hasPort = true;
    return parts;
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
