// Which destinations bypass the proxy: the NO_PROXY list read once into entries, then matched per host,
// and the IP literals that list and the loopback exemption compare.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// An IP literal as the proxy rules compare it. An IPv4-mapped IPv6 address ("::ffff:127.0.0.1") is the
// IPv4 address it carries, since a connection to it reaches that address; an IPv6 zone ("%eth0") is
// dropped, since it names the outgoing interface, not the destination.
struct IpAddress {
    std::size_t size = 0;  // 4 or 16 bytes
    std::array<std::uint8_t, 16> bytes{};

    bool isLoopback() const;  // 127.0.0.0/8 or ::1
    bool operator==(const IpAddress&) const = default;
};

// A bracket-less IPv4 or IPv6 literal; nullopt for anything else, host names included.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// The host is an IP literal of the loopback range. Names, "localhost" included, are not looked up.
bool isLoopbackHost(std::string_view host);

// The NO_PROXY list: entries separated by commas, blanks around them ignored, compared in lower case.
//   *                        every host
//   192.0.2.1  ::1           that address          (a port may follow: 192.0.2.1:81, [::1]:80)
//   192.0.2.0/24  fd00::/8   addresses in the range
//   example.test             that name and every name below it   (a port may follow)
//   .example.test            only names below it; "*.example.test" means the same
// An entry that reads as none of these is skipped, so one typing error does not void the whole list.
class NoProxy {
  public:
    NoProxy() = default;
    explicit NoProxy(std::string_view list);

    // `host` is a name or an IP literal without brackets; `port` the destination port as text.
    bool matches(std::string_view host, std::string_view port) const;

  private:
    struct Entry {
        enum class Kind { Address, Range, Domain };
        Kind kind = Kind::Domain;
        IpAddress address;           // Address and Range
        std::size_t prefixBits = 0;  // Range
        std::string suffix;          // Domain: the name with a leading "."
        bool matchesItself = false;  // Domain: the name itself matches too, not only names below it
        std::string port;            // empty when the entry names no port
    };

    static std::optional<Entry> readEntry(std::string_view text);
    bool matchAll_ = false;
    std::vector<Entry> entries_;
};

}  // namespace client
