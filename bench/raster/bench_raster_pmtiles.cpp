// Raster to PMTiles, three roads side by side on one input:
//   ours      the converter's job (gdalwarp's warped VRT, which our tiler runs on every core as
//             it reads its tiles), through the CLI
//   gdal      today's GDAL-only steps: gdalwarp, gdal_translate to MBTiles (WebP), gdaladdo,
//             then our PMTiles tool
//   gdal2tiles gdal2tiles.py --processes=N (WebP tiles in a folder), the folder packed into an
//             MBTiles file, then our PMTiles tool
// Prints the wall time of each (median of the runs), the peak memory of the largest process,
// and, level by level, how close the tiles of ours and of the GDAL road are to the source
// (PSNR against gdalwarp's own rendering of each sampled tile straight from the input).
//
//   bench_raster_pmtiles [--size N | --input RASTER] [--runs R] [--processes N] [--dir FOLDER]
//                        [--skip-gdal2tiles]
//   (default: a 6000 x 6000 three-band raster in EPSG:4326, 3 runs, one process per core)

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gdal_priv.h>

#include "support/run_program.h"
#include "support/stats.h"
#include "testing/mbtiles_fixture.h"
#include "testing/tile_compare.h"

namespace fs = std::filesystem;
using ov::testing::median;
using Clock = std::chrono::steady_clock;
namespace pt = ov::pmtiles::testing;

namespace {

struct Run {
  bool ok = false;
  double seconds = 0;
  long peak_kb = 0;  // largest resident set of the process and the children it waited for
};

/// Runs a program (looked up on PATH) with both outputs appended to the log.
Run run(const std::vector<std::string>& args, const fs::path& log) {
  const auto r = ov::testing::run_program(args[0], {args.begin() + 1, args.end()},
                                          {.output = ov::testing::Output::log, .log = log});
  return {r.ok(), r.seconds, r.peak_rss_kb};
}

/// Runs steps one after the other; the time is their sum, the peak their largest.
Run run_all(const std::vector<std::vector<std::string>>& steps, const fs::path& log) {
  Run all{true, 0, 0};
  for (const auto& s : steps) {
    Run r = run(s, log);
    all.seconds += r.seconds;
    all.peak_kb = std::max(all.peak_kb, r.peak_kb);
    if (!r.ok) {
      all.ok = false;
      std::fprintf(stderr, "failed: %s (see %s)\n", s.front().c_str(), log.c_str());
      break;
    }
  }
  return all;
}

/// A three-band raster in geographic coordinates with smooth gradients, fine texture and
/// edges, so that the warp, the resampling and the WebP encoder all do real work.
fs::path make_input(const fs::path& dir, int size) {
  const auto tif = dir / fmt::format("input-{}.tif", size);
  if (fs::exists(tif)) return tif;
  GDALAllRegister();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  const char* options[] = {"TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=2", nullptr};
  const auto part = dir / "input.part.tif";
  GDALDataset* d = drv->Create(part.c_str(), size, size, 3, GDT_Byte, const_cast<char**>(options));
  // About 30 m pixels, whatever the size: the raster covers more ground as it grows.
  const double deg = 0.00027;
  double gt[6] = {10.0, deg, 0, 48.0 + size * deg, 0, -deg};
  d->SetGeoTransform(gt);
  OGRSpatialReference srs;
  srs.importFromEPSG(4326);
  d->SetSpatialRef(&srs);
  const int rows = 256;
  std::vector<uint8_t> buf(static_cast<std::size_t>(size) * rows * 3);
  for (int y0 = 0; y0 < size; y0 += rows) {
    const int h = std::min(rows, size - y0);
    for (int b = 0; b < 3; ++b)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < size; ++x) {
          const int yy = y0 + y;
          double v = 120 + 50 * std::sin(x * 0.003 * (b + 1) + yy * 0.002) + 30 * std::sin((x + 2 * yy) * 0.05 * (b + 1)) +
                     ((x * 7919 + yy * 104729 + b * 31) % 23) - 11 + (((x / 97) + (yy / 89)) % 2 ? 25 : 0);
          buf[(static_cast<std::size_t>(b) * h + y) * size + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    int map[3] = {1, 2, 3};
    if (d->RasterIO(GF_Write, 0, y0, size, h, buf.data(), size, h, GDT_Byte, 3, map, 1, size,
                    static_cast<GSpacing>(size) * h, nullptr) != CE_None) {
      GDALClose(d);
      std::fprintf(stderr, "cannot write the input raster\n");
      std::exit(1);
    }
  }
  GDALClose(d);
  fs::rename(part, tif);
  return tif;
}

/// Packs a folder of z/x/y.webp tiles (XYZ rows) into an MBTiles file.
bool pack_folder(const fs::path& folder, const fs::path& mbtiles) {
  fs::remove(mbtiles);
  sqlite3* db = nullptr;
  if (sqlite3_open(mbtiles.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db,
               "PRAGMA page_size=65536; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
               "CREATE TABLE metadata (name TEXT, value TEXT); INSERT INTO metadata VALUES ('name', 'gdal2tiles'), ('format', 'webp');"
               "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4)", -1, &st, nullptr);
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file() || e.path().extension() != ".webp") continue;
    const auto rel = fs::relative(e.path(), folder);
    auto it = rel.begin();
    const int z = std::atoi(it->c_str());
    const int x = std::atoi((++it)->c_str());
    const int y = std::atoi((++it)->stem().c_str());
    std::ifstream f(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    sqlite3_bind_int(st, 1, z);
    sqlite3_bind_int(st, 2, x);
    sqlite3_bind_int(st, 3, (1 << z) - 1 - y);
    sqlite3_bind_blob(st, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int size = 6000, runs = 3;
  int processes = static_cast<int>(std::thread::hardware_concurrency());
  bool with_gdal2tiles = true;
  fs::path dir, given;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--skip-gdal2tiles") with_gdal2tiles = false;
    else if (i + 1 < argc && a == "--size") size = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--runs") runs = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--processes") processes = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--dir") dir = argv[++i];
    else if (i + 1 < argc && a == "--input") given = fs::absolute(argv[++i]);
  }
  const bool own_dir = dir.empty();
  if (own_dir) dir = fs::temp_directory_path() / fmt::format("ov-raster-bench-{}", getpid());
  fs::create_directories(dir);
  const fs::path log = dir / "bench.log";
  const fs::path cli = fs::path(OV_BIN_DIR) / "orvane-tile-converter-cli";
  const std::string pmtiles = OV_PMTILES_TOOL;

  auto t = Clock::now();
  const fs::path input = given.empty() ? make_input(dir, size) : given;
  if (given.empty())
    std::printf("input: %d x %d x 3 (EPSG:4326), made in %.1f s; %u cores, runs: %d (machine shared with other work)\n",
                size, size, std::chrono::duration<double>(Clock::now() - t).count(), std::thread::hardware_concurrency(),
                runs);
  else
    std::printf("input: %s; %u cores, runs: %d (machine shared with other work)\n", input.c_str(),
                std::thread::hardware_concurrency(), runs);

  const fs::path ours_dir = dir / "ours";
  const fs::path ours = ours_dir / (input.stem().string() + ".pmtiles");
  const fs::path warped = dir / "gdal.tif", mb = dir / "gdal.mbtiles", gdal_out = dir / "gdal.pmtiles";
  const fs::path g2t = dir / "g2t", g2t_mb = dir / "g2t.mbtiles", g2t_out = dir / "g2t.pmtiles";
  std::vector<double> t_ours, t_gdal, t_g2t;
  long peak_ours = 0, peak_gdal = 0, peak_g2t = 0;
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(ours_dir);
    fs::create_directories(ours_dir);
    Run o = run({cli.string(), "convert", input.string(), "--format", "pmtiles", "--out", ours_dir.string(), "-q"}, log);
    if (!o.ok) return std::fprintf(stderr, "our job failed (see %s)\n", log.c_str()), 1;
    t_ours.push_back(o.seconds);
    peak_ours = std::max(peak_ours, o.peak_kb);

    fs::remove(mb);
    Run g = run_all({{"gdalwarp", "-q", "-t_srs", "EPSG:3857", "-r", "bilinear", "-of", "GTiff", "-overwrite", input.string(),
                      warped.string()},
                     {"gdal_translate", "-q", "-of", "MBTiles", "-co", "TILE_FORMAT=WEBP", warped.string(), mb.string()},
                     {"gdaladdo", "-q", "-oo", "TILE_FORMAT=WEBP", mb.string()},
                     {pmtiles, "convert", mb.string(), gdal_out.string()}},
                    log);
    if (!g.ok) return 1;
    t_gdal.push_back(g.seconds);
    peak_gdal = std::max(peak_gdal, g.peak_kb);

    if (with_gdal2tiles) {
      // The same levels as the other two roads (gdal2tiles would otherwise stop a level lower).
      int lo = 99, hi = 0;
      for (const auto& [key, data] : pt::tiles_of_archive(ours)) {
        lo = std::min(lo, std::get<0>(key));
        hi = std::max(hi, std::get<0>(key));
      }
      fs::remove_all(g2t);
      Run a = run({"gdal2tiles.py", "-q", fmt::format("--processes={}", processes), "--xyz", "--tiledriver=WEBP", "-w", "none",
                   "-z", fmt::format("{}-{}", lo, hi), input.string(), g2t.string()},
                  log);
      if (!a.ok) return std::fprintf(stderr, "gdal2tiles failed (see %s)\n", log.c_str()), 1;
      const auto p0 = Clock::now();
      if (!pack_folder(g2t, g2t_mb)) return std::fprintf(stderr, "packing the gdal2tiles folder failed\n"), 1;
      const double pack_s = std::chrono::duration<double>(Clock::now() - p0).count();
      Run c = run({pmtiles, "convert", g2t_mb.string(), g2t_out.string()}, log);
      if (!c.ok) return 1;
      t_g2t.push_back(a.seconds + pack_s + c.seconds);
      peak_g2t = std::max({peak_g2t, a.peak_kb, c.peak_kb});
    }
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("run %d: ours %.2f s, GDAL road %.2f s%s (load average %.2f)\n", r + 1, o.seconds, g.seconds,
                with_gdal2tiles ? fmt::format(", gdal2tiles road {:.2f} s", t_g2t.back()).c_str() : "", load[0]);
  }
  const double mo = median(t_ours), mg = median(t_gdal);
  std::printf("\n%-44s %9s %9s %12s\n", "road", "median s", "vs ours", "peak memory");
  std::printf("%-44s %9.2f %9s %9.0f MB\n", "ours (CLI convert --format pmtiles)", mo, "1.00x", peak_ours / 1024.0);
  std::printf("%-44s %9.2f %8.2fx %9.0f MB\n", "GDAL road (warp, MBTiles, gdaladdo, pmtiles)", mg, mg / mo, peak_gdal / 1024.0);
  if (with_gdal2tiles) {
    const double ma = median(t_g2t);
    std::printf("%-44s %9.2f %8.2fx %9.0f MB\n", fmt::format("gdal2tiles --processes={} + pack + pmtiles", processes).c_str(), ma,
                ma / mo, peak_g2t / 1024.0);
  }

  // Fidelity, level by level, on a sample of the tiles both roads wrote.
  const fs::path scratch = dir / "compare";
  fs::create_directories(scratch);
  const auto ours_tiles = pt::tiles_of_archive(ours);
  const auto gdal_tiles = pt::read_tiles_xyz(mb);
  int max_zoom = 0;
  for (const auto& [key, data] : ours_tiles) max_zoom = std::max(max_zoom, std::get<0>(key));
  std::printf("\nPSNR against gdalwarp's rendering of each sampled tile (straight from the input):\n");
  std::printf("%5s %7s %10s %10s %8s\n", "zoom", "tiles", "ours dB", "GDAL dB", "diff");
  bool within = true;
  for (const auto& s : pt::compare_levels(input, ours_tiles, gdal_tiles, max_zoom, 24, scratch)) {
    std::printf("%5d %7llu %10.2f %10.2f %+8.2f\n", s.zoom, static_cast<unsigned long long>(s.tiles), s.psnr_a, s.psnr_b,
                s.psnr_a - s.psnr_b);
    within &= s.psnr_a >= s.psnr_b - 0.5;
  }
  std::printf("every level within 0.5 dB of the GDAL road or better: %s\n", within ? "yes" : "NO");
  std::printf("tiles: ours %zu, GDAL road %zu\n", ours_tiles.size(), gdal_tiles.size());
  if (own_dir) fs::remove_all(dir);
  return within ? 0 : 1;
}
