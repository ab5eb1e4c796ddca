// The service's configuration shape, rebuilt here so the decoder is tested on exactly what it must fill.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "yaml/unmarshal.hpp"

namespace yaml_test {

struct SampleConfig {
    std::int64_t proxyPort = 0;
    std::string host;
    std::int64_t ostrelPort = 0;

    bool operator==(const SampleConfig&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const SampleConfig& c) {
    return os << "{proxy.port=" << c.proxyPort << " ostrel.host=\"" << c.host
              << "\" ostrel.port=" << c.ostrelPort << "}";
}

// Values no document below sets, so a field left alone shows up as such.
inline SampleConfig untouched() {
    return {111, "keep", 222};
}

inline yaml::Target schema(SampleConfig& c) {
    using yaml::Target;
    return Target::record("Config",
                          {
                              {"proxy", Target::record("Proxy", {{"port", Target::integer(c.proxyPort)}})},
                              {"ostrel", Target::record("Ostrel", {{"host", Target::text(c.host)},
                                                                   {"port", Target::integer(c.ostrelPort)}})},
                          });
}

// Decodes onto `cfg`; returns the error description, or nullopt on success.
inline std::optional<std::string> decode(std::string_view doc, SampleConfig& cfg) {
    auto err = yaml::unmarshal(doc, schema(cfg));
    if (err) return err->description;
    return std::nullopt;
}

// Names each row of a case table after its `name` member.
struct CaseName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

}  // namespace yaml_test
