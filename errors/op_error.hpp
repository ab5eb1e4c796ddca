// A failed operation as its pieces: what was being done, over which network, to which address, and
// why it failed. Every description of a failed network operation is put together in describe(), so
// that the texts the service logs read the same wherever they come from:
//   dial tcp 127.0.0.1:81: connect: connection refused
//   read tcp 127.0.0.1:5000->127.0.0.1:80: read: connection reset by peer
//   dial tcp: lookup no-such-host.invalid: no such host
//   socks5: read: connection closed by proxy
#pragma once

#include <string>
#include <system_error>

namespace errors {

// Causes of ours that no errno value names.
enum class Cause {
    timeout = 1,           // i/o timeout
    noSuchHost,            // no such host
    lookupTemporary,       // temporary failure in name resolution
    lookupNonRecoverable,  // non-recoverable failure in name resolution
    invalidPort,           // invalid port
    closedByProxy,         // connection closed by proxy
};

const std::error_category& causeCategory();
std::error_code make_error_code(Cause cause);

struct OpError {
    std::string op;    // "dial", "read", "write", "socks5", "tls", "proxyconnect"
    std::string net;   // "tcp"; empty when the operation names none
    std::string addr;  // "127.0.0.1:81", "127.0.0.1:5000->127.0.0.1:80"; empty when there is none
    // The system call or step that failed within the operation ("connect", "read", "lookup NAME");
    // empty when the cause follows the operation directly.
    std::string step;
    std::error_code cause;  // an errno value (the system category) or one of ours
    // Used when `cause` is empty: a text no code names, such as a TLS library's reason, a proxy's
    // reply or a whole description from a step further in.
    std::string detail;
};

// "op net addr: step: cause", each piece left out (with its separator) when empty.
std::string describe(const OpError& error);

// The text of an error code as descriptions end in it: our own lower-case table for errno values,
// the category's message otherwise.
std::string causeText(const std::error_code& ec);

}  // namespace errors

template <>
struct std::is_error_code_enum<errors::Cause> : std::true_type {};
