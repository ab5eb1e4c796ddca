// Gzip members made with zlib, for tests that feed a decoder or an upstream's answer.
#pragma once

#include <string>
#include <string_view>

namespace testnet {

// `plain` as one gzip member at zlib's `level` (0-9, or -1 for its default); empty if zlib fails.
std::string gzipped(std::string_view plain, int level = 9);

}  // namespace testnet
