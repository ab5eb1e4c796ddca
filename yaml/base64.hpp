// Base64 (RFC 4648, standard alphabet, padded) as !!binary scalars carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yaml {

// Line breaks are skipped, since block scalars wrap long binary values; anything else outside the
// alphabet, or missing padding, makes the text invalid.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace yaml
