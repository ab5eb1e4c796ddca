// Where a target cuts its input to check that a parser fed the input in pieces reaches the outcome it
// reaches on the whole. Trying every cut would re-parse an input once per byte, which made the targets
// run a few hundred inputs a second; two cuts taken from a hash of the input cost three calls instead,
// and since any mutation moves them, a campaign still tries cuts all over every input it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace fuzz {

// Two cut offsets, first <= second, each in [0, size]; a cut at 0 feeds an empty first piece, one at
// size an empty last piece, both of which a resumable parser must take.
inline std::pair<std::size_t, std::size_t> cutsOf(std::string_view in) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const char c : in) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    const std::size_t n = in.size() + 1;
    std::size_t a = static_cast<std::size_t>(h % n);
    std::size_t b = static_cast<std::size_t>((h >> 32) % n);
    if (a > b) std::swap(a, b);
    return {a, b};
}

}  // namespace fuzz
