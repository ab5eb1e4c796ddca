// Feeds arbitrary bytes to the chunked decoder, whole and in three pieces; it must never crash, hang or
// read out of bounds, and both must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "cuts.hpp"
#include "http/chunked.hpp"

namespace {

struct Outcome {
    std::string body;
    size_t consumed = 0;
    http::ChunkedStatus status = http::ChunkedStatus::InProgress;
    http::ChunkedError error{};
    std::string trailers;

    bool operator==(const Outcome&) const = default;
};

void finish(Outcome& o, const http::ChunkedDecoder& d) {
    if (o.status == http::ChunkedStatus::Failed) {
        o.error = d.error();
        o.consumed = 0;  // a failed body leaves the connection unusable, so its count means nothing
    }
    for (const http::HeaderField& f : d.trailers()) {
        for (const std::string_view v : f.values)
            o.trailers += std::string(f.name) + ": " + std::string(v) + "\n";
    }
}

// Feeds the input as it arrives in reads ending at each of `ends`, then at its end; every call gets
// what the previous ones left unconsumed of the bytes received so far.
Outcome decodeInPieces(std::string_view in, std::initializer_list<size_t> ends, http::ChunkedLimits limits) {
    http::ChunkedDecoder d(limits);
    Outcome o;
    auto next = ends.begin();
    while (o.consumed < in.size() && o.status == http::ChunkedStatus::InProgress) {
        while (next != ends.end() && *next <= o.consumed) ++next;
        const size_t end = next != ends.end() ? *next : in.size();
        const http::ChunkedPiece p = d.decode(in.substr(o.consumed, end - o.consumed));
        if (p.consumed > end - o.consumed) std::abort();
        // Short of its end, the decoder stops only with body bytes to hand out: taking nothing from
        // bytes it was given would stall the reader that calls it.
        if (p.consumed == 0 && p.status == http::ChunkedStatus::InProgress) std::abort();
        o.body.append(p.data);
        o.consumed += p.consumed;
        o.status = p.status;
    }
    finish(o, d);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks small limits, so that the limit paths are reached at fuzzing sizes.
    const http::ChunkedLimits limits{size_t{1} + data[0] % 64, size_t{1} + data[0] / 4};
    const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

    const Outcome whole = decodeInPieces(in, {}, limits);
    const auto [a, b] = fuzz::cutsOf(in);
    if (decodeInPieces(in, {a, b}, limits) != whole) std::abort();
    return 0;
}
