/*
 * Turns a path into an Info that packing can go on from, or into a message for the user. A folder
 * and an archive take separate routes, but both find the tileset's root, stream tileset.json
 * through a TilesetJsonReader, reduce the result to TilesetFacts and count the files to be packed.
 * What was listed or opened on the way is handed over in the Info's source, so it need not be
 * gathered again. The location comes from the root tile's bounding volume, and file stamps give a
 * comparable record of a file's state.
 */
#include "tiles3d/inspect.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/text.h"
#include "tiles3d/discovery.h"

namespace ov::tiles3d {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Degrees in one radian: regions and atan2 results are in radians, a Location is in degrees.
constexpr double kDegrees = 57.29577951308232;

/// What inspection keeps of a read tileset.json, or the message when it has no root tile.
std::expected<TilesetFacts, std::string> facts_of(const TilesetDocument& doc) {
  // The root member has to be present, not useful: `"root":null` passes here and ends up without a
  // location.
  if (!doc.is_object || !doc.has_root)
    return std::unexpected("tileset.json has no root tile — it doesn't look like a 3D Tiles tileset.");
  TilesetFacts facts;
  if (doc.version) facts.version = *doc.version;
  facts.location = root_location(doc);
  return facts;
}
// 1 << 20 is 1,048,576 bytes, the most that one read passes on; the buffer does not grow with the
// document.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

/// Reads a tileset.json file piece by piece through the streaming reader.
std::expected<TilesetFacts, std::string> read_tileset_file(const fs::path& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO without a writer, so the regular-file test below
  // gets to refuse it. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fmt::format("Couldn't read tileset.json: {}", std::strerror(errno)));
  // Closes the descriptor on all the returns below. A return value is built before this destructor
  // runs, so close cannot disturb the errno that a message is made from.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(fmt::format("Couldn't read tileset.json: {}", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Couldn't read tileset.json: not a regular file"));
  TilesetJsonReader reader;
  std::vector<std::uint8_t> piece(kReadPiece);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      // The signal came before any byte was read, so repeating the call loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Couldn't read tileset.json: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    // A read may return less than a full piece; the span covers just the n bytes that arrived, not
    // stale bytes behind them.
    if (auto r = reader.feed(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n))); !r)
      return std::unexpected(r.error());
  }
  auto doc = reader.finish();
  if (!doc) return std::unexpected(doc.error());
  return facts_of(*doc);
}

/// Reads tileset.json from an archive entry piece by piece through the streaming reader.
std::expected<TilesetFacts, std::string> read_tileset_entry(const platform::ZipReader& zip, std::size_t index) {
  // `index` must be a valid position in entries(); the caller takes it from a loop over them.
  const platform::ZipEntry& e = zip.entries()[index];
  // A declared size beyond what is ever read is refused before anything is inflated (a
  // gzip-compressed document inside may still inflate further; the reader stops it).
  if (e.uncompressed_size > kMaxTilesetJsonBytes)
    return std::unexpected(fmt::format("Couldn't read tileset.json: it declares {} bytes, more than the {} GiB any "
                                       "tileset needs",
                                       e.uncompressed_size, kMaxTilesetJsonBytes >> 30));
  TilesetJsonReader reader;
  std::optional<std::string> own;  // the reader's failure, kept apart from the archive's
  auto r = zip.read_stream(index, [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
    auto fed = reader.feed(piece);
    if (!fed) own = fed.error();
    return fed;
  });
  if (!r) {
    // The reader's messages already speak of tileset.json and go out as they are; an archive
    // failure gets that context added.
    if (own) return std::unexpected(*own);
    return std::unexpected(fmt::format("Couldn't read tileset.json: {}", r.error()));
  }
  auto doc = reader.finish();
  if (!doc) return std::unexpected(doc.error());
  return facts_of(*doc);
}

// With `is_file` the path names the tileset.json and its parent is the root. Otherwise
// find_dir_root chooses the root, which may lie below the given folder.
std::expected<Info, std::string> inspect_folder(const fs::path& path, bool is_file) {
  fs::path root;
  if (is_file) {
    root = path.parent_path();
    // A bare "tileset.json" has an empty parent path; "." makes it the current directory.
    if (root.empty()) root = ".";
  } else {
    auto found = find_dir_root(path);
    if (!found) return std::unexpected("No tileset.json in this folder — it doesn't look like a 3D Tiles tileset.");
    root = *found;
  }
  std::vector<FileItem> files;
  if (auto w = walk(root, "", files); !w) return std::unexpected(w.error());
  // Opens the exact name kTilesetJson, whatever the letter case of the path given. The document is
  // judged before the file count, so a broken one is reported even when it stands alone.
  auto facts = read_tileset_file(root / kTilesetJson);
  if (!facts) return std::unexpected(facts.error());
  // The list includes tileset.json itself, so 2 means one more file beside it.
  if (files.size() < 2)
    return std::unexpected("This folder only has a tileset.json — no tile content beside it to pack.");
  Info info;
  info.kind = "tileset";
  info.version = std::move(facts->version);
  info.location = facts->location;
  // Count and sizes must be taken before the list is moved into the source below.
  info.file_count = files.size();
  for (const FileItem& f : files) info.total_bytes += f.size;
  // Packing goes on from this list: the folder is not walked again.
  info.source = FolderSource{root, std::make_shared<const std::vector<FileItem>>(std::move(files))};
  return info;
}

std::expected<Info, std::string> inspect_archive(const fs::path& path, const std::string& ext) {
  auto zip = open_zip(path);
  if (!zip) return std::unexpected(zip.error());
  // Entries whose names cannot name a file of the output are left out; when that is what
  // leaves too little, the message says so.
  const auto& entries = zip->entries();
  const bool some_unusable = std::any_of(entries.begin(), entries.end(), [](const platform::ZipEntry& e) {
    return !e.is_dir && !usable_entry_name(e.name);
  });
  auto prefix = find_zip_prefix(*zip);
  if (!prefix) {
    const bool unusable_root = std::any_of(entries.begin(), entries.end(), [](const platform::ZipEntry& e) {
      const std::string_view n = e.name;
      // The length test comes first because a shorter name would make the subtraction wrap around
      // and substr throw.
      return !usable_entry_name(n) && n.size() >= kTilesetJson.size() &&
             equals_ascii_nocase(n.substr(n.size() - kTilesetJson.size()), kTilesetJson);
    });
    if (unusable_root) return std::unexpected(std::string(kUnusableEntries));
    return std::unexpected("No tileset.json in this zip — it doesn't look like a 3D Tiles tileset.");
  }
  const std::string doc_name = *prefix + std::string(kTilesetJson);
  // The first entry of that name, found by one pass (an archive that is only packed never needs
  // its names sorted for lookups).
  std::optional<std::size_t> doc;
  for (std::size_t i = 0; i < entries.size() && !doc; ++i)
    if (entries[i].name == doc_name) doc = i;
  // Reached when the root was found under another letter case, such as "TileSet.json": this lookup
  // compares exactly.
  if (!doc) return std::unexpected(fmt::format("Couldn't read tileset.json: no entry named {}", doc_name));
  auto facts = read_tileset_entry(*zip, *doc);
  if (!facts) return std::unexpected(facts.error());
  Info info;
  // The scan's first bad header is merged into the loop below, so whichever problem comes first in
  // archive order is reported. Within one entry the header goes before the copy refusal.
  HeaderScan headers = scan_headers(*zip);
  const auto& bad_header = headers.first_bad;
  for (std::size_t i = 0; i < zip->entries().size(); ++i) {
    if (bad_header && bad_header->first == i) return std::unexpected(bad_header->second);
    const platform::ZipEntry& e = zip->entries()[i];
    const auto name = packable(e, *prefix);
    if (!name) continue;
    // What cannot be copied into a .3tz is refused now, not when the job packs it.
    if (auto refusal = copy_refusal(e, *name)) return std::unexpected(std::move(*refusal));
    ++info.file_count;
    info.total_bytes += e.compressed_size;
  }
  if (info.file_count < 2) {
    if (some_unusable) return std::unexpected(std::string(kUnusableEntries));
    return std::unexpected("This zip only has a tileset.json — no tile content beside it to pack.");
  }
  info.kind = ext == "3tz" ? "3tz" : "tileset-zip";
  info.version = std::move(facts->version);
  info.location = facts->location;
  // Packing goes on from the archive as read here: its directory and headers are not read again.
  auto stamp = file_stamp(zip->file_descriptor());
  // The moves empty `zip` and `headers`, so `entries` and `bad_header`, which refer into them,
  // must not be used afterwards. The stamp needs the descriptor and is therefore taken first.
  info.source = ArchiveSource{
      path, *prefix, std::make_shared<const OpenArchive>(OpenArchive{std::move(*zip), std::move(headers), stamp})};
  return info;
}

}  // namespace

namespace {
// Shared by both overloads, so a stamp taken from a descriptor equals one taken from the path
// while the file is unchanged.
FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}
}  // namespace

std::optional<FileStamp> file_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link yields the stamp of its target, as opening it would.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::expected<Info, std::string> inspect(const fs::path& path) {
  const std::string ext = platform::lower_extension(path);
  std::error_code ec;
  // The error_code form returns false for a missing path instead of throwing. Asking this before
  // looking at the extension lets a folder named "photos.zip" be inspected as a folder.
  const bool folder = fs::is_directory(path, ec);
  if (folder || is_tileset_json(path)) return inspect_folder(path, !folder);
  if (ext != "zip" && ext != "3tz") return std::unexpected("Not a 3D Tiles tileset.");
  return inspect_archive(path, ext);
}

std::expected<TilesetFacts, std::string> read_tileset(std::span<const std::uint8_t> bytes) {
  TilesetJsonReader reader;
  if (auto r = reader.feed(bytes); !r) return std::unexpected(r.error());
  auto doc = reader.finish();
  if (!doc) return std::unexpected(doc.error());
  return facts_of(*doc);
}

std::optional<Location> root_location(const json& document) {
  // Written back to text so that both overloads share one reader and one set of rules.
  const std::string text = document.dump();
  TilesetJsonReader reader;
  if (!reader.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
    return std::nullopt;
  auto doc = reader.finish();
  if (!doc) return std::nullopt;
  return root_location(*doc);
}

std::optional<Location> root_location(const TilesetDocument& doc) {
  // Longitudes are at 0 and 2, latitudes at 1 and 3. For [-2.4, 0.65, -2.39, 0.66] the means
  // -2.395 and 0.655 give about -137.22 and 37.53 degrees. The transform is not applied to a
  // region.
  if (auto region = doc.region.numbers(); region && region->size() >= 4) {
    const auto& r = *region;
    return Location{(r[0] + r[2]) / 2 * kDegrees, (r[1] + r[3]) / 2 * kDegrees};
  }

  // The sphere is tried only when the box yields no numbers. A box of two numbers still wins, then
  // fails the size test. In both, the first three values are the centre.
  std::optional<std::vector<double>> centre = doc.box.numbers();
  if (!centre) centre = doc.sphere.numbers();
  if (!centre || centre->size() < 3) return std::nullopt;
  double x = (*centre)[0], y = (*centre)[1], z = (*centre)[2];

  // The matrix is stored by columns, so the translation sits at 12 to 14. With any other count, or
  // a value that is no number, the centre stays as it was.
  if (auto m = doc.transform.numbers(); m && doc.transform.count == 16) {
    const auto& t = *m;
    const double tx = t[0] * x + t[4] * y + t[8] * z + t[12];
    const double ty = t[1] * x + t[5] * y + t[9] * z + t[13];
    const double tz = t[2] * x + t[6] * y + t[10] * z + t[14];
    x = tx;
    y = ty;
    z = tz;
  }

  const double r = std::hypot(x, y, z);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. Both
  // ellipsoid radii below lie inside it.
  if (!(r >= 6'000'000.0 && r < 7'000'000.0)) return std::nullopt;

  // Bowring's method, one step, on the WGS 84 ellipsoid.
  constexpr double a = 6378137.0;
  constexpr double b = 6356752.314245184;
  // The second eccentricity squared times b; the next constant is the first eccentricity squared
  // times a.
  constexpr double ep2b = 42841.311513304936;
  constexpr double e2a = 42697.672707171565;
  // Distance from the polar axis. At a pole it is 0, and atan2 still gives a latitude of 90
  // degrees and a longitude of 0.
  const double p = std::hypot(x, y);
  const double theta = std::atan2(z * a, p * b);
  const double s = std::sin(theta), c = std::cos(theta);
  const double lat = std::atan2(z + ep2b * s * s * s, p - e2a * c * c * c);
  const double lon = std::atan2(y, x);
  return Location{lon * kDegrees, lat * kDegrees};
}

}  // namespace ov::tiles3d
