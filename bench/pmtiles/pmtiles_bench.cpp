// Benchmark: converting an MBTiles of many tiles with our `pmtiles convert`, next to the
// floors of reading every tile blob of the same file with SQLite and of copying the file
// with `cp` on this machine.
// The MBTiles is made here: full zoom levels in row order (as GDAL writes them), PNG-signed
// blobs of varied size, about one tile in six a repeated blank tile; with --vector, gzip
// vector tiles of varied size instead (one in six a repeated empty-ocean tile).
// Every timed run writes a new file, as `cp` does: the previous output is removed beforehand
// and the written data flushed to disk (outside the timing), so that no run pays for the
// write-back of another's data; the runs of a round take turns at going first. With --baseline, another build of the tool runs in the same rounds,
// alternating with this one, and the outputs' SHA-256 are compared.
//   pmtiles_bench [--tiles N] [--max-size BYTES] [--vector] [--dir FOLDER] [--rounds N]
//                 [--tool PATH] [--baseline PATH]

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "format.h"
#include "support/run_program.h"
#include "support/stats.h"
#include "support/support.h"
#include "testing/mbtiles_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void make_mbtiles(const std::filesystem::path& path, uint64_t count, uint64_t max_size, bool vector) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
               "CREATE TABLE metadata (name TEXT, value TEXT);"
               "INSERT INTO metadata VALUES ('name', 'bench');"
               "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4)", -1, &st, nullptr);
  const std::string blank = vector ? ov::pmtiles::gzip_compress(ov::pmtiles::testing::mvt_tile("water", 1, 300))
                                   : ov::pmtiles::testing::fake_png(1, 300);
  uint64_t made = 0, state = 12345;
  for (int z = 0; made < count && z <= 31; ++z) {
    const uint64_t n = uint64_t{1} << z;
    for (uint64_t y = 0; y < n && made < count; ++y)
      for (uint64_t x = 0; x < n && made < count; ++x, ++made) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const bool is_blank = (state >> 60) < 3;  // 3 in 16
        const std::size_t size = 64 + (state >> 20) % (max_size - 64);
        std::string data = is_blank ? blank
                           : vector ? ov::pmtiles::gzip_compress(ov::pmtiles::testing::mvt_tile("roads", made + 2, size))
                                    : ov::pmtiles::testing::fake_png(made + 2, size);
        sqlite3_bind_int(st, 1, z);
        sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(x));
        sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(y));
        sqlite3_bind_blob(st, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
      }
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row); COMMIT;", nullptr,
               nullptr, nullptr);
  sqlite3_close(db);
}

// Reads every blob with SQLite, as any reader of the file must; answers the bytes read.
uint64_t read_every_blob(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles", -1, &st, nullptr);
  uint64_t bytes = 0, check = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st, 3));
    int n = sqlite3_column_bytes(st, 3);
    bytes += static_cast<uint64_t>(n);
    if (n > 0) check += b[n - 1];
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (check == 1) std::puts("");  // keeps the reads from being optimised away
  return bytes;
}

std::string sha256_of(const std::filesystem::path& path) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n;
  while (fd >= 0 && (n = ::read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  if (fd >= 0) ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string load_average() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", l[0], l[1], l[2]);
}

/// Runs a program with its outputs discarded: its status, time and peak memory.
ov::testing::RunResult run_quiet(const std::vector<std::string>& args) {
  ::sync();
  return ov::testing::run_program(args[0], {args.begin() + 1, args.end()}, {.output = ov::testing::Output::discard});
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t tiles = 250000, max_size = 12000;
  int rounds = 5;
  bool vector = false;
  std::filesystem::path dir;
  std::string tool = OV_PMTILES_TOOL, baseline;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--vector") vector = true;
    else if (i + 1 < argc && a == "--tiles") tiles = std::strtoull(argv[++i], nullptr, 10);
    else if (i + 1 < argc && a == "--max-size") max_size = std::strtoull(argv[++i], nullptr, 10);
    else if (i + 1 < argc && a == "--dir") dir = argv[++i];
    else if (i + 1 < argc && a == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
    else if (i + 1 < argc && a == "--tool") tool = argv[++i];
    else if (i + 1 < argc && a == "--baseline") baseline = argv[++i];
  }
  std::optional<ov::testing::ScratchDir> own_dir;  // removed at the end, also on failure
  if (dir.empty()) dir = own_dir.emplace().path();
  std::filesystem::create_directories(dir);
  const auto in = dir / fmt::format("bench-{}-{}-{}.mbtiles", vector ? "vector" : "raster", tiles, max_size);
  const auto out = dir / "bench.pmtiles";
  const auto base_out = dir / "baseline.pmtiles";

  if (!std::filesystem::exists(in)) {
    auto t = Clock::now();
    make_mbtiles(in, tiles, max_size, vector);
    std::printf("made %s: %llu tiles in %.1f s\n", in.c_str(), static_cast<unsigned long long>(tiles), seconds_since(t));
  }
  const double in_gb = static_cast<double>(std::filesystem::file_size(in)) / 1e9;

  read_every_blob(in);  // warm the page cache, so that every measurement reads from memory
  std::vector<double> floor, copy, convert, base;
  long peak_kb = 0, base_peak_kb = 0;
  const auto copied = dir / "copy.mbtiles";
  std::printf("load average before: %s\n", load_average().c_str());
  for (int round = 0; round < rounds; ++round) {
    auto t = Clock::now();
    uint64_t bytes = read_every_blob(in);
    floor.push_back(seconds_since(t));
    if (round == 0) std::printf("source: %.2f GB file, %.2f GB of tile data\n", in_gb, static_cast<double>(bytes) / 1e9);
    // The runs of a round take turns at going first: a run right after another's heavy
    // writing is slower, even after a sync.
    std::vector<int> order = {0, 1};
    if (!baseline.empty()) order.push_back(2);
    std::rotate(order.begin(), order.begin() + round % order.size(), order.end());
    for (int which : order) {
      if (which == 0) {
        std::filesystem::remove(copied);
        const auto c = run_quiet({"/bin/cp", in.string(), copied.string()});
        std::filesystem::remove(copied);
        copy.push_back(c.seconds);
        continue;
      }
      const auto& target = which == 1 ? out : base_out;
      std::filesystem::remove(target);
      const auto r = run_quiet({which == 1 ? tool : baseline, "convert", in.string(), target.string()});
      if (r.status != 0) {
        std::printf("%spmtiles convert failed with status %d\n", which == 1 ? "" : "baseline ", r.status);
        return 1;
      }
      (which == 1 ? convert : base).push_back(r.seconds);
      long& peak = which == 1 ? peak_kb : base_peak_kb;
      peak = std::max(peak, r.peak_rss_kb);
    }
    std::printf("  round %d: cp %.3f s, pmtiles convert %.3f s", round + 1, copy.back(), convert.back());
    if (!baseline.empty()) std::printf(", baseline %.3f s", base.back());
    std::printf("\n");
  }
  const double f = ov::testing::median(floor), c = ov::testing::median(copy), m = ov::testing::median(convert);
  const double out_gb = static_cast<double>(std::filesystem::file_size(out)) / 1e9;
  std::printf("medians of %d rounds (machine shared with other work; load average after: %s):\n", rounds,
              load_average().c_str());
  std::printf("  SQLite reading every tile blob: %.3f s\n", f);
  std::printf("  cp of the MBTiles file:         %.3f s\n", c);
  std::printf("  pmtiles convert:                %.3f s = %.2fx cp (goal: at most 1.2x), %.2fx the SQLite read\n", m, m / c,
              m / f);
  std::printf("  per GB of tile data:            %.3f s\n", m / out_gb);
  std::printf("pmtiles convert peak memory (max RSS): %.1f MB\n", static_cast<double>(peak_kb) / 1024.0);
  const std::string sha = sha256_of(out);
  std::printf("output: %.2f GB, SHA-256 %s\n", out_gb, sha.c_str());
  if (!baseline.empty()) {
    const double b = ov::testing::median(base);
    std::printf("baseline %s:\n  pmtiles convert:                %.3f s = %.2fx cp; peak memory %.1f MB\n", baseline.c_str(),
                b, b / c, static_cast<double>(base_peak_kb) / 1024.0);
    const std::string bs = sha256_of(base_out);
    std::printf("  output SHA-256 %s (%s)\n", bs.c_str(), bs == sha ? "the same bytes" : "DIFFERENT bytes");
    std::filesystem::remove(base_out);
  }
  std::filesystem::remove(out);
  return 0;
}
