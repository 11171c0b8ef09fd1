#include "raster_tiler.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_minixml.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "convert.h"
#include "mbtiles.h"

namespace ov::pmtiles {
namespace {

constexpr int tile_size = 256;
constexpr int half = tile_size / 2;
constexpr std::size_t tile_bytes = std::size_t{tile_size} * tile_size * 4;
constexpr std::size_t quarter_bytes = std::size_t{half} * half * 4;
// Half the Web Mercator world's width in metres.
constexpr double world_half = 20037508.342789244;
constexpr double pi = 3.14159265358979323846;
// The raster's block cache, shared by all handles. Tile windows are read in a compact order,
// so a small cache keeps every block that the next tiles still need.
constexpr int64_t block_cache_bytes = int64_t{128} << 20;

double zoom_resolution(int z) { return 2 * world_half / tile_size / std::ldexp(1.0, z); }

double lon_of(double mx) { return mx / world_half * 180.0; }
double lat_of(double my) { return std::atan(std::sinh(my / world_half * pi)) * 180.0 / pi; }

/// Columns and rows of one level that the raster touches (inclusive).
struct Range {
  int64_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;
  bool contains(int64_t x, int64_t y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
  uint64_t count() const { return x1 < x0 || y1 < y0 ? 0 : static_cast<uint64_t>((x1 - x0 + 1) * (y1 - y0 + 1)); }
};

/// Where the colours and the alpha of a tile come from.
enum class AlphaFrom { none, band, mask, nodata };

/// What every thread needs to know about the raster, worked out once.
struct Plan {
  int width = 0, height = 0;
  double gt[6] = {};
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;  // metres
  int min_zoom = 0, max_zoom = 0;
  std::array<Range, 32> ranges{};
  std::vector<int> colour_bands;  // 1 (grey or palette) or 3 band numbers
  bool palette = false;
  std::vector<std::array<uint8_t, 4>> colours;  // palette entries
  AlphaFrom alpha = AlphaFrom::none;
  int alpha_band = 0;
  std::vector<int> nodata_bands;  // bands with a nodata value, for AlphaFrom::nodata
  // When the input is a warped VRT: the same warp onto the top level's own tile grid, whose
  // origin is the corner of tile (grid_x0, grid_y0); every top tile is then a whole number of
  // the grid's blocks, each warped once, on the thread that reads it.
  std::string grid_vrt;
  int64_t grid_x0 = 0, grid_y0 = 0;
};

Range range_at(const Plan& p, int z) {
  const double size = zoom_resolution(z) * tile_size;
  const double n = std::ldexp(1.0, z);
  // A tile counts when the raster reaches into it by more than a thousandth of a pixel.
  const double eps = 1e-3 / tile_size;
  Range r;
  r.x0 = static_cast<int64_t>(std::floor((p.min_x + world_half) / size + eps));
  r.x1 = static_cast<int64_t>(std::ceil((p.max_x + world_half) / size - eps)) - 1;
  r.y0 = static_cast<int64_t>(std::floor((world_half - p.max_y) / size + eps));
  r.y1 = static_cast<int64_t>(std::ceil((world_half - p.min_y) / size - eps)) - 1;
  const auto last = static_cast<int64_t>(n) - 1;
  r.x0 = std::clamp<int64_t>(r.x0, 0, last);
  r.x1 = std::clamp<int64_t>(r.x1, -1, last);
  r.y0 = std::clamp<int64_t>(r.y0, 0, last);
  r.y1 = std::clamp<int64_t>(r.y1, -1, last);
  return r;
}

std::string gdal_error(std::string_view what) {
  const char* msg = CPLGetLastErrorMsg();
  if (msg && *msg) return fmt::format("{}: {}", what, msg);
  return std::string(what);
}

struct DatasetCloser {
  void operator()(GDALDataset* d) const { GDALClose(d); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetCloser>;

std::expected<Dataset, std::string> open_raster(const std::filesystem::path& input) {
  CPLErrorReset();
  auto* d = static_cast<GDALDataset*>(GDALOpenEx(input.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  if (!d) return std::unexpected(gdal_error(fmt::format("cannot open the raster {}", path_text(input))));
  return Dataset(d);
}

std::expected<Plan, std::string> make_plan(GDALDataset& d, const std::filesystem::path& input, const TilerOptions& o) {
  const std::string text = path_text(input);
  Plan p;
  p.width = d.GetRasterXSize();
  p.height = d.GetRasterYSize();
  const int bands = d.GetRasterCount();
  if (bands < 1 || p.width < 1 || p.height < 1) return std::unexpected(fmt::format("the raster has no pixels: {}", text));
  if (d.GetGeoTransform(p.gt) != CE_None)
    return std::unexpected(fmt::format("the raster has no georeferencing: {}", text));
  if (p.gt[2] != 0 || p.gt[4] != 0 || !(p.gt[1] > 0) || !(p.gt[5] < 0))
    return std::unexpected(fmt::format("the raster is rotated or flipped; warp it to EPSG:3857 first: {}", text));
  const OGRSpatialReference* srs = d.GetSpatialRef();
  OGRSpatialReference mercator;
  mercator.importFromEPSG(3857);
  const char* code = srs ? srs->GetAuthorityCode(nullptr) : nullptr;
  if (!srs || !((code && std::string_view(code) == "3857") || srs->IsSame(&mercator)))
    return std::unexpected(fmt::format("the raster is not in Web Mercator (EPSG:3857): {}", text));

  p.min_x = p.gt[0];
  p.max_x = p.gt[0] + p.width * p.gt[1];
  p.max_y = p.gt[3];
  p.min_y = p.gt[3] + p.height * p.gt[5];
  if (p.max_x <= -world_half || p.min_x >= world_half || p.min_y >= world_half || p.max_y <= -world_half)
    return std::unexpected(fmt::format("the raster lies outside the Web Mercator world: {}", text));

  // Bands: an alpha band by its colour interpretation; colours are the first band (grey or a
  // palette) or the first three others.
  std::vector<int> others;
  for (int b = 1; b <= bands; ++b) {
    GDALRasterBand* band = d.GetRasterBand(b);
    if (band->GetColorInterpretation() == GCI_AlphaBand && p.alpha_band == 0)
      p.alpha_band = b;
    else
      others.push_back(b);
  }
  if (others.empty()) return std::unexpected(fmt::format("the raster has only an alpha band: {}", text));
  if (p.alpha_band == 0 && (bands == 2 || bands == 4)) {
    // Grey + alpha and RGBA without colour interpretations: the last band is the alpha.
    p.alpha_band = bands;
    others.pop_back();
  }
  GDALRasterBand* first = d.GetRasterBand(others.front());
  if (others.size() >= 3) {
    p.colour_bands = {others[0], others[1], others[2]};
  } else {
    p.colour_bands = {others.front()};
    if (const GDALColorTable* ct = first->GetColorTable(); ct && first->GetColorInterpretation() == GCI_PaletteIndex) {
      p.palette = true;
      p.colours.assign(256, {0, 0, 0, 0});
      for (int i = 0; i < std::min(256, ct->GetColorEntryCount()); ++i) {
        GDALColorEntry e;
        ct->GetColorEntryAsRGB(i, &e);
        p.colours[static_cast<std::size_t>(i)] = {static_cast<uint8_t>(e.c1), static_cast<uint8_t>(e.c2),
                                                  static_cast<uint8_t>(e.c3), static_cast<uint8_t>(e.c4)};
      }
    }
  }
  if (p.alpha_band != 0) {
    p.alpha = AlphaFrom::band;
  } else if ((first->GetMaskFlags() & GMF_PER_DATASET) && !(first->GetMaskFlags() & GMF_ALL_VALID)) {
    p.alpha = AlphaFrom::mask;
  } else {
    for (int b : p.colour_bands) {
      int has = 0;
      d.GetRasterBand(b)->GetNoDataValue(&has);
      if (has) p.nodata_bands.push_back(b);
    }
    if (!p.nodata_bands.empty()) p.alpha = AlphaFrom::nodata;
  }

  // Levels: the top one nearest to the raster's resolution, down to the one at which the
  // raster fits in one tile.
  if (o.max_zoom && (*o.max_zoom < 0 || *o.max_zoom > 30))
    return std::unexpected(fmt::format("maximum zoom out of range (0 to 30): {}", *o.max_zoom));
  if (o.min_zoom && (*o.min_zoom < 0 || *o.min_zoom > 30))
    return std::unexpected(fmt::format("minimum zoom out of range (0 to 30): {}", *o.min_zoom));
  p.max_zoom = o.max_zoom.value_or(nearest_zoom(p.gt[1]));
  if (o.min_zoom) {
    p.min_zoom = *o.min_zoom;
  } else {
    const double w = (p.max_x - p.min_x) / zoom_resolution(p.max_zoom);
    const double h = (p.max_y - p.min_y) / zoom_resolution(p.max_zoom);
    int k = 0;
    while (k < p.max_zoom && (std::ceil(w / std::ldexp(1.0, k) - 1e-6) > tile_size ||
                              std::ceil(h / std::ldexp(1.0, k) - 1e-6) > tile_size))
      ++k;
    p.min_zoom = p.max_zoom - k;
  }
  if (p.min_zoom > p.max_zoom)
    return std::unexpected(fmt::format("minimum zoom {} is above maximum zoom {}", p.min_zoom, p.max_zoom));
  for (int z = 0; z <= p.max_zoom; ++z) p.ranges[static_cast<std::size_t>(z)] = range_at(p, z);
  return p;
}

struct XmlCloser {
  void operator()(CPLXMLNode* n) const { CPLDestroyXMLNode(n); }
};
using Xml = std::unique_ptr<CPLXMLNode, XmlCloser>;

std::string geo_transform_text(const double* gt) {
  return fmt::format("{:.17g},{:.17g},{:.17g},{:.17g},{:.17g},{:.17g}", gt[0], gt[1], gt[2], gt[3], gt[4], gt[5]);
}

/// Source pixels per grid pixel along one axis, roughly: the source's pixel count over that of
/// the grid across the raster's extent.
double downsampling(const char* source, const Plan& p) {
  CPLErrorReset();
  auto* d = static_cast<GDALDataset*>(GDALOpenEx(source, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  if (!d) return 1;
  const double source_pixels = double(d->GetRasterXSize()) * d->GetRasterYSize();
  GDALClose(d);
  const double res = zoom_resolution(p.max_zoom);
  const double grid_pixels = std::max(1.0, (p.max_x - p.min_x) / res * ((p.max_y - p.min_y) / res));
  return std::sqrt(std::max(1.0, source_pixels / grid_pixels));
}

/// When `input` is a warped VRT (gdalwarp -of VRT), the text of the same VRT on the top level's
/// tile grid, with blocks that divide the tiles; otherwise empty (the input is read as it is).
/// The warp keeps every option gdalwarp gave it but its own threads: the tiler's threads run it.
std::expected<std::string, std::string> warp_grid(GDALDataset& d, const std::filesystem::path& input, Plan& p) {
  GDALDriver* driver = d.GetDriver();
  if (!driver || std::string_view(driver->GetDescription()) != "VRT") return std::string();
  std::error_code ec;
  const auto size = std::filesystem::file_size(input, ec);
  if (ec || size > (std::uintmax_t{16} << 20)) return std::string();
  Xml root(CPLParseXMLFile(input.c_str()));
  CPLXMLNode* vrt = root ? CPLGetXMLNode(root.get(), "=VRTDataset") : nullptr;
  if (!vrt || std::string_view(CPLGetXMLValue(vrt, "subClass", "")) != "VRTWarpedDataset") return std::string();
  CPLXMLNode* options = CPLGetXMLNode(vrt, "GDALWarpOptions");
  CPLXMLNode* transformer = options ? CPLGetXMLNode(options, "Transformer") : nullptr;
  CPLXMLNode* gen = transformer ? CPLSearchXMLNode(transformer, "GenImgProjTransformer") : nullptr;
  if (!gen || !CPLGetXMLNode(gen, "DstGeoTransform") || !CPLGetXMLNode(options, "SourceDataset")) return std::string();

  const Range top = p.ranges[static_cast<std::size_t>(p.max_zoom)];
  const int64_t columns = top.x1 - top.x0 + 1, rows = top.y1 - top.y0 + 1;
  if (columns <= 0 || rows <= 0) return std::string();
  if (columns * tile_size > std::numeric_limits<int>::max() || rows * tile_size > std::numeric_limits<int>::max())
    return std::unexpected(fmt::format(
        "too many tiles: zoom {} would need {} by {} tiles; choose a lower maximum zoom", p.max_zoom, columns, rows));
  const double res = zoom_resolution(p.max_zoom);
  const double gt[6] = {-world_half + static_cast<double>(top.x0) * tile_size * res, res, 0,
                        world_half - static_cast<double>(top.y0) * tile_size * res, 0, -res};
  double inverse[6];
  if (!GDALInvGeoTransform(const_cast<double*>(gt), inverse)) return std::string();

  // The source by a path that does not depend on where the VRT text is opened from.
  CPLXMLNode* source = CPLGetXMLNode(options, "SourceDataset");
  if (std::string_view(CPLGetXMLValue(source, "relativeToVRT", "0")) == "1") {
    const std::string dir = std::filesystem::absolute(input, ec).parent_path().string();
    const std::string full = CPLProjectRelativeFilename(dir.c_str(), CPLGetXMLValue(source, nullptr, ""));
    CPLSetXMLValue(options, "SourceDataset", full.c_str());
    CPLSetXMLValue(options, "SourceDataset.#relativeToVRT", "0");
  }
  // Blocks of a whole tile, smaller when each grid pixel draws on many source pixels, so that
  // the source window of one block stays small.
  const double k = downsampling(CPLGetXMLValue(options, "SourceDataset", ""), p);
  int block = tile_size;
  while (block > 1 && block * k > 1024) block /= 2;

  CPLSetXMLValue(vrt, "#rasterXSize", std::to_string(columns * tile_size).c_str());
  CPLSetXMLValue(vrt, "#rasterYSize", std::to_string(rows * tile_size).c_str());
  CPLSetXMLValue(vrt, "GeoTransform", geo_transform_text(gt).c_str());
  CPLSetXMLValue(vrt, "BlockXSize", std::to_string(block).c_str());
  CPLSetXMLValue(vrt, "BlockYSize", std::to_string(block).c_str());
  CPLSetXMLValue(gen, "DstGeoTransform", geo_transform_text(gt).c_str());
  CPLSetXMLValue(gen, "DstInvGeoTransform", geo_transform_text(inverse).c_str());
  for (CPLXMLNode* n = options->psChild; n;) {
    CPLXMLNode* following = n->psNext;
    if (n->eType == CXT_Element && std::string_view(n->pszValue) == "Option" &&
        EQUAL(CPLGetXMLValue(n, "name", ""), "NUM_THREADS")) {
      CPLRemoveXMLChild(options, n);
      CPLDestroyXMLNode(n);
    }
    n = following;
  }
  char* text = CPLSerializeXMLTree(root.get());
  if (!text) return std::string();
  std::string out(text);
  CPLFree(text);
  p.grid_x0 = top.x0;
  p.grid_y0 = top.y0;
  return out;
}

/// The 2x2 area average of a 256x256 RGBA tile: 128x128 RGBA, colours weighted by alpha.
void make_quarter(const uint8_t* tile, uint8_t* q) {
  for (int j = 0; j < half; ++j) {
    const uint8_t* r0 = tile + static_cast<std::size_t>(2 * j) * tile_size * 4;
    const uint8_t* r1 = r0 + tile_size * 4;
    uint8_t* out = q + static_cast<std::size_t>(j) * half * 4;
    for (int i = 0; i < half; ++i, r0 += 8, r1 += 8, out += 4) {
      const unsigned a0 = r0[3], a1 = r0[7], a2 = r1[3], a3 = r1[7];
      const unsigned as = a0 + a1 + a2 + a3;
      if (as == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        const unsigned s = r0[c] * a0 + r0[4 + c] * a1 + r1[c] * a2 + r1[4 + c] * a3;
        out[c] = static_cast<uint8_t>((s + as / 2) / as);
      }
      out[3] = static_cast<uint8_t>((as + 2) / 4);
    }
  }
}

/// Places a child's quarter into its parent at quadrant (dx, dy).
void place_quarter(const uint8_t* q, uint8_t* tile, int dx, int dy) {
  for (int j = 0; j < half; ++j)
    std::memcpy(tile + (static_cast<std::size_t>(dy * half + j) * tile_size + static_cast<std::size_t>(dx * half)) * 4,
                q + static_cast<std::size_t>(j) * half * 4, half * 4);
}

enum class Coverage { empty, partial, opaque };

Coverage coverage_of(const uint8_t* tile) {
  bool any = false, all = true;
  for (std::size_t i = 3; i < tile_bytes; i += 4) {
    any |= tile[i] != 0;
    all &= tile[i] == 255;
  }
  return !any ? Coverage::empty : all ? Coverage::opaque : Coverage::partial;
}

int write_to_string(const uint8_t* data, size_t size, const WebPPicture* picture) {
  static_cast<std::string*>(picture->custom_ptr)->append(reinterpret_cast<const char*>(data), size);
  return 1;
}

/// One lossy WebP of a tile; without an alpha channel when the tile is opaque.
std::expected<std::string, std::string> encode_webp(const uint8_t* tile, bool opaque, float quality) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::unexpected("the WebP encoder cannot be set up");
  config.quality = quality;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::unexpected("the WebP encoder cannot be set up");
  picture.width = tile_size;
  picture.height = tile_size;
  picture.use_argb = 0;
  std::string out;
  picture.writer = write_to_string;
  picture.custom_ptr = &out;
  const int ok = opaque ? WebPPictureImportRGBX(&picture, tile, tile_size * 4)
                        : WebPPictureImportRGBA(&picture, tile, tile_size * 4);
  if (!ok) {
    WebPPictureFree(&picture);
    return std::unexpected("out of memory while encoding a WebP tile");
  }
  const int encoded = WebPEncode(&config, &picture);
  const int error = picture.error_code;
  WebPPictureFree(&picture);
  if (!encoded) return std::unexpected(fmt::format("WebP encoding failed (error {})", error));
  return out;
}

/// What all threads share.
struct Shared {
  Shared(const Plan& p, const TilerOptions& o, ArchiveWriter& w) : plan(p), options(o), writer(w) {}
  const Plan& plan;
  const TilerOptions& options;
  ArchiveWriter& writer;
  std::mutex writer_lock;
  std::atomic<bool> failed{false};
  std::mutex error_lock;
  std::string error;
  std::atomic<uint64_t> written{0}, empty{0};
  // Progress of the top level, the bulk of the work.
  std::atomic<uint64_t> top_done{0};
  uint64_t top_total = 1;
  std::mutex progress_lock;
  int reported_permille = -1;

  void fail(std::string text) {
    std::lock_guard g(error_lock);
    if (error.empty()) error = std::move(text);
    failed = true;
  }
  bool stopped() const { return failed.load(std::memory_order_relaxed) || (options.cancel && options.cancel->load()); }
  void top_tile_done() {
    const uint64_t done = ++top_done;
    if (!options.progress) return;
    const int permille = static_cast<int>(done * 1000 / top_total);
    std::lock_guard g(progress_lock);
    if (permille > reported_permille) {
      reported_permille = permille;
      options.progress(TilerStage::render, permille / 1000.0);
    }
  }
  /// Encodes a tile of the pyramid and hands it to the writer (unless wholly transparent).
  bool emit(int z, int64_t x, int64_t y, const uint8_t* tile, Coverage c) {
    if (c == Coverage::empty) {
      ++empty;
      return true;
    }
    auto bytes = encode_webp(tile, c == Coverage::opaque, options.quality);
    if (!bytes) {
      fail(bytes.error());
      return false;
    }
    const uint64_t id = zxy_to_tile_id(static_cast<uint8_t>(z), static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    std::lock_guard g(writer_lock);
    if (auto r = writer.add(id, *bytes); !r) {
      fail(r.error());
      return false;
    }
    ++written;
    return true;
  }
};

/// One thread's part: its own dataset handle and buffers, one per level of recursion.
class Worker {
 public:
  Worker(Shared& s, Dataset d) : s_(s), d_(std::move(d)) {
    const int depth = s.plan.max_zoom + 2;
    tiles_.resize(static_cast<std::size_t>(depth));
    quarters_.resize(static_cast<std::size_t>(depth));
  }

  /// Produces tile (z, x, y) and everything above it in the pyramid; fills `quarter` (when
  /// given) with the tile's 2x2 average. Answers whether the tile holds any visible pixel.
  bool produce(int z, int64_t x, int64_t y, uint8_t* quarter) {
    const Plan& p = s_.plan;
    if (!p.ranges[static_cast<std::size_t>(z)].contains(x, y)) return false;
    if (s_.stopped()) return false;
    auto& tile = buffer(tiles_, z, tile_bytes);
    if (z == p.max_zoom) {
      const bool ok = render(x, y, tile.data());
      s_.top_tile_done();
      if (!ok) return false;
    } else {
      std::fill(tile.begin(), tile.end(), uint8_t{0});
      auto& q = buffer(quarters_, z, quarter_bytes);
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx)
          if (produce(z + 1, 2 * x + dx, 2 * y + dy, q.data())) place_quarter(q.data(), tile.data(), dx, dy);
      if (s_.stopped()) return false;
    }
    const Coverage c = coverage_of(tile.data());
    if (z >= p.min_zoom && !s_.emit(z, x, y, tile.data(), c)) return false;
    if (c == Coverage::empty) return false;
    if (quarter) make_quarter(tile.data(), quarter);
    return true;
  }

 private:
  static std::vector<uint8_t>& buffer(std::vector<std::vector<uint8_t>>& pool, int z, std::size_t size) {
    auto& b = pool[static_cast<std::size_t>(z)];
    if (b.size() != size) b.assign(size, 0);
    return b;
  }

  /// Reads one tile of the top level into `tile` (RGBA, alpha 0 outside the raster).
  bool render(int64_t x, int64_t y, uint8_t* tile) {
    const Plan& p = s_.plan;
    std::memset(tile, 0, tile_bytes);
    const double res = zoom_resolution(p.max_zoom);
    // The raster's edges in this tile's pixels; a pixel is inside when its centre is.
    const double left = (p.min_x + world_half) / res - static_cast<double>(x) * tile_size;
    const double right = (p.max_x + world_half) / res - static_cast<double>(x) * tile_size;
    const double top = (world_half - p.max_y) / res - static_cast<double>(y) * tile_size;
    const double bottom = (world_half - p.min_y) / res - static_cast<double>(y) * tile_size;
    const int i0 = std::max(0, static_cast<int>(std::ceil(left - 0.5)));
    const int i1 = std::min(tile_size - 1, static_cast<int>(std::ceil(right - 0.5)) - 1);
    const int j0 = std::max(0, static_cast<int>(std::ceil(top - 0.5)));
    const int j1 = std::min(tile_size - 1, static_cast<int>(std::ceil(bottom - 0.5)) - 1);
    if (i1 < i0 || j1 < j0) return true;
    const int bw = i1 - i0 + 1, bh = j1 - j0 + 1;
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    int nx = 0, ny = 0, nw = bw, nh = bh;
    if (!p.grid_vrt.empty()) {
      // On the tile grid: the tile's own pixels, read as they are.
      nx = static_cast<int>((x - p.grid_x0) * tile_size + i0);
      ny = static_cast<int>((y - p.grid_y0) * tile_size + j0);
    } else {
      // The source window of those pixels, in raster pixels.
      const double tile_x0 = -world_half + static_cast<double>(x) * tile_size * res;
      const double tile_y0 = world_half - static_cast<double>(y) * tile_size * res;
      double sx0 = (tile_x0 + i0 * res - p.gt[0]) / p.gt[1];
      double sx1 = (tile_x0 + (i1 + 1) * res - p.gt[0]) / p.gt[1];
      double sy0 = (tile_y0 - j0 * res - p.gt[3]) / p.gt[5];
      double sy1 = (tile_y0 - (j1 + 1) * res - p.gt[3]) / p.gt[5];
      sx0 = std::clamp(sx0, 0.0, double(p.width));
      sx1 = std::clamp(sx1, 0.0, double(p.width));
      sy0 = std::clamp(sy0, 0.0, double(p.height));
      sy1 = std::clamp(sy1, 0.0, double(p.height));
      if (sx1 - sx0 <= 0 || sy1 - sy0 <= 0) return true;
      nx = std::clamp(static_cast<int>(std::floor(sx0)), 0, p.width - 1);
      ny = std::clamp(static_cast<int>(std::floor(sy0)), 0, p.height - 1);
      nw = std::clamp(static_cast<int>(std::ceil(sx1)) - nx, 1, p.width - nx);
      nh = std::clamp(static_cast<int>(std::ceil(sy1)) - ny, 1, p.height - ny);
      extra.eResampleAlg = p.palette ? GRIORA_NearestNeighbour : GRIORA_Bilinear;
      extra.bFloatingPointWindowValidity = TRUE;
      extra.dfXOff = sx0;
      extra.dfYOff = sy0;
      extra.dfXSize = sx1 - sx0;
      extra.dfYSize = sy1 - sy0;
    }
    uint8_t* at = tile + (static_cast<std::size_t>(j0) * tile_size + static_cast<std::size_t>(i0)) * 4;
    const GSpacing line = tile_size * 4;

    auto band_io = [&](GDALRasterBand* band, uint8_t* dst) {
      return band->RasterIO(GF_Read, nx, ny, nw, nh, dst, bw, bh, GDT_Byte, 4, line, &extra) == CE_None;
    };
    bool ok = true;
    if (p.colour_bands.size() == 3) {
      int map[3] = {p.colour_bands[0], p.colour_bands[1], p.colour_bands[2]};
      ok = d_->RasterIO(GF_Read, nx, ny, nw, nh, at, bw, bh, GDT_Byte, 3, map, 4, line, 1, &extra) == CE_None;
    } else {
      ok = band_io(d_->GetRasterBand(p.colour_bands[0]), at);
      if (p.palette) palette_alpha_.assign(static_cast<std::size_t>(bw) * bh, 255);
      if (ok) {
        for (int j = 0; j < bh; ++j) {
          uint8_t* px = at + static_cast<std::size_t>(j) * line;
          for (int i = 0; i < bw; ++i, px += 4) {
            if (p.palette) {
              const auto& c = p.colours[px[0]];
              px[0] = c[0], px[1] = c[1], px[2] = c[2], px[3] = c[3];
              palette_alpha_[static_cast<std::size_t>(j) * bw + static_cast<std::size_t>(i)] = c[3];
            } else {
              px[1] = px[2] = px[0];
            }
          }
        }
      }
    }
    if (ok) {
      switch (p.alpha) {
        case AlphaFrom::band:
          ok = band_io(d_->GetRasterBand(p.alpha_band), at + 3);
          if (ok && p.palette) fold_palette_alpha(at, bw, bh);
          break;
        case AlphaFrom::mask:
          ok = band_io(d_->GetRasterBand(p.colour_bands[0])->GetMaskBand(), at + 3);
          if (ok && p.palette) fold_palette_alpha(at, bw, bh);
          break;
        case AlphaFrom::nodata: {
          // Transparent where every band with a nodata value holds it.
          mask_.assign(static_cast<std::size_t>(bw) * bh * 4, 0);
          std::vector<uint8_t> one(static_cast<std::size_t>(bw) * bh * 4);
          for (std::size_t k = 0; ok && k < p.nodata_bands.size(); ++k) {
            GDALRasterBand* m = d_->GetRasterBand(p.nodata_bands[k])->GetMaskBand();
            ok = m->RasterIO(GF_Read, nx, ny, nw, nh, one.data(), bw, bh, GDT_Byte, 4, bw * 4, &extra) == CE_None;
            for (std::size_t i = 0; ok && i < mask_.size(); i += 4) mask_[i] = std::max(mask_[i], one[i]);
          }
          for (int j = 0; ok && j < bh; ++j) {
            uint8_t* px = at + static_cast<std::size_t>(j) * line;
            const uint8_t* mk = mask_.data() + static_cast<std::size_t>(j) * bw * 4;
            for (int i = 0; i < bw; ++i) {
              const uint8_t a = mk[static_cast<std::size_t>(i) * 4];
              px[static_cast<std::size_t>(i) * 4 + 3] = p.palette ? std::min(a, px[static_cast<std::size_t>(i) * 4 + 3]) : a;
            }
          }
          break;
        }
        case AlphaFrom::none:
          if (!p.palette)
            for (int j = 0; j < bh; ++j) {
              uint8_t* px = at + static_cast<std::size_t>(j) * line + 3;
              for (int i = 0; i < bw; ++i, px += 4) *px = 255;
            }
          break;
      }
    }
    if (!ok) {
      s_.fail(gdal_error(fmt::format("cannot read the raster at tile {}/{}/{}", p.max_zoom, x, y)));
      return false;
    }
    return true;
  }

  // A palette's own transparency combined with the alpha band's or the mask's, which were
  // read over it: the lower of the two.
  void fold_palette_alpha(uint8_t* at, int bw, int bh) {
    for (int j = 0; j < bh; ++j) {
      uint8_t* px = at + static_cast<std::size_t>(j) * tile_size * 4 + 3;
      const uint8_t* pa = palette_alpha_.data() + static_cast<std::size_t>(j) * bw;
      for (int i = 0; i < bw; ++i, px += 4) *px = std::min(*px, pa[i]);
    }
  }

  Shared& s_;
  Dataset d_;
  std::vector<std::vector<uint8_t>> tiles_, quarters_;
  std::vector<uint8_t> mask_;
  std::vector<uint8_t> palette_alpha_;
};

}  // namespace

int nearest_zoom(double meters_per_pixel) {
  int z = 0;
  for (; z < 30; ++z) {
    const double r = zoom_resolution(z);
    if (meters_per_pixel > r || std::abs(meters_per_pixel - r) / r <= 1e-8) break;
  }
  // The level below when the raster is nearer to it by ratio.
  if (z > 0 && zoom_resolution(z - 1) / meters_per_pixel < meters_per_pixel / zoom_resolution(z)) --z;
  return z;
}

std::expected<TilerReport, TilerFailure> tile_raster(const std::filesystem::path& input,
                                                    const std::filesystem::path& output, const TilerOptions& options) {
  GDALAllRegister();
  std::error_code ec;
  const std::string out_text = path_text(output);
  if (std::filesystem::is_directory(output, ec)) return std::unexpected(fmt::format("the output is a folder: {}", out_text));
  if (std::filesystem::exists(output, ec) && std::filesystem::equivalent(input, output, ec))
    return std::unexpected(fmt::format("the output would replace the input: {}", out_text));
  if (GDALGetCacheMax64() > block_cache_bytes) GDALSetCacheMax64(block_cache_bytes);

  auto first = open_raster(input);
  if (!first) return std::unexpected(first.error());
  auto plan_or = make_plan(**first, input, options);
  if (!plan_or) return std::unexpected(plan_or.error());
  auto grid = warp_grid(**first, input, *plan_or);
  if (!grid) return std::unexpected(grid.error());
  plan_or->grid_vrt = std::move(*grid);
  first->reset();
  const Plan& plan = *plan_or;

  int threads = options.threads > 0 ? options.threads : static_cast<int>(std::thread::hardware_concurrency());
  threads = std::max(1, threads);

  // The level whose tiles are the threads' parts: the lowest with enough of them to keep every
  // thread busy to the end (parts are taken in turn, so the last ones must be small); the
  // levels below are built from those parts' quarters at the end.
  int split = plan.max_zoom;
  for (int z = plan.min_zoom; z <= plan.max_zoom; ++z)
    if (plan.ranges[static_cast<std::size_t>(z)].count() >= static_cast<uint64_t>(16 * threads)) {
      split = z;
      break;
    }
  const Range parts = plan.ranges[static_cast<std::size_t>(split)];
  const uint64_t part_count = parts.count();
  const uint64_t top_count = plan.ranges[static_cast<std::size_t>(plan.max_zoom)].count();
  if (part_count == 0 || top_count == 0)
    return std::unexpected(fmt::format("the raster covers no tile: {}", path_text(input)));
  // An archive addresses fewer than 2^32 tiles; a top level beyond that cannot be written.
  if (top_count >= (uint64_t{1} << 32))
    return std::unexpected(fmt::format("too many tiles: zoom {} would need {} tiles; choose a lower maximum zoom",
                                       plan.max_zoom, top_count));
  threads = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(threads), part_count));

  auto writer = ArchiveWriter::create(output, /*in_place=*/false);
  if (!writer) return std::unexpected(writer.error());

  Shared shared(plan, options, **writer);
  shared.top_total = std::max<uint64_t>(1, plan.ranges[static_cast<std::size_t>(plan.max_zoom)].count());
  if (options.progress) options.progress(TilerStage::render, 0);

  const bool keep_quarters = split > plan.min_zoom;
  std::vector<uint8_t> quarters(keep_quarters ? part_count * quarter_bytes : 0);
  std::vector<uint8_t> visible(keep_quarters ? part_count : 0, 0);
  const auto part_width = static_cast<uint64_t>(parts.x1 - parts.x0 + 1);
  std::atomic<uint64_t> next{0};

  // Every thread opens its own handle (a warped VRT opens its own source with it).
  const std::string source = plan.grid_vrt.empty() ? input.string() : plan.grid_vrt;
  auto work = [&] {
    CPLErrorReset();
    auto* d = static_cast<GDALDataset*>(
        GDALOpenEx(source.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!d) {
      shared.fail(gdal_error(fmt::format("cannot open the raster {}", path_text(input))));
      return;
    }
    Worker w(shared, Dataset(d));
    for (uint64_t i; !shared.stopped() && (i = next++) < part_count;) {
      const int64_t x = parts.x0 + static_cast<int64_t>(i % part_width);
      const int64_t y = parts.y0 + static_cast<int64_t>(i / part_width);
      const bool shown = w.produce(split, x, y, keep_quarters ? quarters.data() + i * quarter_bytes : nullptr);
      if (keep_quarters) visible[i] = shown ? 1 : 0;
    }
  };
  {
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
  }
  if (options.cancel && options.cancel->load()) return std::unexpected(TilerFailure::cancellation());
  if (shared.failed) return std::unexpected(shared.error);

  // The levels below the parts, each from the quarters of the one above (when the parts are
  // the lowest level, they were all built with the parts). Each level's tiles are shared out
  // among the threads; the quarters of a level are kept until the next one is built.
  if (options.progress) options.progress(TilerStage::overviews, 0);
  if (keep_quarters) {
    Range above_range = parts;
    for (int z = split - 1; z >= plan.min_zoom; --z) {
      if (shared.stopped()) break;
      const Range r = plan.ranges[static_cast<std::size_t>(z)];
      const uint64_t count = r.count();
      const auto width = static_cast<uint64_t>(r.x1 - r.x0 + 1);
      const auto above_width = above_range.x1 - above_range.x0 + 1;
      const bool keep = z > plan.min_zoom;
      std::vector<uint8_t> level(keep ? count * quarter_bytes : 0);
      std::vector<uint8_t> level_visible(keep ? count : 0, 0);
      std::atomic<uint64_t> next_tile{0};
      auto build = [&] {
        std::vector<uint8_t> tile(tile_bytes);
        for (uint64_t i; !shared.stopped() && (i = next_tile++) < count;) {
          const int64_t x = r.x0 + static_cast<int64_t>(i % width);
          const int64_t y = r.y0 + static_cast<int64_t>(i / width);
          std::fill(tile.begin(), tile.end(), uint8_t{0});
          for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
              const int64_t cx = 2 * x + dx, cy = 2 * y + dy;
              if (!above_range.contains(cx, cy)) continue;
              const auto k = static_cast<uint64_t>((cy - above_range.y0) * above_width + (cx - above_range.x0));
              if (visible[k]) place_quarter(quarters.data() + k * quarter_bytes, tile.data(), dx, dy);
            }
          const Coverage c = coverage_of(tile.data());
          if (!shared.emit(z, x, y, tile.data(), c)) return;
          if (keep && c != Coverage::empty) {
            make_quarter(tile.data(), level.data() + i * quarter_bytes);
            level_visible[i] = 1;
          }
        }
      };
      const auto n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(threads), count));
      std::vector<std::thread> pool;
      for (int t = 1; t < n; ++t) pool.emplace_back(build);
      build();
      for (auto& t : pool) t.join();
      quarters.swap(level);
      visible.swap(level_visible);
      above_range = r;
      if (options.progress && z > plan.min_zoom && !shared.stopped())
        options.progress(TilerStage::overviews, double(split - z) / double(split - plan.min_zoom));
    }
    if (options.cancel && options.cancel->load()) return std::unexpected(TilerFailure::cancellation());
    if (shared.failed) return std::unexpected(shared.error);
  }
  if (options.progress) options.progress(TilerStage::overviews, 1);
  if (shared.written == 0) return std::unexpected(fmt::format("every tile of the raster is transparent: {}", path_text(input)));

  // The header and metadata: bounds of the raster, the levels written.
  Header header;
  header.tile_type = TileType::webp;
  header.tile_compression = Compression::none;
  const double west = std::max(-180.0, lon_of(std::max(plan.min_x, -world_half)));
  const double east = std::min(180.0, lon_of(std::min(plan.max_x, world_half)));
  const double south = lat_of(std::max(plan.min_y, -world_half));
  const double north = lat_of(std::min(plan.max_y, world_half));
  header.min_lon_e7 = to_e7(west);
  header.max_lon_e7 = to_e7(east);
  header.min_lat_e7 = to_e7(south);
  header.max_lat_e7 = to_e7(north);
  header.center_lon_e7 = to_e7((west + east) / 2);
  header.center_lat_e7 = to_e7((south + north) / 2);
  header.center_zoom = static_cast<uint8_t>(plan.min_zoom);

  const std::string name = options.name.empty() ? input.stem().string() : options.name;
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["name"] = name;
  meta["description"] = options.description.empty() ? name : options.description;
  meta["type"] = "overlay";
  meta["version"] = "1.1";
  meta["format"] = "webp";
  meta["bounds"] = fmt::format("{:.8f},{:.8f},{:.8f},{:.8f}", west, south, east, north);
  meta["minzoom"] = std::to_string(plan.min_zoom);
  meta["maxzoom"] = std::to_string(plan.max_zoom);
  const std::string json = meta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  if (options.progress) options.progress(TilerStage::pack, 0);
  auto summary = (*writer)->finish(header, json, [&](double f) {
    if (options.progress) options.progress(TilerStage::pack, f);
  });
  if (!summary) return std::unexpected(summary.error());
  TilerReport report;
  report.min_zoom = plan.min_zoom;
  report.max_zoom = plan.max_zoom;
  report.tiles = shared.written;
  report.empty_tiles = shared.empty;
  report.archive = *summary;
  return report;
}

}  // namespace ov::pmtiles
