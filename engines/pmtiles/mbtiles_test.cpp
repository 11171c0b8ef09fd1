#include "mbtiles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/support.h"
#include "testing/mbtiles_fixture.h"

namespace ov::pmtiles {
namespace {

using testing::Layout;
using testing::write_mbtiles;

void exec_sql(const std::filesystem::path& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Keys are listed level by level only from an index that holds every key in zoom-level order,
// and only when no zoom value is text or a blob (which would come after every number). Then
// every key comes, the zoom levels never going down, whatever order the rows are stored in.
TEST(MBTilesReader, ListsKeysByZoomOnlyFromAnIndexInZoomOrder) {
  auto tiles = testing::full_pyramid(0, 4, [](int z, int x, int y) { return testing::fake_png(uint64_t(z * 10000 + x * 100 + y)); });
  std::reverse(tiles.begin(), tiles.end());  // stored from the highest level down
  struct Case {
    std::string name;
    Layout layout;
    bool unique_index;
    const char* sql;  // run on the written file, when set
    bool by_zoom;
  };
  const std::vector<Case> cases = {
      {"unique index on the keys", Layout::table, true, nullptr, true},
      {"no index", Layout::table, false, nullptr, false},
      {"index in another order", Layout::table, false, "CREATE INDEX other ON tiles (tile_column, tile_row, zoom_level)", false},
      {"index on the zoom only", Layout::table, false, "CREATE INDEX zooms ON tiles (zoom_level)", false},
      {"view over an indexed map", Layout::map_images, true, nullptr, false},
      {"a zoom stored as a blob", Layout::table, true,
       "UPDATE tiles SET zoom_level = CAST(zoom_level AS BLOB) WHERE zoom_level = 2", false},
      {"a zoom stored as text", Layout::table, true,
       "UPDATE tiles SET zoom_level = zoom_level || 'z' WHERE zoom_level = 2 AND tile_column = 0", false},
      {"a zoom stored as a real number", Layout::table, true,
       "UPDATE tiles SET zoom_level = 2.0 WHERE zoom_level = 2 AND tile_column = 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ov::testing::ScratchDir dir;
    const auto path = dir / "in.mbtiles";
    write_mbtiles(path, {}, tiles, c.layout, c.unique_index);
    if (c.sql) exec_sql(path, c.sql);
    auto reader = MBTilesReader::open(path);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->lists_keys_by_zoom(), c.by_zoom);
    if (!c.by_zoom) continue;
    std::vector<int64_t> zooms;
    auto listed = reader->for_each_key_by_zoom([&](const TileKey& k) -> std::expected<void, std::string> {
      zooms.push_back(k.zoom);
      return {};
    });
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(zooms.size(), tiles.size());
    EXPECT_TRUE(std::is_sorted(zooms.begin(), zooms.end()));
  }
}

}  // namespace
}  // namespace ov::pmtiles
