/*
 * Both compressors run zlib over the whole input in one call through a shared helper and differ
 * only in the window bits they pass.
 */
#include "support/deflate.h"

#include <zlib.h>

#include <stdexcept>

namespace ov::testing {
namespace {

/// One whole-buffer deflate with the given window bits (negative: raw, +16: gzip).
std::string deflate_with(std::string_view data, int level, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // The bound covers the worst case for this initialised stream, so the single Z_FINISH call has
  // room for all its output.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Released before the result is tested, so the throw below does not leak zlib's state.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace

std::string raw_deflate(std::string_view data, int level) { return deflate_with(data, level, -MAX_WBITS); }

// MAX_WBITS is 15, so this passes 31.
std::string gzip(std::string_view data, int level) { return deflate_with(data, level, MAX_WBITS + 16); }

std::uint32_t crc32_of(std::string_view data) {
  // Starts from zlib's initial value 0, which is also the result for empty data.
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace ov::testing
