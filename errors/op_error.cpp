/*
 * Builds the one-line text of a failed operation and lets a Cause travel as a std::error_code.
 * describe joins the parts and leaves a code's wording to causeText, which asks sysText for system
 * errors and the code's own category for others.
 */
#include "errors/op_error.hpp"

#include <string_view>

#include "errors/sys_text.hpp"

namespace errors {

namespace {

class CauseCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "brevlo"; }
    std::string message(int value) const override {
        switch (static_cast<Cause>(value)) {
            case Cause::timeout:
                return "i/o timeout";
            case Cause::noSuchHost:
                return "no such host";
            case Cause::lookupTemporary:
                return "temporary failure in name resolution";
            case Cause::lookupNonRecoverable:
                return "non-recoverable failure in name resolution";
            case Cause::invalidPort:
                return "invalid port";
            case Cause::closedByProxy:
                return "connection closed by proxy";
        }
        // Reached only by a number that matches no case above.
        return "unknown cause " + std::to_string(value);
    }
};

}  // namespace

const std::error_category& causeCategory() {
    // Categories compare by address, so every code must refer to this one instance.
    static const CauseCategory category;
    return category;
}

std::error_code make_error_code(Cause cause) {
    return {static_cast<int>(cause), causeCategory()};
}

std::string causeText(const std::error_code& ec) {
    return ec.category() == std::system_category() ? sysText(ec.value()) : ec.message();
}

// Empty parts drop out with their separators: op "proxyconnect" and net "tcp" give "proxyconnect
// tcp: DETAIL".
std::string describe(const OpError& error) {
    std::string text = error.op;
    if (!error.net.empty()) text += " " + error.net;
    if (!error.addr.empty()) text += " " + error.addr;
    if (!error.step.empty()) text += ": " + error.step;
    text += ": ";
    // A nonzero code wins over `detail`, which is then ignored.
    text += error.cause ? causeText(error.cause) : error.detail;
    return text;
}

}  // namespace errors
