/*
 * Compresses the whole text with a single deflate call into a buffer sized beforehand for the
 * worst case, so no output loop is needed.
 */
#include "gzip_bytes.hpp"

#include <zlib.h>

namespace testnet {

std::string gzipped(std::string_view plain, int level) {
    z_stream zs{};
    // 16 + MAX_WBITS: a gzip wrapper around the deflate data.
    if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound is asked after deflateInit2 because the bound depends on the stream's settings,
    // including its wrapper.
    std::string out(deflateBound(&zs, static_cast<uLong>(plain.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace testnet
