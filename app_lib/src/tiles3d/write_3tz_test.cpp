#include "tiles3d/write_3tz.h"

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/zip_reader.h"
#include "support/support.h"
#include "tiles3d/discovery.h"
#include "tiles3d/inspect.h"
#include "tiles3d/testing_zip.h"
#include "tz3_check/tz3_check.h"

namespace ov::tiles3d {
namespace {

namespace fs = std::filesystem;
using ov::testing::ScratchDir;
using ov::testing::write_file;
using platform::ZipReader;
using testing::make_zip;

struct Call {
  double fraction;
  std::string stage;
};

struct PackRun {
  std::vector<Call> calls;
  std::expected<std::uint64_t, platform::Failure> result;
};

PackRun pack(const fs::path& input, const fs::path& output, IsCancelled cancelled = {}, unsigned threads = 0) {
  PackRun run;
  auto info = inspect(input);
  if (!info) {
    run.result = std::unexpected("inspect: " + info.error());
    return run;
  }
  run.result = write_3tz(
      *info, output, [&](double f, std::string_view s) { run.calls.push_back({f, std::string(s)}); }, cancelled,
      threads);
  return run;
}

std::string tileset_doc() { return R"({"asset":{"version":"1.1"},"geometricError":1,"root":{"geometricError":0}})"; }

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 7 + 'a');  // compresses somewhat
  return s;
}

struct Listed {
  std::string name;
  std::uint16_t method;
};
std::vector<Listed> listing(const fs::path& archive) {
  std::vector<Listed> out;
  auto r = ZipReader::open(archive);
  EXPECT_TRUE(r) << r.error();
  if (!r) return out;
  for (const auto& e : r->entries()) out.push_back({e.name, e.method});
  return out;
}

std::vector<std::string> names(const fs::path& archive) {
  std::vector<std::string> out;
  for (const auto& l : listing(archive)) out.push_back(l.name);
  return out;
}

/// The compressed bytes of every entry, by name.
std::map<std::string, std::string> raw_entries(const fs::path& archive) {
  std::map<std::string, std::string> out;
  auto r = ZipReader::open(archive);
  EXPECT_TRUE(r) << r.error();
  for (std::size_t i = 0; r && i < r->entries().size(); ++i) {
    const auto& e = r->entries()[i];
    std::string b(e.compressed_size, '\0');
    EXPECT_TRUE(r->read_at(*r->data_offset(i), b.data(), b.size()));
    out[e.name] = b;
  }
  return out;
}

TEST(Write3tz, FolderEntriesMethodsAndIndex) {
  ScratchDir d;
  write_file(d / "t/tileset.json", tileset_doc());
  write_file(d / "t/a.b3dm", noise(5000, 1));
  write_file(d / "t/img/t.png", noise(3000, 2));
  write_file(d / "t/.DS_Store", "junk");
  const auto out = d / "out.3tz";
  PackRun run = pack(d / "t", out);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(*run.result, 3u);
  auto l = listing(out);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].name, "tileset.json");
  EXPECT_EQ(l[0].method, 8);
  EXPECT_EQ(l[1].name, "a.b3dm");
  EXPECT_EQ(l[1].method, 8);
  EXPECT_EQ(l[2].name, "img/t.png");
  EXPECT_EQ(l[2].method, 0);
  EXPECT_EQ(l[3].name, "@3dtilesIndex1@");
  EXPECT_EQ(l[3].method, 0);
  auto r = ZipReader::open(out);
  const auto index = *r->read(3);
  ASSERT_EQ(index.size(), 72u);

  // Each record: MD5 of the name, then the local-header offset; sorted by the little-endian key.
  std::map<std::string, std::uint64_t> offsets;
  for (const auto& e : r->entries()) offsets[e.name] = e.local_header_offset;
  std::vector<IndexRecord> expected;
  for (const char* n : {"tileset.json", "a.b3dm", "img/t.png"}) expected.push_back(index_record(n, offsets[n]));
  sort_index(expected);
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_TRUE(std::equal(expected[k].begin(), expected[k].end(), index.begin() + 24 * k)) << k;

  // The packed entries equal the folder's files (without its clutter).
  fs::remove(d / "t/.DS_Store");
  EXPECT_3TZ_OK(out, d / "t");

  // Progress: starts at 0, at least half a percent apart, ends with the index stage at 0.95.
  ASSERT_GE(run.calls.size(), 3u);
  EXPECT_EQ(run.calls.front().fraction, 0);
  EXPECT_EQ(run.calls.front().stage, "Packing tiles");
  EXPECT_EQ(run.calls.back().fraction, 0.95);
  EXPECT_EQ(run.calls.back().stage, "Writing index");
  EXPECT_NEAR(run.calls[run.calls.size() - 2].fraction, 0.95, 1e-9);
  for (std::size_t k = 2; k + 1 < run.calls.size(); ++k)
    EXPECT_GE(run.calls[k].fraction - run.calls[k - 1].fraction, 0.005);
}

// Files the options name are stored; the rest are deflated, or stored by their names as always.
TEST(Write3tz, StoreOptionStoresTheNamedFilesOnly) {
  ScratchDir d;
  write_file(d / "t/tileset.json", tileset_doc());
  write_file(d / "t/a.pnts", noise(5000, 1));
  write_file(d / "t/B.PNTS", noise(20000, 3));
  write_file(d / "t/b.b3dm", noise(5000, 2));
  write_file(d / "t/img/t.png", noise(3000, 2));
  auto info = inspect(d / "t");
  ASSERT_TRUE(info) << info.error();
  struct Case {
    bool store_points;
    std::map<std::string, int> methods;
  };
  const Case cases[] = {
      {false, {{"tileset.json", 8}, {"B.PNTS", 8}, {"a.pnts", 8}, {"b.b3dm", 8}, {"img/t.png", 0}}},
      {true, {{"tileset.json", 8}, {"B.PNTS", 0}, {"a.pnts", 0}, {"b.b3dm", 8}, {"img/t.png", 0}}},
  };
  for (const Case& c : cases) {
    PackOptions options;
    if (c.store_points) options.store = point_tile;
    const auto out = d / "out.3tz";
    auto r = write_3tz(*info, out, {}, {}, options);
    ASSERT_TRUE(r) << r.error();
    std::map<std::string, int> methods;
    for (const auto& e : listing(out))
      if (e.name != "@3dtilesIndex1@") methods[e.name] = e.method;
    EXPECT_EQ(methods, c.methods) << c.store_points;
    EXPECT_3TZ_OK(out, d / "t");
    fs::remove(out);
  }
}

// A consumed folder's files are removed as they are packed; the archive is the same.
TEST(Write3tz, ConsumedFolderFilesGoAsTheyArePacked) {
  ScratchDir d;
  for (const char* t : {"keep", "scratch"}) {
    write_file(d / t / "tileset.json", tileset_doc());
    write_file(d / t / "a.pnts", noise(5000, 1));
    write_file(d / t / "big/b.png", noise(17 << 20, 2));  // streamed, not read whole
  }
  PackOptions consume;
  consume.consume = true;
  auto kept = inspect(d / "keep");
  auto scratch = inspect(d / "scratch");
  ASSERT_TRUE(kept && scratch);
  ASSERT_TRUE(write_3tz(*kept, d / "keep.3tz", {}, {}, PackOptions{}));
  auto r = write_3tz(*scratch, d / "scratch.3tz", {}, {}, consume);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 3u);
  EXPECT_TRUE(fs::exists(d / "keep/a.pnts"));
  EXPECT_FALSE(fs::exists(d / "scratch/a.pnts"));
  EXPECT_FALSE(fs::exists(d / "scratch/big/b.png"));
  EXPECT_FALSE(fs::exists(d / "scratch/tileset.json"));
  EXPECT_EQ(ov::testing::read_file(d / "scratch.3tz"), ov::testing::read_file(d / "keep.3tz"));
}

TEST(Write3tz, IndexRecordAndSortKey) {
  // The record of tileset.json holds the MD5 of those 12 bytes.
  const IndexRecord r = index_record("tileset.json", 0x0102030405060708ull);
  std::uint8_t md5[16];
  unsigned len = 0;
  EVP_Digest("tileset.json", 12, md5, &len, EVP_md5(), nullptr);
  EXPECT_TRUE(std::equal(md5, md5 + 16, r.begin()));
  EXPECT_EQ(r[16], 0x08);
  EXPECT_EQ(r[23], 0x01);

  // The key reads bytes 0-7, then 8-15, as little-endian numbers: 01 00 sorts before 00 01.
  auto rec = [](std::initializer_list<std::uint8_t> head, std::uint8_t tag) {
    IndexRecord x{};
    std::copy(head.begin(), head.end(), x.begin());
    x[16] = tag;
    return x;
  };
  std::vector<IndexRecord> v = {
      rec({0, 1}, 1),                               // A = 0x0100
      rec({1, 0}, 2),                               // A = 0x0001
      rec({1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3),       // A = 1, B = 0x0100
      rec({1, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 4),       // A = 1, B = 1
      rec({0, 1}, 5),                               // equal to the first: stays after it
      rec({0, 0, 0, 0, 0, 0, 0, 0x80}, 6),          // A's top byte is the most significant
  };
  sort_index(v);
  std::vector<int> order;
  for (const auto& x : v) order.push_back(x[16]);
  EXPECT_EQ(order, (std::vector<int>{2, 4, 3, 1, 5, 6}));
}

TEST(Write3tz, TilesetJsonFirstOnlyUnderItsExactName) {
  ScratchDir d;
  write_file(d / "t/tileset.json", tileset_doc());
  write_file(d / "t/a.b3dm", "a");
  write_file(d / "t/z/tileset.json", tileset_doc());
  ASSERT_TRUE(pack(d / "t", d / "o.3tz").result);
  EXPECT_EQ(names(d / "o.3tz"),
            (std::vector<std::string>{"tileset.json", "a.b3dm", "z/tileset.json", "@3dtilesIndex1@"}));

  // A root document named Tileset.json keeps its walk position (picked as a file, it is the root).
  write_file(d / "u/Tileset.json", tileset_doc());
  write_file(d / "u/A.b3dm", "a");
  write_file(d / "u/b.b3dm", "b");
  Info info;
  info.kind = "tileset";
  info.source = FolderSource{d / "u"};
  info.total_bytes = 10;
  ASSERT_TRUE(write_3tz(info, d / "u.3tz", {}, {}));
  EXPECT_EQ(names(d / "u.3tz"), (std::vector<std::string>{"A.b3dm", "Tileset.json", "b.b3dm", "@3dtilesIndex1@"}));
  auto checked = ov::testing::check_3tz_all({{d / "o.3tz", {}}, {d / "u.3tz", d / "u"}});
  EXPECT_EQ(checked.status, 0) << checked.out;
}

TEST(Write3tz, NeverPacksItselfAndIsDeterministic) {
  ScratchDir d;
  write_file(d / "t/tileset.json", tileset_doc());
  for (int i = 0; i < 60; ++i) write_file(d / "t" / fmt::format("tiles/{}/{}.b3dm", i % 7, i), noise(3000 + i * 97, i));
  std::string big((16 << 20) + 123, 'q');  // streamed, not held whole
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  write_file(d / "t/big.b3dm", big);
  write_file(d / "t/big.jpg", noise((16 << 20) + 1, 98));
  write_file(d / "t/empty.glb", "");
  write_file(d / "t/t.3tz", "an archive inside");
  const auto inside = d / "t/t.3tz";  // an output inside the folder being packed
  auto first = pack(d / "t", inside, {}, 1);
  ASSERT_TRUE(first.result) << first.result.error();
  EXPECT_EQ(*first.result, 64u);  // 60 tiles, tileset.json, two big files, the empty one; not itself
  for (const auto& n : names(inside)) EXPECT_NE(n, "t.3tz");
  const std::string one_thread = ov::testing::read_file(inside);

  for (unsigned threads : {1u, 8u, 0u}) {
    auto again = pack(d / "t", inside, {}, threads);
    ASSERT_TRUE(again.result) << again.result.error();
    EXPECT_EQ(ov::testing::read_file(inside), one_thread) << threads << " threads";
  }
  // The archive written inside is itself a fine archive (3d-tiles-tools refuses empty entries).
  auto plain = ov::testing::check_3tz(inside, {}, false);
  EXPECT_EQ(plain.status, 0) << plain.out;
}

TEST(Write3tz, ArchiveSourceDropsPrefixAndOldIndexCopyingRaw) {
  ScratchDir d;
  make_zip(d / "city.zip", {{"city/", ""},
                            {"city/tileset.json", tileset_doc()},
                            {"city/@3dtilesIndex1@", std::string(24, 'x'), 0},
                            {"city/tiles/0.b3dm", noise(4000, 3)},
                            {"city/tiles/1.png", noise(2000, 4), 0},
                            {"city/.DS_Store", "x"},
                            {"readme.txt", "outside the tileset"}});
  const auto out = d / "city.3tz";
  PackRun run = pack(d / "city.zip", out);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(*run.result, 3u);
  EXPECT_EQ(names(out), (std::vector<std::string>{"tileset.json", "tiles/0.b3dm", "tiles/1.png", "@3dtilesIndex1@"}));
  auto src = raw_entries(d / "city.zip");
  auto dst = raw_entries(out);
  EXPECT_EQ(dst["tiles/0.b3dm"], src["city/tiles/0.b3dm"]);
  EXPECT_EQ(dst["tileset.json"], src["city/tileset.json"]);
  EXPECT_3TZ_OK(out);
}

TEST(Write3tz, EntriesWithUnusableNamesAreLeftOut) {
  ScratchDir d;
  make_zip(d / "names.zip", {{"tileset.json", tileset_doc()},
                             {"ok.b3dm", "kept"},
                             {"/abs.b3dm", "x"},
                             {"C:/drive.b3dm", "x"},
                             {"new\nline.b3dm", "x"},
                             {"car\rriage.b3dm", "x"},
                             {std::string("nul\0x.b3dm", 10), "x"},
                             {"../up.b3dm", "x"},
                             {"sub/../../x.b3dm", "x"},
                             {"win\\x.b3dm", "x"},
                             {"sub/kept.b3dm", "kept too"}});
  PackRun run = pack(d / "names.zip", d / "names.3tz");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(names(d / "names.3tz"),
            (std::vector<std::string>{"tileset.json", "ok.b3dm", "sub/kept.b3dm", "@3dtilesIndex1@"}));
  EXPECT_3TZ_OK(d / "names.3tz");
}

TEST(Write3tz, LegacyCodePageNamesArePackedAsFlaggedUtf8) {
  ScratchDir d;
  // A zip as legacy archivers write it: names in code page 437, no UTF-8 flag. It is made with
  // ASCII stand-ins whose bytes are then replaced in both headers.
  make_zip(d / "legacy.zip", {{"tileset.json", tileset_doc()},
                              {"tiles/caf#.b3dm", "content one"},
                              {"tiles/%%/n.b3dm", "content two"}});
  std::string bytes = ov::testing::read_file(d / "legacy.zip");
  const std::pair<std::string, std::string> swaps[] = {{"caf#", "caf\x82"}, {"%%/", "\x8e\xe1/"}};
  for (const auto& [from, to] : swaps)
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) bytes.replace(at, from.size(), to);
  write_file(d / "legacy.zip", bytes);
  // The same files in a folder, under their real names.
  write_file(d / "want/tileset.json", tileset_doc());
  write_file(d / "want/tiles/caf\u00e9.b3dm", "content one");
  write_file(d / "want/tiles/\u00c4\u00df/n.b3dm", "content two");

  PackRun run = pack(d / "legacy.zip", d / "legacy.3tz");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(names(d / "legacy.3tz"), (std::vector<std::string>{"tileset.json", "tiles/caf\u00e9.b3dm",
                                                               "tiles/\u00c4\u00df/n.b3dm", "@3dtilesIndex1@"}));
  // unzip -t, Python's zipfile (which reads names without the flag as code page 437, so the
  // names match the folder's only when flagged UTF-8) and the index, whose records must hold
  // the MD5 of the UTF-8 names. 3d-tiles-tools is left out: it sizes a local header's name by
  // the name's UTF-16 length, so it cannot read any entry whose name is not ASCII.
  EXPECT_3TZ_OK(d / "legacy.3tz", d / "want", false);
  auto z = ZipReader::open(d / "legacy.3tz");
  ASSERT_TRUE(z);
  auto index = z->read(*z->find("@3dtilesIndex1@"));
  ASSERT_TRUE(index);
  const IndexRecord want = index_record("tiles/caf\u00e9.b3dm", z->entries()[1].local_header_offset);
  bool found = false;
  for (std::size_t at = 0; at + 24 <= index->size(); at += 24)
    found = found || std::equal(want.begin(), want.end(), index->begin() + static_cast<std::ptrdiff_t>(at));
  EXPECT_TRUE(found);
}

TEST(Write3tz, RepackKeepsCompressedBytesAndRebuildsTheIndex) {
  ScratchDir d;
  write_file(d / "t/tileset.json", tileset_doc());
  write_file(d / "t/b.b3dm", noise(9000, 5));
  write_file(d / "t/c.webp", noise(1000, 6));
  ASSERT_TRUE(pack(d / "t", d / "first.3tz").result);
  PackRun again = pack(d / "first.3tz", d / "first_repack.3tz");
  ASSERT_TRUE(again.result) << again.result.error();
  EXPECT_EQ(*again.result, 3u);
  EXPECT_EQ(raw_entries(d / "first.3tz"), raw_entries(d / "first_repack.3tz"));
  EXPECT_3TZ_OK(d / "first_repack.3tz", d / "t");

  // Writing over the archive being packed would destroy it: refused, the input unchanged.
  const std::string before = ov::testing::read_file(d / "first.3tz");
  PackRun self = pack(d / "first.3tz", d / "first.3tz");
  ASSERT_FALSE(self.result);
  EXPECT_EQ(self.result.error(), "Couldn't create " + (d / "first.3tz").string() + ": it is the archive being packed");
  EXPECT_EQ(ov::testing::read_file(d / "first.3tz"), before);
}

TEST(Write3tz, CorpusPacks) {
  OV_REQUIRE_CORPUS(corpus);
  ScratchDir d;
  std::vector<fs::path> inputs;
  for (const auto& e : fs::directory_iterator(corpus / "tileset")) inputs.push_back(e.path());
  for (const char* a : {"3tz/tileset.3tz", "3tz/basicProcessing.3tz", "3tz/tilesetA.3tz", "3tz/3tz_flat_tileset.3tz",
                        "3tz/3tz_chained", "3tz/3tz_chained/tilesetB.3tz"})
    inputs.push_back(corpus / a);
  std::sort(inputs.begin(), inputs.end());
  std::vector<ov::testing::ArchiveCheck> checks;
  for (const auto& in : inputs) {
    const auto out = d / (in.filename().string() + ".out.3tz");
    PackRun run = pack(in, out);
    ASSERT_TRUE(run.result) << in << ": " << run.result.error();
    // Packed folders hold exactly the folder's files.
    checks.push_back({out, fs::is_directory(in) ? in : fs::path()});
  }
  auto r = ov::testing::check_3tz_all(checks);
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Write3tz, FailureMessages) {
  ScratchDir d;
  write_file(d / "t/tileset.json", tileset_doc());
  write_file(d / "t/a.b3dm", "a");
  PackRun no_dir = pack(d / "t", d / "missing/out.3tz");
  ASSERT_FALSE(no_dir.result);
  EXPECT_EQ(no_dir.result.error(), "Couldn't create " + (d / "missing/out.3tz").string() + ": No such file or directory");

  // Both tileset.json and TILESET.json map to the same output name.
  make_zip(d / "two.zip", {{"tileset.json", tileset_doc()}, {"TILESET.json", tileset_doc()}, {"a.b3dm", "a"}});
  PackRun two = pack(d / "two.zip", d / "two.3tz");
  ASSERT_FALSE(two.result);
  EXPECT_EQ(two.result.error(), "duplicate entry name: tileset.json");

  ASSERT_NO_FATAL_FAILURE(testing::make_bzip2_zip(d / "bz.zip"));
  // Inspection refuses it; an archive that became one after inspection is refused by packing.
  PackRun refused = pack(d / "bz.zip", d / "bz.3tz");
  ASSERT_FALSE(refused.result);
  EXPECT_TRUE(refused.result.error().message().starts_with("inspect: “tiles/0.b3dm” uses Unsupported(12)")) << refused.result.error();
  make_zip(d / "later.zip", {{"tileset.json", R"({"root":{}})"}, {"tiles/0.b3dm", std::string(1000, 'x')}});
  auto later = inspect(d / "later.zip");
  ASSERT_TRUE(later) << later.error();
  fs::rename(d / "bz.zip", d / "later.zip");
  auto bz = write_3tz(*later, d / "bz.3tz", {}, {});
  ASSERT_FALSE(bz);
  EXPECT_EQ(bz.error(),
            "“tiles/0.b3dm” uses Unsupported(12) compression; 3TZ only allows stored or deflate. Re-zip the folder "
            "(or drop the folder itself).");

  // A source archive that vanished after inspection.
  make_zip(d / "gone.zip", {{"tileset.json", tileset_doc()}, {"a.b3dm", "a"}});
  auto info = inspect(d / "gone.zip");
  ASSERT_TRUE(info);
  fs::remove(d / "gone.zip");
  auto gone = write_3tz(*info, d / "gone.3tz", {}, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Couldn't open " + (d / "gone.zip").string() + ": No such file or directory");

  // An entry that is left out (a folder entry) but whose header was damaged after inspection
  // still refuses the archive, with the reader's own text.
  {
    auto made_dir = ov::testing::run_program("/usr/bin/python3",
                                             {"-c",
                                              "import sys,zipfile\n"
                                              "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                                              "z.writestr('city/', b'')\n"
                                              "z.writestr('city/tileset.json', sys.argv[2])\n"
                                              "z.writestr('city/a.b3dm', b'a')\n"
                                              "z.close()\n",
                                              (d / "dirs.zip").string(), tileset_doc()},
                                             {.output = ov::testing::Output::merge});
    ASSERT_EQ(made_dir.status, 0) << made_dir.out;
  }
  auto dirs = inspect(d / "dirs.zip");
  ASSERT_TRUE(dirs) << dirs.error();
  {
    std::fstream f(d / "dirs.zip", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);  // the folder entry's local header comes first
    f.write("XXXX", 4);
  }
  // Packing reads an archive again when it has changed since inspection, which its modification
  // time shows (here changed at once, within the clock's step, so it is set on).
  fs::last_write_time(d / "dirs.zip", fs::last_write_time(d / "dirs.zip") + std::chrono::seconds(2));
  auto reader = ZipReader::open(d / "dirs.zip");
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(reader->entries()[0].is_dir);
  auto expected = reader->data_offset(0);
  ASSERT_FALSE(expected);
  auto damaged = write_3tz(*dirs, d / "dirs.3tz", {}, {});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), expected.error());

  // The index is added once only.
  ASSERT_TRUE(pack(d / "t", d / "ok.3tz").result);
  auto twice = append_index(d / "ok.3tz");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate entry name: @3dtilesIndex1@");
  EXPECT_3TZ_OK(d / "ok.3tz");
}

// Writing the archive's bytes fails (here: past the process's file-size limit) for a file read
// whole and for one streamed through the writer.
TEST(Write3tz, FailedWritesNameTheFileBeingPacked) {
  ScratchDir d;
  write_file(d / "small/tileset.json", tileset_doc());
  write_file(d / "small/a/whole.bin", noise(6 << 20, 1));
  write_file(d / "large/tileset.json", tileset_doc());
  write_file(d / "large/streamed.pnts", noise(20 << 20, 2));
  for (const auto& [folder, name] : {std::pair{"small", "a/whole.bin"}, std::pair{"large", "streamed.pnts"}}) {
    auto info = inspect(d / folder);
    ASSERT_TRUE(info) << info.error();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{1 << 20, 1 << 20};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto r = write_3tz(*info, d / "out.3tz", {}, {}, 2);
      const std::string text = r ? std::string("succeeded") : r.error().message();
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(text.starts_with(fmt::format("Couldn't pack {}: ", name))) << text;
    EXPECT_NE(text.find("File too large"), std::string::npos) << text;
  }
}

TEST(Write3tz, CancellationBeforeAnEntryAndBeforeTheIndex) {
  ScratchDir d;
  write_file(d / "t/tileset.json", tileset_doc());
  for (int i = 0; i < 5; ++i) write_file(d / "t" / fmt::format("{}.b3dm", i), noise(100, i));
  make_zip(d / "t.zip", {{"tileset.json", tileset_doc()}, {"0.b3dm", "0"}, {"1.b3dm", "1"}});
  for (const fs::path& input : {d / "t", d / "t.zip"}) {
    // Cancelled while packing: the third check answers yes.
    int asked = 0;
    PackRun mid = pack(input, d / "mid.3tz", [&] { return ++asked == 3; });
    ASSERT_FALSE(mid.result);
    EXPECT_EQ(mid.result.error(), ov::platform::Failure::cancellation());
    EXPECT_EQ(asked, 3);

    // Cancelled after the last entry: no index is written.
    const int entries = fs::is_directory(input) ? 6 : 3;
    asked = 0;
    PackRun late = pack(input, d / "late.3tz", [&] { return ++asked > entries; });
    ASSERT_FALSE(late.result);
    EXPECT_EQ(late.result.error(), ov::platform::Failure::cancellation());
    EXPECT_EQ(asked, entries + 1);
    auto n = names(d / "late.3tz");
    EXPECT_EQ(n.size(), static_cast<std::size_t>(entries));
    EXPECT_EQ(std::count(n.begin(), n.end(), "@3dtilesIndex1@"), 0);
    for (const auto& c : late.calls) EXPECT_NE(c.stage, "Writing index");

    // Appending the index to that archive gives the very bytes of a packing left to finish.
    auto appended = append_index(d / "late.3tz");
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(*appended, static_cast<std::uint64_t>(entries));
    ASSERT_TRUE(pack(input, d / "full.3tz").result);
    EXPECT_EQ(ov::testing::read_file(d / "late.3tz"), ov::testing::read_file(d / "full.3tz"));
  }
}

}  // namespace
}  // namespace ov::tiles3d
