// How a failed operation reads in the log: every piece in its place, empty ones left out with their
// separators, and the cause taken from our own table, our own codes or the detail given.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "errors/op_error.hpp"

namespace {

using errors::Cause;
using errors::OpError;

std::error_code sys(int err) {
    return {err, std::system_category()};
}

struct Row {
    const char* name;
    OpError error;
    const char* text;
};

class Describe : public ::testing::TestWithParam<Row> {};

TEST_P(Describe, ReadsAsRequired) {
    EXPECT_EQ(errors::describe(GetParam().error), GetParam().text);
}

const Row rows[] = {
    {"connectRefused",
     {"dial", "tcp", "127.0.0.1:81", "connect", sys(ECONNREFUSED), {}},
     "dial tcp 127.0.0.1:81: connect: connection refused"},
    {"readReset",
     {"read", "tcp", "127.0.0.1:5000->127.0.0.1:80", "read", sys(ECONNRESET), {}},
     "read tcp 127.0.0.1:5000->127.0.0.1:80: read: connection reset by peer"},
    {"noStep", {"dial", "tcp", "[::1]:81", {}, Cause::timeout, {}}, "dial tcp [::1]:81: i/o timeout"},
    {"noAddress",
     {"dial", "tcp", {}, "lookup no-such-host.invalid", Cause::noSuchHost, {}},
     "dial tcp: lookup no-such-host.invalid: no such host"},
    {"noNetNorAddress",
     {"socks5", {}, {}, "read", Cause::closedByProxy, {}},
     "socks5: read: connection closed by proxy"},
    {"detailWhenNoCode",
     {"tls", {}, {}, {}, {}, "failed to verify certificate: hostname mismatch"},
     "tls: failed to verify certificate: hostname mismatch"},
    {"codeWinsOverDetail",
     {"write", "tcp", "a->b", "write", sys(EPIPE), "ignored"},
     "write tcp a->b: write: broken pipe"},
    {"nested",
     {"proxyconnect", "tcp", {}, {}, {}, "dial tcp 127.0.0.1:3999: connect: connection refused"},
     "proxyconnect tcp: dial tcp 127.0.0.1:3999: connect: connection refused"},
    {"unknownErrno", {"read", "tcp", "a->b", "read", sys(4095), {}}, "read tcp a->b: read: errno 4095"},
};

INSTANTIATE_TEST_SUITE_P(OpError, Describe, ::testing::ValuesIn(rows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(CauseText, EachSourceOfText) {
    // Our table, not strerror(3), whose texts are capitalised.
    EXPECT_EQ(errors::causeText(sys(ECONNREFUSED)), "connection refused");
    EXPECT_EQ(errors::causeText(Cause::lookupTemporary), "temporary failure in name resolution");
    EXPECT_EQ(errors::causeText(Cause::lookupNonRecoverable), "non-recoverable failure in name resolution");
    EXPECT_EQ(errors::causeText(Cause::invalidPort), "invalid port");
    // A category of someone else's speaks for itself.
    EXPECT_EQ(errors::causeText(std::make_error_code(std::future_errc::no_state)),
              std::make_error_code(std::future_errc::no_state).message());
}

}  // namespace
