// Measures how fast two inflate libraries decode gzip bodies the way the service feeds them: input in
// 16 KiB pieces, as it comes off a socket, into a 32 KiB output buffer that is handed on and reused.
//
//   inflate_speed [DOC_REPEATS] [LARGE_MIB]
//
// Prints, for each library and input, the plain bytes per second of CPU time and of wall time, and the
// CPU time per document. The inputs are generated, so every run decodes the same bytes.
#define ZLIB_CONST
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t inPiece = 16 * 1024;
constexpr size_t outCap = 32 * 1024;

// A JSON listing of the kind a device's status page answers with: repeated keys, varying numbers and
// short strings, about 40 kB, so it compresses about as well as real documents do (5-8x).
std::string jsonDocument(size_t target, std::mt19937& gen) {
    static const char* const words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                        "hotel", "india", "juliet",  "kilo",  "lima", "mike",    "november"};
    std::string out = "{\"items\":[";
    for (int i = 0; out.size() < target; ++i) {
        if (i) out += ',';
        out += "{\"id\":" + std::to_string(gen() % 1000000) + ",\"name\":\"" + words[gen() % 14] + "-" +
               words[gen() % 14] + "\",\"enabled\":" + (gen() % 2 ? "true" : "false") +
               ",\"temperature\":" + std::to_string(gen() % 900) + "." + std::to_string(gen() % 10) +
               ",\"path\":\"/api/v1/" + words[gen() % 14] + "/" + std::to_string(i) + "\"}";
    }
    out += "]}";
    return out;
}

std::string gzip(std::string_view plain, int level) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&zs, plain.size()), '\0');
    zs.next_in = reinterpret_cast<const Bytef*>(plain.data());
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Each decoder returns the number of plain bytes and a running sum over them, so that the work cannot
// be optimised away and both libraries can be checked to agree.
struct Result {
    uint64_t bytes = 0;
    uint64_t sum = 0;
};

// Samples every 4096th byte of the whole output, wherever the buffer boundaries fall.
void account(Result& r, const unsigned char* p, size_t n) {
    for (size_t i = (4096 - r.bytes % 4096) % 4096; i < n; i += 4096) r.sum += p[i];
    r.bytes += n;
}

Result inflateZlib(std::string_view gz, unsigned char* out) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) std::abort();
    Result r;
    int rc = Z_OK;
    for (size_t at = 0; at < gz.size() && rc != Z_STREAM_END; at += inPiece) {
        const std::string_view piece = gz.substr(at, inPiece);
        zs.next_in = reinterpret_cast<const Bytef*>(piece.data());
        zs.avail_in = static_cast<uInt>(piece.size());
        do {
            zs.next_out = out;
            zs.avail_out = outCap;
            rc = inflate(&zs, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) std::abort();
            account(r, out, outCap - zs.avail_out);
        } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
    }
    inflateEnd(&zs);
    return r;
}

// A zeroed state per body, as the service's decoder takes one (about 85 KiB, cleared once).
Result inflateIsal(std::string_view gz, unsigned char* out) {
    const auto state = std::make_unique<inflate_state>();
    inflate_state& st = *state;
    isal_inflate_init(&st);
    st.crc_flag = ISAL_GZIP;
    Result r;
    for (size_t at = 0; at < gz.size() && st.block_state != ISAL_BLOCK_FINISH; at += inPiece) {
        const std::string_view piece = gz.substr(at, inPiece);
        st.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(piece.data()));
        st.avail_in = static_cast<uint32_t>(piece.size());
        do {
            st.next_out = out;
            st.avail_out = outCap;
            if (isal_inflate(&st) != ISAL_DECOMP_OK) std::abort();
            account(r, out, outCap - st.avail_out);
        } while (st.block_state != ISAL_BLOCK_FINISH && (st.avail_in > 0 || st.avail_out == 0));
    }
    if (st.block_state != ISAL_BLOCK_FINISH) std::abort();
    return r;
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <typename Decode>
void measure(const char* library, const char* input, std::string_view gz, int repeats, Decode decode) {
    Result total;
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpuSeconds();
    for (int i = 0; i < repeats; ++i) {
        const Result r = decode(gz);
        total.bytes += r.bytes;
        total.sum += r.sum;
    }
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    std::printf(
        "%-6s %-22s %5d x %9zu B gz -> %10llu B plain: %7.1f MB/s per CPU s, %7.1f MB/s wall, "
        "%9.1f us CPU per document (check %llu)\n",
        library, input, repeats, gz.size(), static_cast<unsigned long long>(total.bytes / repeats),
        static_cast<double>(total.bytes) / cpu / 1e6, static_cast<double>(total.bytes) / wall / 1e6,
        cpu / repeats * 1e6, static_cast<unsigned long long>(total.sum / repeats));
}

}  // namespace

int main(int argc, char** argv) {
    const int docRepeats = argc > 1 ? std::atoi(argv[1]) : 5000;
    const size_t largeMiB = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 100;

    std::mt19937 gen(20261215);
    const std::string doc = gzip(jsonDocument(40 * 1024, gen), 6);
    // The large body: documents of the same kind back to back until it decodes to LARGE_MIB MiB.
    std::string largePlain;
    largePlain.reserve(largeMiB << 20);
    while (largePlain.size() < (largeMiB << 20)) largePlain += jsonDocument(64 * 1024, gen);
    largePlain.resize(largeMiB << 20);
    const std::string large = gzip(largePlain, 6);
    largePlain.clear();
    largePlain.shrink_to_fit();

    std::vector<unsigned char> out(outCap);
    auto zlib = [&](std::string_view gz) { return inflateZlib(gz, out.data()); };
    auto isal = [&](std::string_view gz) { return inflateIsal(gz, out.data()); };

    const std::string largeName = "body of " + std::to_string(largeMiB) + " MiB";
    measure("zlib", "document", doc, docRepeats, zlib);
    measure("isa-l", "document", doc, docRepeats, isal);
    measure("zlib", largeName.c_str(), large, 3, zlib);
    measure("isa-l", largeName.c_str(), large, 3, isal);
    return 0;
}
