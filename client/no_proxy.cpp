/*
 * Reduces a bypass list to typed entries once, then tests each destination against them. The
 * constructor lower-cases the elements and passes them to readEntry, which settles on an address,
 * a range or a domain suffix; matches brings the host into the same form and stops at the first
 * entry that fits. Both sides go through parseIpAddress, so an IPv4-mapped address is compared as
 * four bytes wherever it came from. Names are never resolved, so an address entry cannot match a
 * name, nor a domain entry an address.
 */
#include "client/no_proxy.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "client/ip_literal.hpp"
#include "http/text.hpp"

namespace client {

namespace {

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first `bits` bits of both addresses agree.
bool samePrefix(const IpAddress& a, const IpAddress& b, std::size_t bits) {
    const std::size_t whole = bits / 8;
    if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
    const std::size_t rest = bits % 8;
    // Leaving here also keeps a full-length prefix inside the array: 128 bits give whole = 16, one
    // past the last index. With 20 bits, two bytes are compared whole and rest = 4 gives the mask
    // 0xF0 for the third.
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

}  // namespace

bool IpAddress::isLoopback() const {
    // An IPv4-mapped loopback address from parseIpAddress already has size 4 and is caught here.
    if (size == 4) return bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
    return size == 16 && bytes == kLoopback6;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    const std::optional<IpLiteral> literal = parseIpLiteral(text);
    if (!literal) return std::nullopt;
    IpAddress ip;
    ip.bytes = literal->bytes;
    ip.size = literal->size;
    // An IPv4 address mapped into IPv6 is matched as the IPv4 address it stands for.
    if (ip.size == 16 && std::memcmp(ip.bytes.data(), kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
        std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
        std::fill(ip.bytes.begin() + 4, ip.bytes.end(), std::uint8_t{0});
        ip.size = 4;
    }
    return ip;
}

bool isLoopbackHost(std::string_view host) {
    const std::optional<IpAddress> ip = parseIpAddress(host);
    return ip && ip->isLoopback();
}

NoProxy::NoProxy(std::string_view list) {
    std::string_view element;
    while (http::takeListElement(list, element)) {
        const std::string entry = http::lowerAscii(element);
        if (entry == "*") {
            matchAll_ = true;
        } else if (std::optional<Entry> e = readEntry(entry)) {
            entries_.push_back(std::move(*e));
        }
    }
}

// `text` is trimmed and in lower case. A bare IPv6 literal is read as an address before any port is
// looked for, so "::1:80" is an address; an IPv6 address with a port needs its brackets.
std::optional<NoProxy::Entry> NoProxy::readEntry(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Entry e;

    if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
        const std::optional<IpAddress> ip = parseIpAddress(text.substr(0, slash));
        const std::string_view bits = text.substr(slash + 1);
        if (!ip || text.find('%') != std::string_view::npos || !allDigits(bits)) return std::nullopt;
        // The digits check above leaves overflow as the only error from_chars can report. The
        // prefix may be at most 32 for a four-byte address and 128 for a sixteen-byte one.
        if (std::from_chars(bits.data(), bits.data() + bits.size(), e.prefixBits).ec != std::errc() ||
            e.prefixBits > ip->size * 8) {
            return std::nullopt;
        }
        e.kind = Entry::Kind::Range;
        e.address = *ip;
        return e;
    }

    std::string_view host = text;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // "[::1]:80" gives host "::1" and port "80"; text after the bracket that is not a colon
        // and digits voids the entry.
        host = text.substr(1, close - 1);
        const std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':') || !allDigits(after.substr(1))) return std::nullopt;
            e.port = after.substr(1);
        }
        if (!parseIpAddress(host)) return std::nullopt;
    } else if (!parseIpAddress(text)) {
        if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
            e.port = text.substr(colon + 1);
            host = text.substr(0, colon);
            if (!allDigits(e.port)) return std::nullopt;
        }
    }

    if (const std::optional<IpAddress> ip = parseIpAddress(host)) {
        e.kind = Entry::Kind::Address;
        e.address = *ip;
        return e;
    }
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    if (host.starts_with("*.")) host.remove_prefix(1);
    // "example.test" is stored as ".example.test" and matches itself; "*.example.test" has just
    // lost its star, gives the same suffix and matches only names below it.
    e.matchesItself = !host.starts_with('.');
    e.suffix = e.matchesItself ? "." + std::string(host) : std::string(host);
    if (e.suffix.size() < 2) return std::nullopt;  // "." or "*." alone names no domain
    e.kind = Entry::Kind::Domain;
    return e;
}

bool NoProxy::matches(std::string_view host, std::string_view port) const {
    if (matchAll_) return true;
    const std::optional<IpAddress> ip = parseIpAddress(host);
    const std::string name = ip ? std::string() : http::lowerAscii(host);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        // Ports are compared as text, so an entry with port "080" does not match "80".
        if (!e.port.empty() && e.port != port) return false;
        switch (e.kind) {
            case Entry::Kind::Address:
                return ip && *ip == e.address;
            case Entry::Kind::Range:
                return ip && ip->size == e.address.size && samePrefix(*ip, e.address, e.prefixBits);
            case Entry::Kind::Domain:
                // The suffix keeps its dot so that "notexample.test" does not match
                // "example.test"; the test for the name itself drops that dot again.
                return !ip &&
                       (name.ends_with(e.suffix) ||
                        (e.matchesItself && std::string_view(name) == std::string_view(e.suffix).substr(1)));
        }
        return false;
    });
}

}  // namespace client
