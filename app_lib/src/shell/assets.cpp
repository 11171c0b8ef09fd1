/*
 * Unpacks the interface files embedded in the program and finds them by request path. load()
 * decompresses every file up front, gives each a MIME type from its extension and refuses a set
 * without /index.html. lookup() relies on that refusal, because it answers unknown paths with that
 * page.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace ov::shell {

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // Looks for the dot in the last segment only: "/v1.2/readme" has no extension and gets the
  // fallback type.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  // Taking unsigned char matters, as std::tolower is undefined for negative values.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : types)
    if (e == ext) return type;
  return "application/octet-stream";
}

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data,
                                                          std::size_t expected_size) {
  // One spare byte tells a stream that is longer than recorded from one that fits exactly.
  std::string out(expected_size + 1, '\0');
  // Goes in as the room available and comes back as the bytes written.
  std::size_t out_size = out.size();
  const auto result = BrotliDecoderDecompress(data.size(), data.data(), &out_size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // A truncated stream, or one longer than recorded, fails here too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected(std::string("brotli: corrupt stream"));
  // With 10 bytes recorded the buffer holds 11: a stream of 9 or 11 bytes decodes and is caught
  // here, while one of 12 has already failed above.
  if (out_size != expected_size)
    return std::unexpected(fmt::format("brotli: {} bytes instead of {}", out_size, expected_size));
  out.resize(out_size);
  return out;
}

std::expected<AssetStore, std::string> AssetStore::load(std::span<const EmbeddedFile> files) {
  AssetStore store;
  for (const auto& f : files) {
    auto bytes = brotli_decompress({f.data, f.size}, f.original_size);
    if (!bytes) return std::unexpected(fmt::format("interface file {}: {}", f.path, bytes.error()));
    Asset a{f.path, std::string(mime_type(f.path)), std::move(*bytes)};
    // A path listed twice keeps the later file.
    store.files_.insert_or_assign(a.path, std::move(a));
  }
  if (!store.files_.contains("/index.html"))
    return std::unexpected(std::string("interface file /index.html is missing"));
  return store;
}

const Asset& AssetStore::lookup(std::string_view path) const {
  // "/app.js?v=2" is looked up as "/app.js".
  const auto end = path.find_first_of("?#");
  if (end != std::string_view::npos) path = path.substr(0, end);
  auto it = files_.find(path);
  // This second find can't miss, since load() returns no store without the page.
  if (it == files_.end()) it = files_.find("/index.html");
  return it->second;
}

}  // namespace ov::shell
