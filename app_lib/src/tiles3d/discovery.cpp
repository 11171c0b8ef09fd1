#include "tiles3d/discovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/text.h"

namespace ov::tiles3d {
namespace fs = std::filesystem;
using platform::path_text;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// Calls `f` with every "/"-separated component of `name`.
template <typename F>
bool any_component(std::string_view name, F f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (f(part)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::string_view last_component(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool junk_component(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '.') return true;
  if (equals_ascii_nocase(name, "desktop.ini")) return true;
  if (equals_ascii_nocase(name, "thumbs.db")) return true;
  return name == "__MACOSX";
}

bool is_tileset_json(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const std::string last = path.filename().native();
  return platform::valid_utf8(last) && equals_ascii_nocase(last, kTilesetJson);
}

std::expected<void, std::string> walk(const fs::path& folder, std::string_view prefix,
                                      std::vector<FileItem>& list) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(fmt::format("Couldn't read {}: {}", path_text(folder), ec.message()));
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends the listing of what can
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const fs::path& p : entries) {
    const std::string name = platform::lossy_utf8(p.filename().native());
    if (junk_component(name)) continue;
    std::string rel;
    if (prefix.empty()) {
      if (name == kIndexName) continue;
      rel = name;
    } else {
      rel = fmt::format("{}/{}", prefix, name);
    }
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return std::unexpected(ec.message());
    if (fs::is_regular_file(st)) {
      const std::uintmax_t size = fs::file_size(p, ec);
      list.push_back({std::move(rel), p, ec ? 0 : static_cast<std::uint64_t>(size)});
    } else if (fs::is_directory(st)) {
      if (auto r = walk(p, rel, list); !r) return r;
    }
  }
  return {};
}

std::optional<fs::path> find_dir_root(const fs::path& folder) {
  std::vector<fs::path> level{folder};
  for (int depth = 1;; ++depth) {
    for (const fs::path& dir : level) {
      std::error_code ec;
      if (fs::is_regular_file(dir / kTilesetJson, ec)) return dir;
    }
    std::vector<fs::path> next;
    for (const fs::path& dir : level) {
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      if (ec) continue;
      std::vector<fs::path> subs;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        const fs::file_status st = fs::symlink_status(it->path(), sec);
        if (sec || !fs::is_directory(st)) continue;
        if (junk_component(platform::lossy_utf8(it->path().filename().native()))) continue;
        subs.push_back(it->path());
      }
      std::sort(subs.begin(), subs.end(),
                [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
      next.insert(next.end(), subs.begin(), subs.end());
    }
    if (next.empty() || depth >= 4) return std::nullopt;
    level = std::move(next);
  }
}

std::optional<std::string> find_zip_prefix(const platform::ZipReader& archive) {
  const platform::ZipEntry* best = nullptr;
  std::size_t best_slashes = 0;
  for (const platform::ZipEntry& e : archive.entries()) {
    if (!equals_ascii_nocase(last_component(e.name), kTilesetJson)) continue;
    if (any_component(e.name, [](std::string_view c) { return junk_component(c); })) continue;
    if (!usable_entry_name(e.name)) continue;
    const auto slashes = static_cast<std::size_t>(std::count(e.name.begin(), e.name.end(), '/'));
    if (!best || slashes < best_slashes || (slashes == best_slashes && e.name.size() < best->name.size())) {
      best = &e;
      best_slashes = slashes;
    }
  }
  if (!best) return std::nullopt;
  return best->name.substr(0, best->name.size() - kTilesetJson.size());
}

std::expected<platform::ZipReader, std::string> open_zip(const fs::path& path) {
  // Tell a file that cannot be opened from one that is not a readable archive.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("Couldn't open {}: {}", path_text(path), std::strerror(errno)));
  ::close(fd);
  auto reader = platform::ZipReader::open(path);
  if (!reader) return std::unexpected(fmt::format("Not a readable zip: {}", reader.error()));
  return std::move(*reader);
}

HeaderScan scan_headers(const platform::ZipReader& zip) {
  const std::size_t n = zip.entries().size();
  constexpr std::size_t kPerThread = 4096;
  const auto threads = static_cast<unsigned>(
      std::clamp<std::size_t>(n / kPerThread, 1, std::clamp(std::thread::hardware_concurrency(), 1u, 8u)));
  HeaderScan scan;
  scan.data_offsets.resize(n);
  std::vector<std::optional<std::pair<std::size_t, std::string>>> found(threads);
  auto check = [&](unsigned t) {
    for (std::size_t i = n * t / threads, end = n * (t + 1) / threads; i < end; ++i) {
      auto h = zip.data_offset(i);
      if (!h) {
        found[t].emplace(i, h.error());
        return;
      }
      scan.data_offsets[i] = *h;
    }
  };
  std::vector<std::thread> pool;
  unsigned started = 1;  // run 0 is this thread's
  try {
    for (; started < threads; ++started) pool.emplace_back(check, started);
  } catch (const std::system_error&) {
    // No more threads to be had: the runs not started are checked here.
  }
  check(0);
  for (unsigned t = started; t < threads; ++t) check(t);
  for (auto& th : pool) th.join();
  for (auto& f : found)
    if (f) {
      scan.first_bad = std::move(f);
      break;
    }
  return scan;
}

bool usable_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.size() >= 3 && letter(name[0]) && name[1] == ':' && name[2] == '/') return false;  // a drive
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
    // U+0080 to U+009F, the second block of control characters, as UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return !any_component(name, [](std::string_view c) { return c == ".."; });
}

std::optional<std::string> copy_refusal(const platform::ZipEntry& entry, std::string_view name) {
  if (entry.method != 0 && entry.method != 8)
    return fmt::format(
        "“{}” uses Unsupported({}) compression; 3TZ only allows stored or deflate. Re-zip the folder (or drop the "
        "folder itself).",
        name, entry.method);
  if (entry.flags & 0x0001)
    return fmt::format("“{}” is encrypted; 3TZ entries can't be. Re-zip the folder without a password (or drop the "
                       "folder itself).",
                       name);
  return std::nullopt;
}

std::optional<std::string> packable(const platform::ZipEntry& entry, std::string_view prefix) {
  if (entry.is_dir) return std::nullopt;
  if (!usable_entry_name(entry.name)) return std::nullopt;
  const std::string_view name = entry.name;
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view rel = name.substr(prefix.size());
  if (rel == kIndexName) return std::nullopt;
  if (any_component(rel, [](std::string_view c) { return junk_component(c); })) return std::nullopt;
  if (equals_ascii_nocase(rel, kTilesetJson)) return std::string(kTilesetJson);
  return std::string(rel);
}

bool precompressed(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view ext_raw = dot == std::string_view::npos ? name : name.substr(dot + 1);
  std::string ext(ext_raw);
  for (char& c : ext) c = lower(c);
  static constexpr std::string_view kStored[] = {"gz", "jpg", "jpeg", "png", "webp", "ktx2", "zip", "3tz"};
  return std::find(std::begin(kStored), std::end(kStored), ext) != std::end(kStored);
}

}  // namespace ov::tiles3d
