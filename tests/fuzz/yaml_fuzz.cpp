// Feeds arbitrary bytes to the decoder with the service's configuration schema; it must never crash,
// leak or hang, and whatever it reports must be one of its description forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "yaml/unmarshal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int64_t proxyPort = 0;
    std::int64_t ostrelPort = 0;
    std::string host;
    using yaml::Target;
    const Target root = Target::record(
        "Config", {
                      {"proxy", Target::record("Proxy", {{"port", Target::integer(proxyPort)}})},
                      {"ostrel", Target::record("Ostrel", {{"host", Target::text(host)},
                                                           {"port", Target::integer(ostrelPort)}})},
                  });
    const auto err = yaml::unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), root);
    if (err && err->description.rfind("yaml: ", 0) != 0) std::abort();
    return 0;
}
