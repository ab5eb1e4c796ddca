// Which hosts the dial takes for addresses, and how it names them, zones included.
#include "client/socket_address.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>

#include <optional>
#include <string>

#include "name_service.hpp"

namespace {

TEST(SocketAddress, LiteralsAndTheirTexts) {
    // Interface names and indexes are those of a namespace of our own, where "lo" is the only one.
    clienttest::enterResolverSandbox();
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    struct Row {
        std::string host;
        std::optional<std::string> text;  // nothing for a host that is no address
        int family = AF_INET6;
        unsigned scope = 0;
    };
    const Row rows[] = {
        {"127.0.0.1", "127.0.0.1:81", AF_INET},
        {"::1", "[::1]:81"},
        {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]:81"},
        // A link-local zone names an interface, else it is read as a number; a zone of any other
        // address is only ever a number.
        {"fe80::1%lo", "[fe80::1%lo]:81", AF_INET6, lo},
        {"fe80::1%" + std::to_string(lo), "[fe80::1%lo]:81", AF_INET6, lo},
        {"fe80::1%4242", "[fe80::1%4242]:81", AF_INET6, 4242},
        {"fe80::1%nosuch0", "[fe80::1]:81"},
        {"::1%lo", "[::1]:81"},
        {"::1%7", "[::1%7]:81", AF_INET6, 7},
        {"::1%", "[::1]:81"},
        {"127.0.0.1%1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"[::1]", std::nullopt},
        {"localhost", std::nullopt},
        {"", std::nullopt},
        {std::string("::1\0", 4), std::nullopt},
    };
    for (const Row& row : rows) {
        const auto address = client::addressFromLiteral(row.host, 81);
        ASSERT_EQ(address.has_value(), row.text.has_value()) << '"' << row.host << '"';
        if (!address) continue;
        EXPECT_EQ(client::addressText(*address), *row.text) << row.host;
        EXPECT_EQ(address->family(), row.family) << row.host;
        if (row.family == AF_INET6) {
            EXPECT_EQ(address->length, sizeof(sockaddr_in6));
            EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(address->storage).sin6_scope_id, row.scope)
                << row.host;
        } else {
            EXPECT_EQ(address->length, sizeof(sockaddr_in));
        }
    }
}

TEST(SocketAddress, UnspecifiedOfEitherFamily) {
    EXPECT_EQ(client::addressText(client::unspecifiedAddress(AF_INET, 80)), "0.0.0.0:80");
    EXPECT_EQ(client::addressText(client::unspecifiedAddress(AF_INET6, 80)), "[::]:80");
}

}  // namespace
