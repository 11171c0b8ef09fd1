#include "convert/flow_3d.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "convert/engine_calls.h"
#include "convert/engines.h"
#include "convert/log.h"
#include "convert/step_runner.h"
#include "platform/text.h"
#include "tiles3d/inspect.h"
#include "tiles3d/discovery.h"
#include "tiles3d/tz3_index.h"
#include "tiles3d/write_3tz.h"

namespace ov::convert {

namespace {

namespace fs = std::filesystem;

/// A decimal floating-point number (digits with optional sign, fraction and exponent), whole text.
std::optional<double> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::expected<std::uint64_t, platform::Failure> pack(const PipelineJob& job, const fs::path& source,
                                                     const std::function<void(double, std::string_view)>& progress) {
  auto info = tiles3d::inspect(source);
  if (!info) return std::unexpected(info.error());
  const auto cancelled = [&] { return job.state.is_cancelled(job.req.id); };
  return tiles3d::write_3tz(*info, fs::path(job.output), progress, cancelled);
}

std::expected<void, platform::Failure> tileset_flow(const PipelineJob& job) {
  const auto progress = [&](double fraction, std::string_view stage) {
    emit(job.window, job.req.id, stage, fraction);
  };
  auto count = pack(job, fs::path(job.req.inputPath), progress);
  if (!count) return std::unexpected(count.error());
  convert_log().info("3tz: packed {} entries from {}", *count, job.req.inputPath);
  return {};
}

/// Checks the archive the engine wrote: its index is its last entry and finds tileset.json,
/// which is a tileset. Answers the number of entries the index lists.
std::expected<std::uint64_t, platform::Failure> check_engine_archive(const fs::path& archive) {
  const auto bad = [&](const std::string& why) {
    return std::unexpected(platform::Failure(fmt::format("The point-cloud engine wrote an unusable archive: {}", why)));
  };
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bad(std::strerror(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return bad(std::strerror(errno));
  const tiles3d::ReadAt read = [fd](std::uint64_t offset, void* to, std::size_t size) -> std::expected<void, std::string> {
    auto* p = static_cast<char*>(to);
    while (size > 0) {
      const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(n == 0 ? std::string("the file is cut short") : std::string(std::strerror(errno)));
      p += n;
      offset += static_cast<std::uint64_t>(n);
      size -= static_cast<std::size_t>(n);
    }
    return {};
  };
  auto index = tiles3d::Tz3Index::open(read, static_cast<std::uint64_t>(st.st_size));
  if (!index) return bad(index.error());
  auto tileset = index->read(tiles3d::kTilesetJson);
  if (!tileset) return bad(tileset.error());
  const auto json = nlohmann::json::parse(tileset->begin(), tileset->end(), nullptr, false);
  if (!json.is_object() || !json.contains("root")) return bad("its tileset.json has no root tile");
  return index->size();
}

std::expected<void, platform::Failure> pointcloud_flow(const PipelineJob& job) {
  // The engine writes the archive straight into the job's output file; its scratch goes into
  // the job's own scratch folder, which goes with the job.
  const fs::path scratch = pointcloud_scratch(job.scratch_dir);

  double total = 0;
  const LineHandler handler = [&](std::string_view line) { return py3dtiles_progress(line, total); };
  std::uint64_t count = 0;
  auto outcome = [&]() -> std::expected<void, platform::Failure> {
    Step engine{job.window,
                job.state,
                job.req.id,
                py3d_python(job.app),
                pointcloud_convert_args(engine_dir(job.app), fs::path(job.req.inputPath), scratch,
                                        job.req.assignCrs.value_or(std::string()), fs::path(job.output)),
                py3d_envs(),
                0,
                0.8,
                std::string(stage::reading_points)};
    if (auto r = run_step_lines(engine, handler); !r) return r;
    // The archive is whole already (point tiles stored, JSON deflated, the index last): the
    // packing stages only check it.
    emit(job.window, job.req.id, stage::packing_tiles, 0.8);
    if (job.state.is_cancelled(job.req.id)) return std::unexpected(platform::Failure::cancellation());
    auto checked = check_engine_archive(fs::path(job.output));
    if (!checked) return std::unexpected(checked.error());
    if (job.state.is_cancelled(job.req.id)) return std::unexpected(platform::Failure::cancellation());
    emit(job.window, job.req.id, stage::writing_index, 0.99);
    count = *checked;
    return {};
  }();

  std::error_code ec;
  fs::remove_all(scratch, ec);
  convert_log().info("pointcloud: {} -> {} entries", job.req.inputPath, outcome ? count : 0);
  return outcome;
}

}  // namespace

fs::path pointcloud_scratch(const fs::path& job_scratch) { return job_scratch / "3dtiles"; }

std::optional<std::pair<std::string, double>> py3dtiles_progress(std::string_view raw, double& total) {
  const std::string_view line = platform::trim_space(raw);
  static constexpr std::string_view points = "- points to process:";
  if (line.starts_with(points)) {
    total = parse_number(platform::trim_space(line.substr(points.size()))).value_or(0);
    return std::pair{std::string(stage::reading_points), 0.02};
  }
  if (line.starts_with("Submit next portion")) {
    if (total <= 0) return std::nullopt;
    std::string_view rest = line;
    while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
    const auto cut = rest.find_last_of("(,");
    if (cut != std::string_view::npos) rest = rest.substr(cut + 1);
    auto done = parse_number(platform::trim_space(rest));
    if (!done) return std::nullopt;
    return std::pair{std::string(stage::tiling_points), 0.05 + 0.7 * std::min(*done / total, 1.0)};
  }
  if (line.starts_with("Writing 3dtiles")) return std::pair{std::string(stage::writing_3d), 0.8};
  if (line.starts_with("Merging tilesets")) return std::pair{std::string(stage::writing_3d), 0.95};
  return std::nullopt;
}

std::expected<void, platform::Failure> run_3d_flow(const PipelineJob& job) {
  if (job.req.kind == kind::las || job.req.kind == kind::laz) return pointcloud_flow(job);
  return tileset_flow(job);
}

}  // namespace ov::convert
