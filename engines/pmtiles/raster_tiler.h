#pragma once
/// A Web Mercator raster to a PMTiles archive of 256-pixel WebP tiles, on every core: each
/// thread reads the raster through its own dataset handle in tile windows, encodes its tiles,
/// and builds the lower levels of its part of the pyramid from the four children below each
/// tile (area average). The few tiles below the parts are built last, level by level on every
/// thread. Tiles go straight into the archive writer; no level is ever held whole.
/// A warped VRT (gdalwarp -of VRT) is not read on its own grid: the same warp is set on the
/// top level's tile grid, and each thread warps the blocks of the tiles it reads, once each.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "archive_writer.h"

namespace ov::pmtiles {

/// The three stages the tiler goes through, in order.
enum class TilerStage { render, overviews, pack };

/// How to tile.
struct TilerOptions {
  std::optional<int> min_zoom;  // default: the level at which the raster fits in one tile
  std::optional<int> max_zoom;  // default: the level whose resolution is closest to the raster's
  std::string name;             // metadata "name"; default: the input's file name without extension
  std::string description;      // metadata "description"; default: the name
  int threads = 0;              // 0: one per core
  float quality = 75;           // WebP quality of every tile
  /// Looked at before every tile by every thread; when it turns true the job ends cancelled.
  const std::atomic<bool>* cancel = nullptr;
  /// The stage and the fraction of it done, rising; called from any thread, one call at a time.
  std::function<void(TilerStage, double)> progress;
};

/// What the tiler did.
struct TilerReport {
  int min_zoom = 0;
  int max_zoom = 0;
  uint64_t tiles = 0;        // tiles written (wholly transparent ones are left out)
  uint64_t empty_tiles = 0;  // tiles of the levels' ranges that were wholly transparent
  ArchiveSummary archive;
};

/// Why tiling did not finish: a failure with its text, or the cancellation asked for through
/// `TilerOptions::cancel` (whose text is "cancelled"). A text on its own is never a cancellation.
class TilerFailure {
 public:
  TilerFailure(std::string message) : message_(std::move(message)) {}  // NOLINT(google-explicit-constructor)
  TilerFailure(const char* message) : message_(message) {}             // NOLINT(google-explicit-constructor)
  /// Tiling was cancelled.
  static TilerFailure cancellation() {
    TilerFailure f("cancelled");
    f.cancelled_ = true;
    return f;
  }
  bool is_cancelled() const { return cancelled_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool cancelled_ = false;
};

/// The zoom level whose resolution is nearest to `meters_per_pixel` (by ratio), 0 to 30.
int nearest_zoom(double meters_per_pixel);

/// Tiles `input` (a raster in EPSG:3857) into `output`. On failure or cancellation nothing is
/// left at `output` that was not there before.
std::expected<TilerReport, TilerFailure> tile_raster(const std::filesystem::path& input,
                                                    const std::filesystem::path& output, const TilerOptions& options);

}  // namespace ov::pmtiles
