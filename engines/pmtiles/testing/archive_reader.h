#pragma once
/// Test helper: reads a whole PMTiles archive back with this folder's own decoders (the
/// independent check with the reference reader lives in tests/pmtiles_check).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "format.h"

namespace ov::pmtiles::testing {

/// An archive as read back.
struct ReadArchive {
  Header header;
  std::string metadata;         // decompressed JSON text
  std::vector<Entry> entries;   // tile entries of all directories, in order
  std::size_t leaf_count = 0;
  std::map<uint64_t, std::string> tiles;  // every addressed tile id with its stored bytes
};

/// Reads and checks the archive; throws with a message on any inconsistency.
ReadArchive read_archive(const std::filesystem::path& path);

}  // namespace ov::pmtiles::testing
