#pragma once
/// Writes .3tz archives: the tileset's files (deflated, or stored when already compressed, or
/// copied raw from a source archive) followed by the "@3dtilesIndex1@" index of name hashes.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "tiles3d/inspect.h"

namespace ov::platform {
class ZipWriter;
}

namespace ov::tiles3d {

/// Progress of a packing: (fraction from 0 to 0.95, stage label).
using Progress = std::function<void(double fraction, std::string_view stage)>;
/// Whether the job has been cancelled.
using IsCancelled = std::function<bool()>;

/// One 24-byte record of the index: the MD5 of an entry's name and its local-header offset
/// (little-endian).
using IndexRecord = std::array<std::uint8_t, 24>;

/// How a packing goes about its work.
struct PackOptions {
  /// Threads that read and deflate folder files (0: one per processor); the archive's bytes
  /// do not depend on it.
  unsigned threads = 0;
  /// Folder files to store as they are although their names do not say they are compressed
  /// (for tiles known not to deflate); absent: only those `precompressed` accepts.
  std::function<bool(std::string_view name)> store;
  /// Removes each folder file once it has been read into the archive (for a scratch folder
  /// the caller made and removes anyway: its removal overlaps the packing). Never for a
  /// folder the user gave.
  bool consume = false;
};

/// Packs the tileset `info` describes into a new .3tz at `output`, then appends its index.
/// Answers the number of entries packed, or the failure (a cancellation when `is_cancelled` said so). `threads` deflates folder files on that many
/// threads (0: one per processor); the archive's bytes do not depend on it. A failure
/// leaves the output file for the caller to remove.
std::expected<std::uint64_t, platform::Failure> write_3tz(const Info& info, const std::filesystem::path& output,
                                                    const Progress& progress, const IsCancelled& is_cancelled,
                                                    unsigned threads = 0);
/// The same with every option.
std::expected<std::uint64_t, platform::Failure> write_3tz(const Info& info, const std::filesystem::path& output,
                                                    const Progress& progress, const IsCancelled& is_cancelled,
                                                    const PackOptions& options);

/// Whether a name is a point-cloud tile (".pnts"): coordinates and colours that deflate by about
/// a tenth at some fifty times the cost of copying them, so packings of the point-cloud engine's
/// tilesets store them.
bool point_tile(std::string_view name);

/// Ends an archive whose entries `zip` has written: appends the index of every entry (hashed
/// on up to `threads` threads; the bytes do not depend on it) and finishes the archive, as
/// write_3tz ends its own. Answers the number of records.
std::expected<std::uint64_t, std::string> finish_with_index(platform::ZipWriter& zip, unsigned threads);

/// Adds the index to a complete archive that has none; answers the number of records.
std::expected<std::uint64_t, std::string> append_index(const std::filesystem::path& archive);

/// Sorts index records, stably, by their hash read as two little-endian 64-bit integers.
void sort_index(std::vector<IndexRecord>& records);

/// The index record of an entry name at a local-header offset.
IndexRecord index_record(std::string_view name, std::uint64_t offset);

}  // namespace ov::tiles3d
