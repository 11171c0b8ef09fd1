#include "convert/convert_file.h"

#include <sys/stat.h>

#include <system_error>

#include "convert/engines.h"
#include "convert/pipeline.h"
#include "convert/step_runner.h"
#include "platform/text.h"
#include "tiles3d/discovery.h"

namespace ov::convert {

namespace {

namespace fs = std::filesystem;

/// What identifies the file standing at a path: enough to tell whether a step replaced or rewrote it.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp stamp(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace

std::optional<std::string> path_stem(const fs::path& p) {
  auto name = platform::last_component(p);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

JobNames job_names(const ConvertRequest& req) {
  JobNames n;
  const fs::path input(req.inputPath);
  const auto stem = path_stem(input);
  n.stem = stem.value_or("output");

  if (req.outputFormat == format::tz3) {
    if (req.kind == kind::tileset) {
      fs::path folder = input;
      if (tiles3d::is_tileset_json(input) && input.has_parent_path() && !input.parent_path().empty())
        folder = input.parent_path();
      n.output_name = platform::last_component(folder).value_or("tileset") + ".3tz";
    } else if (req.kind == kind::tz3) {
      n.output_name = stem.value_or("tileset") + "_repack.3tz";
    } else {
      n.output_name = stem.value_or("tileset") + ".3tz";
    }
  } else if (req.outputFormat == format::cog) {
    const bool tiff = platform::lower_extension(input, /*leading_dot_counts=*/false) == "tiff";
    n.output_name = n.stem + "_cog." + (tiff ? "tiff" : "tif");
  } else {
    n.output_name = n.stem + "." + req.outputFormat;
  }

  const fs::path dir(req.outputDir);
  n.output_path = dir / n.output_name;
  n.output_text = platform::path_text(n.output_path);
  n.scratch_tif = dir / (n.stem + ".__tmp.tif");
  n.scratch_mbtiles = dir / (n.stem + ".__tmp.mbtiles");
  return n;
}

std::expected<ConvertResult, std::string> convert_file(const AppHandle& app, Window& window, ConvertState& state,
                                                       const ConvertRequest& req) {
  const JobNames names = job_names(req);
  const EnvList gdal = gdal_envs(app);
  state.clear_mark(req.id);

  // A file already at the output path belongs to an earlier run until a step rewrites it.
  const FileStamp before = stamp(names.output_path);
  // Files the engines keep beside their outputs while they work, left behind when an engine is
  // killed: the COG writer's overview file and SQLite's journals of the scratch MBTiles.
  const std::string out = names.output_path.native(), mb = names.scratch_mbtiles.native();
  std::vector<fs::path> side_files;
  for (const auto& p : {out + ".ovr.tmp", mb + "-journal", mb + "-wal", mb + "-shm"})
    if (!stamp(p).exists) side_files.emplace_back(p);

  auto outcome = run_pipeline(PipelineJob{app, window, state, req, names.output_text, names.scratch_tif,
                                          names.scratch_mbtiles, gdal});

  std::error_code ec;
  fs::remove(names.scratch_tif, ec);
  fs::remove(names.scratch_mbtiles, ec);
  for (const auto& p : side_files) fs::remove(p, ec);

  if (outcome) {
    const auto size = fs::file_size(names.output_path, ec);
    emit(window, req.id, stage::done, 1.0);
    return ConvertResult{names.output_text, ec ? 0 : static_cast<std::uint64_t>(size)};
  }
  const FileStamp after = stamp(names.output_path);
  if (!before.exists || !(after == before)) fs::remove(names.output_path, ec);
  state.clear_mark(req.id);
  return std::unexpected(outcome.error());
}

}  // namespace ov::convert
