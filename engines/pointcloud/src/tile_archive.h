#pragma once
/// The tileset written straight into a .3tz archive instead of a folder: point tiles stored,
/// JSON deflated, the "@3dtilesIndex1@" index last (the application's own ZIP writer and index).
///
/// Tiles are made on many threads; each piece of work (a chunk's subtree, a top node's merge)
/// hands its entries over under a sequence number fixed by the plan, and entries reach the
/// archive strictly in that order, so its bytes do not depend on the thread count or timing.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ov::platform {
class ZipWriter;
}

namespace ovpc {

/// One file of the tileset, named as in the tileset folder ("tiles/3-1-2-0.pnts").
struct ArchiveEntry {
  std::string name;
  std::vector<std::uint8_t> data;
  std::uint32_t crc = 0;  ///< of `data`, worked out by the thread that commits it
};

class TileArchive {
 public:
  /// Creates (or truncates) the archive at `path`; `threads` deflate and hash.
  static std::expected<std::unique_ptr<TileArchive>, std::string> create(const std::filesystem::path& path,
                                                                        unsigned threads);
  ~TileArchive();
  TileArchive(const TileArchive&) = delete;
  TileArchive& operator=(const TileArchive&) = delete;

  /// Hands over the entries of piece `seq`; they are written once every lower number has been.
  /// Fails with the first write failure.
  std::expected<void, std::string> commit(std::uint64_t seq, std::vector<ArchiveEntry> entries);
  /// Waits until piece `seq` may be made: fewer than `window` pieces wait in memory before it.
  /// Answers false once the archive has failed or been abandoned (the work stops).
  bool wait_turn(std::uint64_t seq, std::uint64_t window);
  /// Stops every wait: the tiling failed for `why` (the first reason is kept).
  void abandon(const std::string& why);
  /// Why the archive failed or was abandoned (empty while it has not).
  std::string error();

  /// Writes the remaining JSON entries (deflated, in this order) after every piece up to
  /// `pieces` (exclusive), then the index; the archive is complete and synced.
  std::expected<void, std::string> finish(std::uint64_t pieces, std::vector<ArchiveEntry> json);
  /// Removes the archive file unless finished.
  void discard();

 private:
  TileArchive(std::filesystem::path path, std::unique_ptr<ov::platform::ZipWriter> zip, unsigned threads);
  std::expected<void, std::string> write_entry(const ArchiveEntry& e, bool deflate);

  std::filesystem::path path_;
  std::unique_ptr<ov::platform::ZipWriter> zip_;
  unsigned threads_;
  std::mutex m_;
  std::condition_variable turn_;
  std::map<std::uint64_t, std::vector<ArchiveEntry>> waiting_;
  std::uint64_t next_ = 0;
  bool draining_ = false, stopped_ = false, finished_ = false;
  std::string error_;
};

}  // namespace ovpc
