#include "tpk/mbtiles.h"

#include <sqlite3.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"
#include "tpk/bundle.h"
#include "tpk/mbtiles_writer.h"
#include "tpk/package.h"

namespace ov::tpk {

namespace {

/// A read-only connection, closed when released.
struct Database {
  sqlite3* db = nullptr;
  ~Database() { sqlite3_close_v2(db); }
};

/// A prepared statement, finalised when released.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

}  // namespace

std::expected<std::uint64_t, platform::Failure> to_mbtiles(const std::filesystem::path& tpk_path,
                                                     const std::filesystem::path& mbtiles_path,
                                                     const ProgressFn& progress, const CancelledFn& cancelled) {
  // 1-2. The package and its tiling scheme.
  auto archive = open_archive(tpk_path);
  if (!archive) return std::unexpected(archive.error());
  const auto conf_name = find_conf(*archive);
  if (!conf_name) return std::unexpected(std::string(kNoConfMessage));
  auto conf_bytes = read_conf(*archive, *conf_name);
  if (!conf_bytes) return std::unexpected(conf_bytes.error());
  auto scheme = parse_conf(platform::lossy_utf8(
      std::string_view(reinterpret_cast<const char*>(conf_bytes->data()), conf_bytes->size())));
  if (!scheme) return std::unexpected(scheme.error());
  const auto range = validate(*scheme);
  if (!range) return std::unexpected(range.error());

  // 3. The bundles, in directory order.
  std::vector<std::string> bundles;
  for (const auto& entry : archive->entries())
    if (is_bundle_entry(entry.name)) bundles.push_back(entry.name);
  if (bundles.empty()) return std::unexpected(std::string("this .tpk contains no tile bundles."));

  // 4-6. A fresh database with the schema, one transaction, one prepared insert.
  auto writer = MbtilesWriter::create(mbtiles_path);
  if (!writer) return std::unexpected(writer.error());

  // 7. Bundle by bundle: only one bundle's index and data are in memory at a time. The two
  // buffers are reused from bundle to bundle, so they never hold more than the largest bundle.
  std::vector<std::uint8_t> index, data;
  TileExtent extent;
  const std::size_t total = bundles.size();
  for (std::size_t k = 1; k <= total; ++k) {
    if (cancelled && cancelled()) return std::unexpected(platform::Failure::cancellation());
    const std::string& name = bundles[k - 1];
    const auto origin = parse_bundle_name(name);
    if (!origin) continue;
    if (auto r = read_entry_into(*archive, index_entry_name(name), index); !r) return std::unexpected(r.error());
    if (auto r = read_entry_into(*archive, name, data); !r) return std::unexpected(r.error());
    for (const Tile& tile : bundle_tiles(*origin, index, data)) {
      // The tile's bytes are bound straight from the bundle buffer, which outlives the step.
      if (auto r = writer->add(tile.level, tile.col, tile.row, tile.data); !r) return std::unexpected(r.error());
      if (tile.level == range->max) extent.include(tile.col, tile.row);
    }
    // The statement must not keep pointers into buffers that are about to be reused.
    writer->release_tiles();
    if (progress) progress(kReadingStage, static_cast<double>(k) / static_cast<double>(total) * 0.7);
  }

  // 8. Nothing stored is a failure, not an empty success.
  if (writer->count() == 0)
    return std::unexpected(std::string("no tiles could be read from this .tpk (it may be empty or corrupt)."));

  // 9-10. The seven metadata rows, then the commit.
  if (auto r = writer->finish(package_name(tpk_path), *range, bounds_wgs84(extent, range->max)); !r)
    return std::unexpected(r.error());
  return writer->count();
}

std::optional<std::string> read_metadata_value(const std::filesystem::path& mbtiles_path, std::string_view name) {
  Database d;
  if (sqlite3_open_v2(mbtiles_path.c_str(), &d.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return std::nullopt;
  Statement st;
  if (sqlite3_prepare_v2(d.db, "SELECT value FROM metadata WHERE name = ?1 LIMIT 1", -1, &st.stmt, nullptr) !=
      SQLITE_OK)
    return std::nullopt;
  sqlite3_bind_text(st.stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.stmt) != SQLITE_ROW) return std::nullopt;
  const auto* text = sqlite3_column_text(st.stmt, 0);
  if (!text) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(st.stmt, 0)));
}

}  // namespace ov::tpk
