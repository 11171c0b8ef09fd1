#include "convert/convert_file.h"

#include "convert/crs_assign.h"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "convert/engines.h"
#include "convert/pipeline.h"
#include "convert/step_runner.h"
#include "platform/job_files.h"
#include "platform/text.h"
#include "tiles3d/discovery.h"

namespace ov::convert {

namespace {

namespace fs = std::filesystem;

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

/// Whether `dir` is `folder` or lies anywhere below it (compared by device and inode, so that
/// links and different spellings of one folder are seen through).
bool within(const fs::path& dir, const Identity& folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return false;
  for (int depth = 0; depth < 4096; ++depth) {
    if (identity(p) == folder) return true;
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
  return false;
}

/// Refuses, before anything is written, a job that could not run without harming its input:
/// an input that is not a regular file or folder (an engine would block on it), an output that
/// is the input itself (by another name, a link, or a kind that does not match the file), and
/// an output that would replace a file inside the input folder.
std::expected<void, std::string> check_paths(const ConvertRequest& req, const JobNames& names) {
  const fs::path input(req.inputPath);
  if (auto what = platform::special_file(input))
    return std::unexpected(fmt::format("{} is {}, not a file or folder: it cannot be converted",
                                       platform::path_text(input), *what));
  const auto in = identity(input);
  struct stat out {};
  if (!in || ::stat(names.output_path.c_str(), &out) != 0) return {};
  if (Identity{out.st_dev, out.st_ino} == *in)
    return std::unexpected(
        fmt::format("The output {} would replace the input; choose another output folder", names.output_text));
  if (S_ISDIR(out.st_mode))
    return std::unexpected(fmt::format("A folder stands at the output path {}; move it or choose another output folder",
                                       names.output_text));
  // The folder whose files are the input: a tileset folder, or the folder of a tileset.json.
  struct stat ist {};
  std::optional<Identity> folder;
  if (::stat(input.c_str(), &ist) == 0 && S_ISDIR(ist.st_mode))
    folder = in;
  else if (req.kind == kind::tileset && input.has_parent_path())
    folder = identity(input.parent_path());
  if (folder && within(req.outputDir, *folder))
    return std::unexpected(fmt::format("The output {} would replace a file inside the input folder; choose another "
                                       "output folder",
                                       names.output_text));
  return {};
}

/// The job's temporary output: the output's extension on a fixed name, in the job's folder.
fs::path temp_output(const platform::JobScratch& scratch, const JobNames& names) {
  const auto dot = names.output_name.rfind('.');
  return scratch.file("output" + (dot == std::string::npos || dot == 0 ? std::string() : names.output_name.substr(dot)));
}

}  // namespace

std::optional<std::string> path_stem(const fs::path& p) {
  auto name = platform::last_component(p);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::string default_output_name(const ConvertRequest& req) {
  const fs::path input(req.inputPath);
  const auto stem = path_stem(input);
  if (req.outputFormat == format::tz3) {
    if (req.kind == kind::tileset) {
      fs::path folder = input;
      if (tiles3d::is_tileset_json(input) && input.has_parent_path() && !input.parent_path().empty())
        folder = input.parent_path();
      return platform::last_component(folder).value_or("tileset") + ".3tz";
    }
    if (req.kind == kind::tz3) return stem.value_or("tileset") + "_repack.3tz";
    return stem.value_or("tileset") + ".3tz";
  }
  if (req.outputFormat == format::cog) {
    const bool tiff = platform::lower_extension(input, /*leading_dot_counts=*/false) == "tiff";
    return stem.value_or("output") + "_cog." + (tiff ? "tiff" : "tif");
  }
  return stem.value_or("output") + "." + req.outputFormat;
}

JobNames job_names(const ConvertRequest& req) {
  JobNames n;
  n.stem = path_stem(fs::path(req.inputPath)).value_or("output");
  n.output_name = req.outputName ? *req.outputName : default_output_name(req);

  const fs::path dir(req.outputDir);
  n.output_path = dir / n.output_name;
  n.output_text = platform::path_text(n.output_path);
  return n;
}

std::vector<PlannedOutput> plan_outputs(const std::vector<ConvertRequest>& reqs) {
  std::vector<PlannedOutput> planned;
  std::set<std::string> taken;  // output paths of the earlier jobs
  for (const auto& req : reqs) {
    const fs::path dir(req.outputDir);
    const std::string name = req.outputName ? *req.outputName : default_output_name(req);
    std::string candidate = name;
    for (int n = 2; taken.contains((dir / candidate).lexically_normal().native()); ++n) {
      const auto dot = name.rfind('.');
      const bool ext = dot != std::string::npos && dot != 0;
      candidate = fmt::format("{} ({}){}", ext ? name.substr(0, dot) : name, n, ext ? name.substr(dot) : "");
    }
    const fs::path path = dir / candidate;
    taken.insert(path.lexically_normal().native());
    std::error_code ec;
    const auto type = fs::symlink_status(path, ec).type();
    planned.push_back({candidate, platform::path_text(path), type != fs::file_type::not_found && type != fs::file_type::none,
                       candidate != name});
  }
  return planned;
}

Json to_json(const PlannedOutput& p) {
  Json j = Json::object();
  j["outputName"] = p.outputName;
  j["outputPath"] = p.outputPath;
  j["exists"] = p.exists;
  j["renamed"] = p.renamed;
  return j;
}

std::expected<ConvertResult, platform::Failure> convert_file(const AppHandle& app, Window& window, ConvertState& state,
                                                       const ConvertRequest& req) {
  const JobNames names = job_names(req);
  const EnvList gdal = gdal_envs(app);
  state.clear_mark(req.id);

  if (auto ok = check_paths(req, names); !ok) return std::unexpected(ok.error());
  // An assigned system is read once here; the engines get it in the form they all take.
  ConvertRequest job_req = req;
  if (req.assignCrs) {
    auto crs = read_assigned_crs(*req.assignCrs);
    if (!crs) return std::unexpected(crs.error());
    job_req.assignCrs = crs->definition;
  }

  // Everything the job writes lies in its own folder until the output is published: the output
  // being written, the intermediate files and every side file an engine keeps beside them.
  const fs::path dir = req.outputDir.empty() ? fs::path(".") : fs::path(req.outputDir);
  platform::remove_stale_scratch(dir);
  auto scratch = platform::JobScratch::create(dir, req.id);
  if (!scratch) return std::unexpected(scratch.error());
  const fs::path temp = temp_output(*scratch, names);
  const fs::path scratch_warp = scratch->file("warped.vrt");
  const fs::path scratch_mbtiles = scratch->file("tiles.mbtiles");

  auto outcome = run_pipeline(
      PipelineJob{app, window, state, job_req, temp.native(), scratch_warp, scratch_mbtiles, gdal, scratch->path()});

  std::expected<std::uint64_t, std::string> published = std::unexpected(std::string());
  if (outcome) {
    published = platform::publish_file(temp, names.output_path);
    if (!published) outcome = std::unexpected(published.error());
  }
  scratch->remove();

  if (outcome) {
    std::string handle = state.outputs.add(names.output_path);
    emit(window, req.id, stage::done, 1.0);
    return ConvertResult{names.output_text, *published, std::move(handle)};
  }
  state.clear_mark(req.id);
  return std::unexpected(outcome.error());
}

}  // namespace ov::convert
