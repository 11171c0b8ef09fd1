/*
 * Runs the whole conversion in convert(): it checks the input, counts the points and cuts the
 * octree into chunks, distributes the points into scratch files, builds each chunk's subtree,
 * merges the top levels and writes the tileset description. The plan, the chunk tree and the
 * scratch folder carry results from one step to the next, so the steps cannot be reordered. A step
 * that fails returns its reason as a string, and convert() leaves at the first one. Cleaning up
 * rests on destructors: OutputFolder removes the scratch data and unfinished output, and
 * DiscardArchive deletes an archive that finish() did not complete.
 */
#include "tiler.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crs.h"
#include "las_header.h"
#include "point_source.h"
#include "scratch_io.h"
#include "tile_archive.h"
#include "tiler_build.h"
#include "tiler_count.h"
#include "tiler_distribute.h"
#include "tiler_plan.h"
#include "tiler_tileset.h"

namespace ovpc {
namespace {

namespace fs = std::filesystem;
using namespace tiling;

/// The output folder while the tileset is written into it: tiles/ with one folder per level,
/// and the scratch folder .work/. The scratch folder always goes with it; unless kept, so does
/// what the tiling wrote (the whole folder when the tiling made it).
class OutputFolder {
 public:
  /// `scratch_only`: the tileset goes elsewhere (an archive); the folder only holds the scratch.
  OutputFolder(fs::path out, bool scratch_only)
      : out_(std::move(out)), tiles_(out_ / "tiles"), work_(out_ / ".work"), scratch_only_(scratch_only) {}
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  // Runs on success as well, since the scratch folder goes either way. In a folder that existed
  // before, a failure removes only .work, tiles and tileset.json, so other files there stay; a
  // folder made here goes whole.
  ~OutputFolder() {
    if (!armed_) return;
    std::error_code e;
    fs::remove_all(work_, e);
    if (scratch_only_) {
      if (created_) fs::remove(out_, e);  // only when empty
      return;
    }
    if (kept_) return;
    if (created_) {
      fs::remove_all(out_, e);
    } else {
      fs::remove_all(tiles_, e);
      fs::remove(out_ / "tileset.json", e);
    }
  }

  /// Makes the folder (when missing), an empty scratch folder and the level folders.
  std::expected<void, std::string> prepare() {
    std::error_code ec;
    // Asked before the folder is made, because afterwards the destructor could not tell a new
    // folder from an existing one.
    created_ = !fs::exists(out_, ec);
    fs::create_directories(out_, ec);
    if (ec) return std::unexpected(fmt::format("cannot create the output folder: {}", ec.message()));
    // From here on the destructor deletes things; a failure before this point makes it leave the
    // folder alone.
    armed_ = true;
    // Pending files are appended to, so remains of an earlier run would mix with the points of
    // this one.
    fs::remove_all(work_, ec);
    fs::create_directories(work_, ec);
    if (scratch_only_) {
      if (ec) return std::unexpected(fmt::format("cannot create the output folder: {}", ec.message()));
      return {};
    }
    if (!ec) fs::create_directories(tiles_, ec);
    for (int l = 0; l <= kMaxLevel && !ec; ++l) fs::create_directories(tiles_ / std::to_string(l), ec);
    if (ec) return std::unexpected(fmt::format("cannot create the output folder: {}", ec.message()));
    return {};
  }
  const fs::path& path() const { return out_; }
  const fs::path& tiles() const { return tiles_; }
  const fs::path& work() const { return work_; }
  /// Keeps the tileset, without the level folders no tile went to.
  void keep() {
    for (int l = 0; l <= kMaxLevel; ++l) {
      std::error_code e;
      if (fs::is_empty(tiles_ / std::to_string(l), e)) fs::remove(tiles_ / std::to_string(l), e);
    }
    kept_ = true;
  }

 private:
  fs::path out_, tiles_, work_;
  bool scratch_only_;
  bool created_ = false, armed_ = false, kept_ = false;
};

/// Wall time of each phase, for the closing report.
class PhaseTimes {
 public:
  // Each lap runs from the end of the one before, the first from construction: laps taken 2.0 s
  // and 3.5 s in are reported as 2.00 s and 1.50 s. Only the pointer to the name is stored, so
  // pass string literals.
  void lap(const char* what) {
    auto now = std::chrono::steady_clock::now();
    laps_.emplace_back(what, std::chrono::duration<double>(now - mark_).count());
    mark_ = now;
  }
  std::string text() const {
    std::string t;
    for (auto& [what, sec] : laps_) t += fmt::format("{}{} {:.2f} s", t.empty() ? "" : ", ", what, sec);
    return t;
  }

 private:
  std::chrono::steady_clock::time_point mark_ = std::chrono::steady_clock::now();
  std::vector<std::pair<const char*, double>> laps_;
};

/// One transform to Earth-centred coordinates per worker.
std::expected<std::vector<EcefTransform>, std::string> make_transforms(const Crs& crs, unsigned threads) {
  std::vector<EcefTransform> transforms;
  for (unsigned i = 0; i < threads; ++i) {
    // PROJ objects are not to be used by several threads at once, hence one for each worker; only
    // the first is created from the definition and the others are cloned from it.
    auto t = i == 0 ? EcefTransform::create(crs) : transforms.front().clone();
    if (!t) return std::unexpected(t.error());
    transforms.push_back(std::move(*t));
  }
  return transforms;
}

}  // namespace

std::expected<ConvertStats, std::string> convert(const fs::path& input, const fs::path& output,
                                                 const ConvertOptions& opt, const ProgressSink& sink) {
  auto file = FileSource::open(input);
  if (!file) return std::unexpected(file.error());
  auto header = read_las_header(**file);
  if (!header) return std::unexpected(header.error());
  const LasHeader& h = *header;
  file->reset();
  if (h.point_count == 0) return std::unexpected("the file has no points");
  // Success can still hold a null pointer, which means no coordinate system was found; hence the
  // two checks that follow.
  auto crs = opt.crs.empty() ? Crs::from_header(h) : Crs::assigned(opt.crs);
  if (!crs) return std::unexpected(crs.error());
  if (!*crs) return std::unexpected("the file has no coordinate system, so its points cannot be placed on the globe");
  auto source = open_points(input, h, opt.las_block_points);
  if (!source) return std::unexpected(source.error());
  // The total comes from the blocks, not from the header's count, and is what the closing check
  // compares with.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < (*source)->block_count(); ++i) total += (*source)->block_points(i);
  const PointInput in{h, **crs, **source, {point_layout(h.point_format, h.record_length), h.scale, h.offset}, total};
  if (total == 0) return std::unexpected("the file has no points");
  if (sink.total) sink.total(total);
  const unsigned threads = opt.threads ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
  auto transforms = make_transforms(**crs, threads);
  if (!transforms) return std::unexpected(transforms.error());

  Progress progress(sink, total);
  PhaseTimes times;
  const bool to_archive = !opt.archive.empty();
  OutputFolder folder(output, to_archive);
  if (auto r = folder.prepare(); !r) return std::unexpected(r.error());
  std::unique_ptr<TileArchive> archive;
  if (to_archive) {
    auto a = TileArchive::create(opt.archive, threads);
    if (!a) return std::unexpected(a.error());
    archive = std::move(*a);
  }
  // A failed or interrupted tiling leaves no archive behind.
  struct DiscardArchive {
    std::unique_ptr<TileArchive>& a;
    // Declared after the archive pointer, this is destroyed before it, so the TileArchive still
    // exists here. After a successful finish(), discard() does nothing.
    ~DiscardArchive() {
      if (a) a->discard();
    }
  } discard_archive{archive};
  ConvertStats stats;

  // 1-2. Counting pass, and the octree cut into chunks.
  auto counts = count_points(in, *transforms, opt, threads, sink, progress);
  if (!counts) return std::unexpected(counts.error());
  // A reference into counts, which therefore has to live as long as the plan is used; only the
  // cells are moved out of it.
  const TilingPlan& plan = counts->plan;
  times.lap("counting");
  ChunkTree tree = cut_into_chunks(plan, std::move(counts->cells));
  times.lap("chunks");

  // 3. Distribution pass into the chunk files, then the split of chunks denser than counted.
  Scratch scratch{folder.work(), {}};
  auto distributed = distribute_points(in, plan, tree, scratch, *transforms, opt.grid_min_points, sink, progress);
  if (!distributed) return std::unexpected(distributed.error());
  // Distribution is the last step to use the transforms.
  transforms->clear();
  stats.skipped = distributed->skipped;
  stats.scratch_bytes = distributed->scratch_bytes;
  if (stats.skipped == total) return std::unexpected("no point could be transformed to Earth-centred coordinates");
  if (stats.skipped > 0 && sink.info)
    sink.info(fmt::format("Skipped {} points that could not be transformed to Earth-centred coordinates", stats.skipped));
  // Skipped points still count as processed.
  if (stats.skipped) progress.add(2, stats.skipped, "building");
  auto splits = split_dense_chunks(plan, tree, scratch);
  if (!splits) return std::unexpected(splits.error());
  stats.splits = *splits;
  stats.chunks = tree.chunks.size();
  times.lap("distributing");

  // 4-5. Chunk subtrees, then the top levels merged bottom-up.
  TileWriter tiles(folder.tiles(), plan.cube, format_has_rgb(h.point_format), archive.get());
  if (auto r = build_chunks(plan, tree, scratch, tiles, progress); !r) return std::unexpected(r.error());
  times.lap("building");
  if (sink.phase) sink.phase("writing");
  auto root = merge_top_levels(plan, tree, scratch, tiles);
  if (!root) return std::unexpected(root.error());
  times.lap("merging");

  // 6. tileset.json.
  if (sink.phase) sink.phase("merging");
  std::vector<ArchiveEntry> json;
  auto tilesets = write_tileset(plan, tree, **root, folder.path(), folder.tiles(), opt.external_nodes,
                                archive ? &json : nullptr);
  if (!tilesets) return std::unexpected(tilesets.error());
  stats.tilesets = *tilesets;
  stats.tiles = tiles.tiles();
  stats.points = tiles.points();
  // Each point must end up in one tile or among the skipped: with 1000 points and 10 skipped, the
  // tiles must hold 990. A point lost in the builds or merges shows up here.
  if (stats.points + stats.skipped != total)
    return std::unexpected(fmt::format("internal failure: {} of {} points reached the tiles", stats.points, total));
  if (archive) {
    // The piece count is read after the merge, when no more numbers are handed out; the archive
    // uses it to tell that no group is missing.
    if (auto r = archive->finish(tiles.pieces(), std::move(json)); !r) return std::unexpected(r.error());
  } else {
    // Without this call the folder's destructor would delete the new tileset.
    folder.keep();
  }
  times.lap("tileset");
  if (sink.info) {
    sink.info(fmt::format("Times: {}", times.text()));
    sink.info(fmt::format("Wrote {} points in {} tiles ({} tilesets); scratch disk used: {:.1f} MiB", stats.points,
                          stats.tiles, stats.tilesets, stats.scratch_bytes / 1048576.0));
  }
  return stats;
}

}  // namespace ovpc
