// Punycode (RFC 3492) and the conversion of internationalised host names to their ASCII form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The Punycode of a sequence of Unicode code points: the basic (ASCII) ones as they are, a "-" after
// them when there are any, then the encoded positions of the others. Nothing when a count would
// overflow, which takes inputs far beyond any host name.
std::optional<std::string> punycodeEncode(std::u32string_view codePoints);

// The IDNA ToASCII step (RFC 5891 section 5, with the lookup mapping of UTS #46) for a host name
// without port or brackets: the text is read as UTF-8, mapped to lower case, split into labels at
// "." and the three other full stops that IDNA treats as one (U+3002, U+FF0E, U+FF61), and every
// label holding a non-ASCII character becomes "xn--" and the label's Punycode.
//
// The mapping is simple lower-casing of ASCII, Latin-1, Latin Extended-A, basic Greek and Cyrillic:
// the scripts whose upper and lower cases differ by a fixed offset or sit in pairs. There is no
// Unicode normalisation, no full case folding and no check of which code points IDNA allows, so a
// name that relies on those (decomposed accents, say) comes out differently from what a full IDNA
// library gives; names already written in lower-case composed form, as names in the wild are, come out
// the same. Nothing when the text is not valid UTF-8.
std::optional<std::string> hostToAscii(std::string_view host);

}  // namespace http
