/*
 * Loads the whole archive into memory and unpacks it in order: header, metadata, root directory,
 * leaf directories, tile data. Leaf entries are spliced in where the root points to them, giving
 * one flat list whose runs are then expanded to one copy of the bytes per tile id. A failed check
 * throws, so the caller gets a complete result or none.
 */
#include "testing/archive_reader.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ov::pmtiles::testing {

ReadArchive read_archive(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto fail = [](const std::string& m) { throw std::runtime_error(m); };
  ReadArchive a;
  auto h = parse_header(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!h) fail(h.error());
  a.header = *h;
  auto section = [&](uint64_t off, uint64_t len) {
    if (off + len > bytes.size()) fail("section outside the file");
    return std::string_view(bytes).substr(off, len);
  };
  if (a.header.root_offset + a.header.root_length > root_limit) fail("root directory beyond the first 16 KiB");
  auto meta = gzip_decompress(section(a.header.metadata_offset, a.header.metadata_length));
  if (!meta) fail(meta.error());
  a.metadata = *meta;
  auto dir = [&](std::string_view z) {
    auto raw = gzip_decompress(z);
    if (!raw) fail(raw.error());
    auto d = parse_directory(*raw);
    if (!d) fail(d.error());
    if (d->empty()) fail("empty directory");
    return *d;
  };
  for (const auto& e : dir(section(a.header.root_offset, a.header.root_length))) {
    // A run length of zero marks a pointer to a leaf directory, whose offset counts from the start
    // of the leaf section.
    if (e.run_length > 0) {
      a.entries.push_back(e);
      continue;
    }
    ++a.leaf_count;
    auto leaf = dir(section(a.header.leaf_offset + e.offset, e.length));
    for (const auto& l : leaf) {
      if (l.run_length == 0) fail("nested leaf directory");
      a.entries.push_back(l);
    }
  }
  // One past the last id covered so far: an entry at id 5 with run length 3 covers 5 to 7, so the
  // next must start at 8 or later. Gaps are accepted.
  uint64_t next_id = 0;
  for (const auto& e : a.entries) {
    if (e.tile_id < next_id) fail("tile ids out of order");
    if (e.length == 0) fail("empty tile entry");
    auto data = section(a.header.data_offset + e.offset, e.length);
    for (uint64_t id = e.tile_id; id < e.tile_id + e.run_length; ++id) a.tiles[id] = std::string(data);
    next_id = e.tile_id + e.run_length;
  }
  return a;
}

}  // namespace ov::pmtiles::testing
