/*
 * Recognises what a tile holds from its bytes, then settles one format for a whole set from the
 * count of each kind. Classification tries fixed signatures first, then unpacks the start of gzip
 * data, and last walks the bytes as a vector tile, which has no signature. The format decision
 * takes the finished tally and a text hint, which matters only for tiles that were not recognised.
 */
#include "tile_kind.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace ov::pmtiles {

// Holds one zlib stream that is reset for each gzip tile, sparing a new allocation each time.
// Because classify changes it, one classifier must not be used by two threads at once.
struct TileClassifier::Inflater {
  z_stream zs{};
  bool ready = false;
  // 15 is the largest window and adding 16 makes zlib accept only the gzip wrapper.
  Inflater() { ready = inflateInit2(&zs, 15 + 16) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

TileClassifier::TileClassifier() : inflater_(std::make_unique<Inflater>()) {}
// Defined here because unique_ptr needs the complete Inflater type to delete it.
TileClassifier::~TileClassifier() = default;

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// An ISO base media file whose "ftyp" box names the AVIF brand (major or compatible).
bool is_avif(std::string_view t) {
  if (t.size() < 16 || t.substr(4, 4) != "ftyp") return false;
  uint32_t box = (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) |
                 (uint32_t(uint8_t(t[2])) << 8) | uint32_t(uint8_t(t[3]));
  // The box's stated size is clipped to the bytes at hand, so the brand loop cannot run past the
  // tile.
  std::size_t end = std::min<std::size_t>(box, t.size());
  if (end < 16) return false;
  auto brand_is_avif = [&](std::size_t at) {
    auto b = t.substr(at, 4);
    return b == "avif" || b == "avis";
  };
  if (brand_is_avif(8)) return true;
  // The major brand is at 8 and compatible brands start at 16; the four bytes at 12 are the minor
  // version. A 24-byte box is thus checked at 8, 16 and 20.
  for (std::size_t at = 16; at + 4 <= end; at += 4)
    if (brand_is_avif(at)) return true;
  return false;
}

// Decodes the varint at `pos` and moves past it: 0xAC 0x02 gives 300. Fails when the input ends
// midway or a tenth byte still asks for more.
bool read_varint(std::string_view b, std::size_t& pos, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= b.size()) return false;
    auto byte = static_cast<uint8_t>(b[pos++]);
    v |= uint64_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

}  // namespace

// Walks only the top-level fields, skipping payloads by their length without looking inside. With
// `truncated`, running out of bytes is accepted once a layer key has been seen. Empty input is not
// a match.
bool looks_like_mvt(std::string_view b, bool truncated) {
  std::size_t pos = 0;
  bool layer = false;
  while (pos < b.size()) {
    uint64_t key = 0;
    if (!read_varint(b, pos, key)) return truncated && layer;
    uint64_t field = key >> 3, wire = key & 7;
    if (field == 0) return false;
    uint64_t skip = 0;
    switch (wire) {
      case 0: {
        uint64_t v;
        if (!read_varint(b, pos, v)) return truncated && layer;
        break;
      }
      case 1: skip = 8; break;
      case 2:
        if (!read_varint(b, pos, skip)) return truncated && layer;
        break;
      case 5: skip = 4; break;
      default: return false;
    }
    if (field == 3 && wire == 2) layer = true;
    // A vector tile's top level holds layers (3) and extension fields (16 and up) only.
    else if (field < 16) return false;
    // Comparing with the bytes left avoids the overflow that pos + skip could have with a huge
    // length. The layer flag is already set here, so a cut-off first layer still counts.
    if (skip > b.size() - pos) return truncated && layer;
    pos += skip;
  }
  return layer;
}

TileKind TileClassifier::classify(std::string_view t) {
  if (starts_with(t, "\x89PNG\r\n\x1a\n")) return TileKind::png;
  if (starts_with(t, "\xff\xd8\xff")) return TileKind::jpeg;
  if (t.size() >= 12 && starts_with(t, "RIFF") && t.substr(8, 4) == "WEBP") return TileKind::webp;
  if (is_avif(t)) return TileKind::avif;
  if (starts_with(t, "\x1f\x8b")) {
    auto& inf = *inflater_;
    if (!inf.ready || inflateReset(&inf.zs) != Z_OK) return TileKind::gzip_other;
    // The first 512 unpacked bytes are enough to judge by, so large tiles are not inflated in
    // full.
    char head[512];
    inf.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(t.data()));
    inf.zs.avail_in = static_cast<uInt>(std::min<std::size_t>(t.size(), 1u << 30));
    inf.zs.next_out = reinterpret_cast<Bytef*>(head);
    inf.zs.avail_out = sizeof head;
    int rc = inflate(&inf.zs, Z_SYNC_FLUSH);
    // Z_BUF_ERROR only means that no further progress was possible; what came out is still
    // examined, as truncated data.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return TileKind::gzip_other;
    std::string_view out(head, sizeof head - inf.zs.avail_out);
    if (rc == Z_STREAM_END && out.empty()) return TileKind::mvt_gzip;  // an empty vector tile
    return looks_like_mvt(out, rc != Z_STREAM_END) ? TileKind::mvt_gzip : TileKind::gzip_other;
  }
  if (looks_like_mvt(t)) return TileKind::mvt;
  return TileKind::other;
}

std::expected<TileFormat, std::string> decide_format(const KindTally& tally_in, std::string_view hint_in) {
  std::string hint(hint_in);
  std::transform(hint.begin(), hint.end(), hint.begin(), [](unsigned char c) { return std::tolower(c); });
  KindTally tally = tally_in;
  // A vector "format" row vouches for tiles that no signature recognised.
  if (hint == "pbf" || hint == "mvt") {
    // Each count is moved before its source is zeroed. With hint "pbf", 5 mvt and 2 other become 7
    // mvt and 0 other, leaving a single kind.
    tally.counts[std::size_t(TileKind::mvt)] += tally[TileKind::other];
    tally.counts[std::size_t(TileKind::other)] = 0;
    tally.counts[std::size_t(TileKind::mvt_gzip)] += tally[TileKind::gzip_other];
    tally.counts[std::size_t(TileKind::gzip_other)] = 0;
  }
  int kinds = 0;
  TileKind only = TileKind::other;
  for (std::size_t i = 0; i < tile_kind_count; ++i)
    if (tally.counts[i] > 0) {
      ++kinds;
      // Meaningful only when `kinds` ends at 1; otherwise it is just the last kind found.
      only = static_cast<TileKind>(i);
    }
  if (kinds == 0) return std::unexpected("no tiles");
  if (kinds == 1) {
    switch (only) {
      case TileKind::png: return TileFormat{TileType::png, Compression::none, "png"};
      case TileKind::jpeg: return TileFormat{TileType::jpeg, Compression::none, "jpg"};
      case TileKind::webp: return TileFormat{TileType::webp, Compression::none, "webp"};
      case TileKind::avif: return TileFormat{TileType::avif, Compression::none, "avif"};
      case TileKind::mvt: return TileFormat{TileType::mvt, Compression::none, "pbf"};
      case TileKind::mvt_gzip: return TileFormat{TileType::mvt, Compression::gzip, "pbf"};
      case TileKind::gzip_other: return TileFormat{TileType::unknown, Compression::gzip, ""};
      case TileKind::other:
        return std::unexpected(hint.empty() ? std::string("unknown tile format: no tile is PNG, JPEG, WebP, AVIF or a vector tile")
                                            : fmt::format("unknown tile format: no tile is PNG, JPEG, WebP, AVIF or a vector tile "
                                                          "(the format row says \"{}\")", hint_in));
    }
  }
  // Mixed kinds: the type is unknown; the compression is gzip only when every tile is gzip.
  uint64_t gz = tally[TileKind::mvt_gzip] + tally[TileKind::gzip_other];
  uint64_t all = 0;
  for (auto c : tally.counts) all += c;
  // PNG with JPEG gives none, mvt_gzip with gzip_other gives gzip, and 3 gzip tiles among 5 give
  // unknown.
  Compression c = gz == 0 ? Compression::none : gz == all ? Compression::gzip : Compression::unknown;
  return TileFormat{TileType::unknown, c, ""};
}

}  // namespace ov::pmtiles
