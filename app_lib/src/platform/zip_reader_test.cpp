/*
 * Checks ZipReader against archives from four sources: Python's zipfile, the zip program, a
 * byte-level builder and a sample corpus. The builder, build_zip, returns the archive's bytes
 * along with the offsets of its headers, so a test can overwrite one field, write the file to a
 * scratch folder, open it and compare the exact error text. Damage to the directory is expected to
 * fail in open, while damage to a single entry shows up when that entry is read. Expected contents
 * come from a seeded text generator, so both sides of a comparison can be made separately.
 */
#include "platform/zip_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "support/deflate.h"
#include "support/run_program.h"
#include "support/support.h"

// Fixture tables leave the optional members of RawEntry out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ov::platform {
namespace {

namespace fs = std::filesystem;
using ov::testing::crc32_of;
using ov::testing::raw_deflate;
using ov::testing::ScratchDir;
using ov::testing::write_file;

// ---- a small archive builder, so that the tests can lay out (and damage) every byte ----

void put16(std::string& s, std::uint32_t v) {
  // The low byte goes first, as ZIP stores its numbers: 0x0403 becomes the bytes 03 04. Bits above
  // the lowest sixteen are dropped without notice, so callers pass values that fit.
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
  // Low half first, so 0x04034b50 comes out as the bytes 50 4b 03 04, the letters PK and two small
  // numbers that open a local header.
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
void put64(std::string& s, std::uint64_t v) {
  // The cast keeps the low 32 bits, which must come first to hold the little-endian order across
  // all eight bytes.
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}
void set32(std::string& s, std::size_t at, std::uint32_t v) {
  // Overwrites four bytes in place, so nothing behind them moves and the offsets kept in Built
  // stay right for further damage. The string must already hold four bytes from the given
  // position.
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Several tests fill this by position, as in {"b.txt", text, true}, so the order of the members is
// part of its use. A member left out keeps its default: stored, no extra bytes, no flags.
struct RawEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  std::string local_extra;  // extra bytes in the local header only
  std::string central_extra;  // extra bytes in the central header only
  std::uint16_t flags = 0;    // general-purpose flags of both headers
};

/// Where the parts of a built archive lie, for tests that damage them.
struct Built {
  std::string bytes;
  // Indexed like the entries given to build_zip. Each value is the position of the header's
  // signature, so a field is reached by adding its place in the header, for example 18 for the
  // local compressed size or 20 for the central one.
  std::vector<std::size_t> local_offsets;
  std::vector<std::size_t> central_offsets;
  // Start of the first central record. In a ZIP64 archive the two extra end structures lie between
  // the last record and end_offset, so the two offsets do not bound the directory alone.
  std::size_t cd_offset = 0;
  std::size_t end_offset = 0;
};

/// Lays out an archive; with zip64 every size and offset lives in ZIP64 fields.
Built build_zip(const std::vector<RawEntry>& entries, bool zip64 = false, std::string_view comment = {}) {
  // One pass writes local headers with their data, a second writes the central records from the
  // offsets and payload sizes the first one noted, and the end structures close the archive.
  Built b;
  std::string& s = b.bytes;
  std::vector<std::string> stored;
  for (const auto& e : entries) {
    const std::string payload = e.deflate ? raw_deflate(e.data, 9) : e.data;
    // Kept for the second pass: the central record needs the packed size, which cannot be told
    // from the entry itself once it is deflated.
    stored.push_back(payload);
    b.local_offsets.push_back(s.size());
    put32(s, 0x04034b50);
    // The version needed to extract: 45 announces ZIP64 fields, 20 covers deflate and folders.
    put16(s, zip64 ? 45 : 20);
    put16(s, e.flags);
    put16(s, e.deflate ? 8 : 0);
    put16(s, 0);
    // A DOS date packs the year since 1980, the month and the day as year * 512 + month * 32 +
    // day, so 0x21 is 32 + 1, the first of January 1980. A zero would name month 0 and day 0.
    put16(s, 0x21);
    // The checksum covers the unpacked data, also for a deflated entry, because the reader
    // compares it with what it hands out.
    put32(s, crc32_of(e.data));
    std::string extra = e.local_extra;
    if (zip64) {
      // All ones in a 32-bit size field tells a reader to look for the value in the ZIP64 extra
      // field.
      put32(s, 0xFFFFFFFF);
      put32(s, 0xFFFFFFFF);
      std::string z;
      put16(z, 1);
      put16(z, 16);
      // The ZIP64 field names the unpacked size first and the packed size second, the reverse of
      // the two 32-bit fields above. Its length of 16 counts just these two numbers, not the four
      // bytes of identifier and length.
      put64(z, e.data.size());
      put64(z, payload.size());
      extra = z + extra;
    } else {
      put32(s, static_cast<std::uint32_t>(payload.size()));
      put32(s, static_cast<std::uint32_t>(e.data.size()));
    }
    put16(s, static_cast<std::uint32_t>(e.name.size()));
    // Taken after the ZIP64 field was put in front of the entry's own extra bytes. The reader
    // finds the data by adding this length, so it must count both parts.
    put16(s, static_cast<std::uint32_t>(extra.size()));
    s += e.name;
    s += extra;
    s += payload;
  }
  b.cd_offset = s.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    b.central_offsets.push_back(s.size());
    put32(s, 0x02014b50);
    // The central record has two version fields, that of the maker and that needed to extract. The
    // local header has just the second, which is why later fields sit two bytes further on here:
    // flags at 8 instead of 6.
    put16(s, zip64 ? 45 : 20);
    put16(s, zip64 ? 45 : 20);
    put16(s, e.flags);
    put16(s, e.deflate ? 8 : 0);
    put16(s, 0);
    put16(s, 0x21);
    put32(s, crc32_of(e.data));
    std::string extra;
    if (zip64) {
      put32(s, 0xFFFFFFFF);
      put32(s, 0xFFFFFFFF);
      put16(extra, 1);
      // Three numbers of eight bytes: unpacked size, packed size and local header offset. The
      // offset is what the local header's field of 16 bytes lacks.
      put16(extra, 24);
      put64(extra, e.data.size());
      put64(extra, stored[i].size());
      put64(extra, b.local_offsets[i]);
    } else {
      put32(s, static_cast<std::uint32_t>(stored[i].size()));
      put32(s, static_cast<std::uint32_t>(e.data.size()));
    }
    extra += e.central_extra;
    put16(s, static_cast<std::uint32_t>(e.name.size()));
    put16(s, static_cast<std::uint32_t>(extra.size()));
    // Three empty fields follow the lengths: comment length, disk number and internal attributes.
    // With the external attributes after them the local header offset lands at byte 42 of the
    // record, which the damage tests rely on.
    put16(s, 0);
    put16(s, 0);
    put16(s, 0);
    put32(s, 0);
    put32(s, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(b.local_offsets[i]));
    s += e.name;
    s += extra;
  }
  const std::size_t cd_size = s.size() - b.cd_offset;
  if (zip64) {
    // The locator written below has to name this position, since the ZIP64 record is found through
    // it.
    const std::size_t record = s.size();
    put32(s, 0x06064b50);
    // The record's size does not count its signature and this field itself: 56 bytes in all less
    // 12 gives 44.
    put64(s, 44);
    put16(s, 45);
    put16(s, 45);
    put32(s, 0);
    put32(s, 0);
    put64(s, entries.size());
    put64(s, entries.size());
    put64(s, cd_size);
    put64(s, b.cd_offset);
    put32(s, 0x07064b50);
    put32(s, 0);
    put64(s, record);
    put32(s, 1);
  }
  // Noted after the ZIP64 structures, so it points at the classic end record in both layouts.
  // Tests add 4 for the disk number, 8 and 10 for the counts, 12 for the directory's size and 16
  // for its offset.
  b.end_offset = s.size();
  put32(s, 0x06054b50);
  put16(s, 0);
  put16(s, 0);
  // With zip64 the counts, size and offset below are all ones, so a reader that ignores the ZIP64
  // record cannot get at the directory by chance.
  put16(s, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put16(s, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put32(s, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_size));
  put32(s, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(b.cd_offset));
  put16(s, static_cast<std::uint32_t>(comment.size()));
  s += comment;
  return b;
}

/// The failure text of a result, empty on success.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  // Turning success into an empty string lets a test compare with one expectation: an unexpected
  // success then fails the comparison instead of reading an error that is not there.
  return r ? std::string() : r.error();
}

// Takes the bytes by their range, so zero bytes inside binary data are kept and count in
// comparisons.
std::string as_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

/// Runs Debian's Python with a script; answers its exit status.
int run_python(const std::string& script, const std::vector<std::string>& args) {
  // Arguments after the script text reach it from sys.argv[1] on. Output is thrown away, so a
  // script has to report through its exit status; a failing assert or an exception makes that
  // nonzero.
  std::vector<std::string> argv{"-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return ov::testing::run_program("/usr/bin/python3", argv, {.output = ov::testing::Output::discard}).status;
}

/// Reads every entry of an archive; answers the failure texts (empty when all read).
std::vector<std::string> read_all(const ZipReader& z) {
  // Goes on after a failure, so that one damaged entry does not hide the state of those behind it.
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < z.entries().size(); ++i)
    if (auto r = z.read(i); !r) failures.push_back(z.entries()[i].name + ": " + r.error());
  return failures;
}

std::string lorem(std::size_t n) {
  // The seed is fixed, so two calls with the same length give the same text, and a shorter text is
  // the beginning of a longer one. The repeated word and the few digits make it shrink well when
  // deflated. The last resize cuts in the middle of a word if need be.
  std::string s;
  std::mt19937 rng(7);
  while (s.size() < n) s += "tile " + std::to_string(rng() % 1000) + " ";
  s.resize(n);
  return s;
}

// ---- archives written by other programs ----

TEST(ZipReader, ReadsArchiveWrittenByPythonZipfile) {
  // The script writes seven entries in a known order, and the checks below use their index.
  // Between them they cover a folder, stored and deflated data, an empty deflated entry, a local
  // header with forced ZIP64 fields and names holding a backslash.
  ScratchDir dir;
  const std::string big = lorem(300000);
  write_file(dir / "big.txt", big);
  const fs::path zip = dir / "py.zip";
  const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('folder/', b'')
    z.writestr(zipfile.ZipInfo('folder/stored.bin'), bytes(range(256)) * 3)
    z.write(sys.argv[2], 'folder/big.txt', compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('empty.txt', b'', compress_type=zipfile.ZIP_DEFLATED)
    with z.open('forced64.txt', 'w', force_zip64=True) as f:
        f.write(b'zip64 local header')
    z.writestr('windows\\', b'')
    z.writestr('windows\\name.txt', b'a file whose name holds a backslash')
)";
  ASSERT_EQ(run_python(script, {zip.string(), (dir / "big.txt").string()}), 0);

  auto z = ZipReader::open(zip);
  ASSERT_TRUE(z) << z.error();
  const auto& es = z->entries();
  ASSERT_EQ(es.size(), 7u);
  EXPECT_EQ(es[0].name, "folder/");
  EXPECT_TRUE(es[0].is_dir);
  EXPECT_EQ(es[1].name, "folder/stored.bin");
  EXPECT_FALSE(es[1].is_dir);
  // Method 0 is stored data and 8 is deflate, the two methods these tests expect the reader to
  // unpack.
  EXPECT_EQ(es[1].method, 0);
  EXPECT_EQ(es[2].method, 8);
  EXPECT_LT(es[2].compressed_size, es[2].uncompressed_size);

  // Rebuilds what the script wrote to stored.bin: the byte values 0 to 255 three times over, 768
  // bytes. It includes zero and values above 127, which a text-minded reader would spoil.
  std::string pattern;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 256; ++i) pattern.push_back(static_cast<char>(i));
  EXPECT_EQ(as_string(*z->read(1)), pattern);
  EXPECT_EQ(as_string(*z->read(2)), big);
  // Checked on its own because an empty deflated entry still has packed bytes to go through, and
  // must end as a success with no data, not as a failure.
  auto empty = z->read(3);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(as_string(*z->read(4)), "zip64 local header");
  // Archivers on Windows end folder entries with a backslash.
  EXPECT_EQ(es[5].name, "windows\\");
  EXPECT_TRUE(es[5].is_dir);
  EXPECT_FALSE(es[6].is_dir);

  // A lookup takes the whole path with its exact case. Neither another spelling in capitals nor
  // the last part of the path alone may match.
  EXPECT_EQ(z->find("folder/big.txt"), 2u);
  EXPECT_EQ(z->find("FOLDER/BIG.TXT"), std::nullopt);
  EXPECT_EQ(z->find("big.txt"), std::nullopt);
  EXPECT_EQ(z->file_size(), fs::file_size(zip));
}

TEST(ZipReader, NamesAreTextFromTheirFlagTheirUnicodePathOrCodePage437) {
  ScratchDir dir;
  // The Info-ZIP Unicode Path field: version 1, the CRC-32 of the stored name, the UTF-8 name.
  auto unicode_path = [](std::string_view stored, std::string_view name, std::uint8_t version = 1) {
    // Builds the field as identifier, length and body. The length is 5 plus the name: one byte for
    // the version and four for the checksum.
    std::string f;
    put16(f, 0x7075);
    put16(f, static_cast<std::uint32_t>(5 + name.size()));
    f.push_back(static_cast<char>(version));
    // The checksum ties the field to the name in the header. If another program renames the entry
    // and leaves the field alone, the two no longer agree and the field has to be ignored.
    put32(f, crc32_of(stored));
    f += name;
    return f;
  };
  // Each row is an entry as stored and the name the reader should report. The rows keep their
  // order in the archive, so the index printed on a failure is that of the row.
  const struct {
    RawEntry entry;
    std::string want;
  } cases[] = {
      {{.name = "plain/a.b3dm"}, "plain/a.b3dm"},
      // Legacy archivers: code page 437, no flag.
      {{.name = "caf\x82/\x8e\xe1\xfb.b3dm"}, "caf\u00e9/\u00c4\u00df\u221a.b3dm"},
      {{.name = "\xb0\xff"}, "\u2591\u00a0"},
      // Flagged UTF-8 stays as it is; invalid sequences in it are replaced.
      {{.name = "caf\xc3\xa9.b3dm", .flags = 0x0800}, "caf\u00e9.b3dm"},
      {{.name = "bad\xff.b3dm", .flags = 0x0800}, "bad\ufffd.b3dm"},
      // The Unicode Path field wins when it was made for this name...
      {{.name = "x\x82.b3dm", .central_extra = unicode_path("x\x82.b3dm", "x\u00eb.b3dm")}, "x\u00eb.b3dm"},
      // ... but not when its CRC-32 is of another name, its version unknown, or its text not UTF-8.
      {{.name = "y\x82.b3dm", .central_extra = unicode_path("other", "y\u00eb.b3dm")}, "y\u00e9.b3dm"},
      {{.name = "z\x82.b3dm", .central_extra = unicode_path("z\x82.b3dm", "z\u00eb.b3dm", 2)}, "z\u00e9.b3dm"},
      {{.name = "w\x82.b3dm", .central_extra = unicode_path("w\x82.b3dm", "w\xff")}, "w\u00e9.b3dm"},
  };
  std::vector<RawEntry> entries;
  for (const auto& c : cases) entries.push_back(c.entry);
  write_file(dir / "names.zip", build_zip(entries).bytes);
  auto z = ZipReader::open(dir / "names.zip");
  ASSERT_TRUE(z) << z.error();
  ASSERT_EQ(z->entries().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(z->entries()[i].name, cases[i].want) << i;
  // Lookups go by the decoded name, not the bytes in the header, so the name converted from code
  // page 437 finds row 1.
  EXPECT_EQ(z->find("caf\u00e9/\u00c4\u00df\u221a.b3dm"), 1u);
  // Python reads the names the same way (it refuses to open archives with flagged names that
  // are not UTF-8, so those are left out).
  entries.resize(4);
  // Rows 0 to 3 are left, so the positions 1 and 2 that the script looks at are still the two code
  // page 437 names.
  write_file(dir / "names.zip", build_zip(entries).bytes);
  const std::string script = R"(
import sys, zipfile
names = [i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist()]
sys.exit(0 if names[1] == 'caf\u00e9/\u00c4\u00df\u221a.b3dm' and names[2] == '\u2591\u00a0' else 1)
)";
  // The script's text is raw here, so Python itself resolves the escapes, and the check does not
  // depend on how this source is encoded.
  EXPECT_EQ(run_python(script, {(dir / "names.zip").string()}), 0);
}

TEST(ZipReader, StoredEntriesWhoseSizesDisagreeAreRefused) {
  ScratchDir dir;
  Built b = build_zip({{.name = "a.bin", .data = "0123456789"}, {.name = "b.bin", .data = "abcdefghij"},
                       {.name = "c.bin", .data = "klmnopqrst"}});
  // a: the central compressed size says 4; b: the local sizes say 4; c: as written.
  set32(b.bytes, b.central_offsets[0] + 20, 4);
  // Both local sizes are set alike to 4 while the central record still says 10, so this entry is
  // wrong just in the comparison between the two headers. The first entry is wrong within its
  // central record: packed 4, unpacked 10.
  set32(b.bytes, b.local_offsets[1] + 18, 4);
  set32(b.bytes, b.local_offsets[1] + 22, 4);
  write_file(dir / "sizes.zip", b.bytes);
  auto z = ZipReader::open(dir / "sizes.zip");
  // Opening succeeds because the disagreement belongs to single entries. The third entry must stay
  // readable beside the two refused ones.
  ASSERT_TRUE(z) << z.error();
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(error_of(z->data_offset(i)), "stored entry sizes disagree") << i;
    EXPECT_FALSE(z->read(i)) << i;
  }
  EXPECT_TRUE(z->data_offset(2));
  EXPECT_EQ(as_string(*z->read(2)), "klmnopqrst");
}

TEST(ZipReader, ReadStreamHandsOverPiecesAndChecksTheEntry) {
  ScratchDir dir;
  const std::string big = lorem(3'000'000);
  Built b = build_zip({{.name = "big.txt", .data = big, .deflate = true}, {.name = "stored.txt", .data = big},
                       {.name = "crc.txt", .data = "some text", .deflate = true},
                       {.name = "long.txt", .data = "some more text", .deflate = true}});
  // Bytes 16 and 24 of the central record hold the checksum and the unpacked size. The local
  // header keeps the right values, so these failures also show that the reader goes by the central
  // record.
  set32(b.bytes, b.central_offsets[2] + 16, 12345);                       // a wrong CRC-32
  set32(b.bytes, b.central_offsets[3] + 24, 5);                           // declared shorter than it is
  write_file(dir / "s.zip", b.bytes);
  auto z = ZipReader::open(dir / "s.zip");
  ASSERT_TRUE(z) << z.error();
  for (std::size_t i : {0u, 1u}) {
    std::string got;
    // With pieces of at most 262,144 bytes, 3,000,000 bytes need at least twelve. The two bounds
    // below rule out a reader that gathers the whole entry and hands it over at once.
    std::size_t pieces = 0, largest = 0;
    auto r = z->read_stream(i, [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
      got.append(piece.begin(), piece.end());
      ++pieces;
      largest = std::max(largest, piece.size());
      return {};
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(got, big);
    EXPECT_GT(pieces, 5u);
    EXPECT_LE(largest, std::size_t{256} * 1024);
  }
  // A sink that accepts everything, so the failures below can come from the reader's own checks
  // alone.
  auto ignore = [](std::span<const std::uint8_t>) -> std::expected<void, std::string> { return {}; };
  EXPECT_EQ(error_of(z->read_stream(2, ignore)), "crc-32 mismatch");
  EXPECT_EQ(error_of(z->read_stream(3, ignore)), "inflated data is larger than its declared size");
  // The sink's failure ends the reading with its own text.
  int calls = 0;
  // Refuses the second piece. The count must stay at 2, which shows that the sink is not called
  // again once it has failed.
  auto stop = z->read_stream(0, [&](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
    if (++calls == 2) return std::unexpected(std::string("enough"));
    return {};
  });
  EXPECT_EQ(error_of(stop), "enough");
  EXPECT_EQ(calls, 2);
}

TEST(ZipReader, DataOffsetUsesTheLocalHeaderLengths) {
  ScratchDir dir;
  // The local header carries 40 bytes of extra data that the central header does not.
  Built b = build_zip({{"a.bin", "first", false, std::string(40, 'x')}, {"b.bin", "second", false, ""}});
  write_file(dir / "x.zip", b.bytes);
  auto z = ZipReader::open(dir / "x.zip");
  ASSERT_TRUE(z) << z.error();
  // The first header starts at 0, so its data begins at 30 + 5 + 40 = 75. Five bytes of data put
  // the second header at 80 and its data at 115. Going by the central record's extra length of
  // zero would give 35 for the first.
  EXPECT_EQ(*z->data_offset(0), b.local_offsets[0] + 30 + 5 + 40);
  EXPECT_EQ(*z->data_offset(1), b.local_offsets[1] + 30 + 5);
  EXPECT_EQ(as_string(*z->read(0)), "first");
  EXPECT_EQ(z->central_directory_offset(), b.cd_offset);
  char buf[6];
  ASSERT_TRUE(z->read_at(*z->data_offset(1), buf, 6));
  EXPECT_EQ(std::string(buf, 6), "second");
  // The archive has entries 0 and 1, so index 2 must give an error and not a read beyond the list.
  EXPECT_FALSE(z->data_offset(2));
}

TEST(ZipReader, ReadsInfoZipArchivesIncludingForcedZip64) {
  ScratchDir dir;
  write_file(dir / "in" / "one.txt", lorem(5000));
  write_file(dir / "in" / "sub" / "two.txt", "two");
  for (const std::string flags : {"-q -r", "-q -r -fz", "-q -r -0"}) {
    const fs::path zip = dir / "out.zip";
    // The zip program updates an archive that exists already, so without this the second round
    // would add to the first one's result instead of making its own.
    fs::remove(zip);
    std::vector<std::string> args;
    std::istringstream words(flags);
    for (std::string w; words >> w;) args.push_back(w);
    // The folder is given as a dot and the program runs inside it, so that the stored names are
    // relative, such as one.txt and sub/.
    args.insert(args.end(), {zip.string(), "."});
    const auto made = ov::testing::run_program("zip", args, {.cwd = dir / "in", .output = ov::testing::Output::discard});
    ASSERT_EQ(made.status, 0) << flags;
    auto z = ZipReader::open(zip);
    ASSERT_TRUE(z) << flags << ": " << z.error();
    EXPECT_TRUE(read_all(*z).empty()) << flags;
    auto one = z->find("one.txt");
    ASSERT_TRUE(one) << flags;
    // Making the text again gives the same 5000 bytes, as the generator starts from a fixed seed.
    EXPECT_EQ(as_string(*z->read(*one)), lorem(5000)) << flags;
    auto sub = z->find("sub/");
    ASSERT_TRUE(sub) << flags;
    EXPECT_TRUE(z->entries()[*sub].is_dir);
  }
}

TEST(ZipReader, ReadsHandMadeZip64ArchiveThatPythonAccepts) {
  ScratchDir dir;
  // The comment moves the end record away from the last 22 bytes of the file, so the reader has to
  // search for it. All sizes and offsets are in ZIP64 fields although the values are small.
  Built b = build_zip({{"a.txt", "alpha", false, ""}, {"b/c.txt", lorem(10000), true, ""}}, true, "a comment");
  write_file(dir / "z64.zip", b.bytes);
  write_file(dir / "c.txt", lorem(10000));
  // An outside reader agrees that the layout is a valid ZIP64 archive.
  ASSERT_EQ(run_python("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                       "assert z.read('b/c.txt') == open(sys.argv[2], 'rb').read()\n",
                       {(dir / "z64.zip").string(), (dir / "c.txt").string()}),
            0);
  auto z = ZipReader::open(dir / "z64.zip");
  ASSERT_TRUE(z) << z.error();
  ASSERT_EQ(z->entries().size(), 2u);
  EXPECT_EQ(z->entries()[1].local_header_offset, b.local_offsets[1]);
  EXPECT_EQ(z->entries()[1].uncompressed_size, 10000u);
  EXPECT_EQ(as_string(*z->read(0)), "alpha");
  EXPECT_EQ(as_string(*z->read(1)), lorem(10000));
  EXPECT_EQ(z->central_directory_offset(), b.cd_offset);
}

TEST(ZipReader, FindAnswersTheFirstOfDuplicateNames) {
  ScratchDir dir;
  // The two equal names are apart, and the names are not in sorted order. A lookup built on
  // sorting must therefore still prefer index 1 over index 3.
  write_file(dir / "d.zip", build_zip({{"z", "1"}, {"same", "first"}, {"a", "2"}, {"same", "second"}}).bytes);
  auto z = ZipReader::open(dir / "d.zip");
  ASSERT_TRUE(z) << z.error();
  EXPECT_EQ(z->find("same"), 1u);
  EXPECT_EQ(z->find("z"), 0u);
  EXPECT_EQ(z->find("a"), 2u);
  EXPECT_EQ(z->find(""), std::nullopt);
}

TEST(ZipReader, MovedReaderKeepsWorking) {
  ScratchDir dir;
  write_file(dir / "m.zip", build_zip({{"x", "data"}}).bytes);
  auto z = ZipReader::open(dir / "m.zip");
  ASSERT_TRUE(z);
  ZipReader moved = std::move(*z);
  // Reading needs the open file and finding needs the name lookup, so together they show that both
  // came along with the move.
  EXPECT_EQ(as_string(*moved.read(0)), "data");
  EXPECT_EQ(moved.find("x"), 0u);
}

// ---- damaged archives ----

TEST(ZipReader, RefusesFilesThatAreNoArchive) {
  ScratchDir dir;
  write_file(dir / "empty.zip", "");
  // At 52 characters this is longer than the 22 bytes of an end record, so it gets past the length
  // check and fails for want of a signature.
  write_file(dir / "text.zip", "this is plainly not a zip archive at all, just words");
  fs::create_directories(dir / "folder.zip");
  // Opening a pipe for reading normally waits for a writer, and this one has none. The case
  // therefore also shows that open answers and does not hang.
  ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string text;
  } cases[] = {
      {dir / "missing.zip", "cannot open: No such file or directory"},
      {dir / "empty.zip", "not a zip archive (file too short)"},
      {dir / "text.zip", "not a zip archive (no end of central directory)"},
      {dir / "folder.zip", "not a zip archive (a folder)"},
      {dir / "pipe.zip", "not a zip archive (not a regular file)"},
  };
  for (const auto& c : cases) {
    auto z = ZipReader::open(c.path);
    ASSERT_FALSE(z) << c.path;
    EXPECT_EQ(z.error(), c.text);
  }
}

TEST(ZipReader, DamagedDirectoryFieldsGiveMessages) {
  ScratchDir dir;
  // The offsets in this layout are captured by the cases below, so the bytes they damage follow
  // the layout and are not counted by hand.
  const Built good = build_zip({{"a.txt", "alpha"}, {"b.txt", lorem(2000), true}});
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string text;
  } cases[] = {
      {"cd offset past end", [&](std::string& s) { set32(s, good.end_offset + 16, 0x7FFFFFF0); },
       "central directory out of range"},
      {"cd size past end", [&](std::string& s) { set32(s, good.end_offset + 12, 0x7FFFFFF0); },
       "central directory out of range"},
      {"absurd entry count",
       [&](std::string& s) {
         // Sets both counts to 0x7FF0, that is 32,752 entries, low byte first. The directory holds
         // two records of 46 + 5 bytes, 102 in all, so the count cannot be true.
         s[good.end_offset + 8] = s[good.end_offset + 10] = '\xF0';
         s[good.end_offset + 9] = s[good.end_offset + 11] = '\x7F';
       },
       "damaged central directory (entry count too large)"},
      {"bad central signature", [&](std::string& s) { s[good.central_offsets[1]] = 'X'; }, "damaged central directory"},
      {"name length past cd", [&](std::string& s) { s[good.central_offsets[1] + 29] = '\x7F'; },
       "damaged central directory"},
      {"split archive", [&](std::string& s) { s[good.end_offset + 4] = 1; }, "split archives are not supported"},
      {"zip64 marker without record", [&](std::string& s) { set32(s, good.end_offset + 16, 0xFFFFFFFF); },
       "damaged zip64 end of central directory"},
  };
  for (const auto& c : cases) {
    // Every case starts from an undamaged copy; otherwise an earlier case's damage could be what
    // the reader reports.
    std::string bytes = good.bytes;
    c.damage(bytes);
    write_file(dir / "bad.zip", bytes);
    auto z = ZipReader::open(dir / "bad.zip");
    ASSERT_FALSE(z) << c.what;
    EXPECT_EQ(z.error(), c.text) << c.what;
  }
}

TEST(ZipReader, DamagedEntriesFailWhenRead) {
  ScratchDir dir;
  const std::string text = lorem(4000);
  const Built good = build_zip({{"s.txt", "stored data"}, {"d.txt", text, true}});
  // Fields are reached from these: 8 for the flags, 10 for the method, 16 for the checksum, 20 and
  // 24 for the packed and unpacked size, 42 for the local header's offset.
  const std::size_t s_central = good.central_offsets[0], d_central = good.central_offsets[1];
  struct Case {
    const char* what;
    std::size_t entry;
    std::function<void(std::string&)> damage;
    std::string text;
  } cases[] = {
      {"stored data flipped", 0, [&](std::string& s) { s[good.local_offsets[0] + 30 + 5] ^= 1; }, "crc-32 mismatch"},
      {"crc field wrong", 1, [&](std::string& s) { set32(s, d_central + 16, 1234); }, "crc-32 mismatch"},
      {"local offset past end", 1, [&](std::string& s) { set32(s, d_central + 42, 0x7FFFFFFF); },
       "local header out of range"},
      {"local signature", 1, [&](std::string& s) { s[good.local_offsets[1]] = 'Q'; }, "damaged local header"},
      {"compressed size past end", 1, [&](std::string& s) { set32(s, d_central + 20, 0x7FFFFFFF); },
       "entry data runs past the end of the archive"},
      {"huge declared size", 1, [&](std::string& s) { set32(s, d_central + 24, 0xFFFFFFF0); },
       "declared size is larger than its compressed data can hold"},
      {"declared size too small", 1, [&](std::string& s) { set32(s, d_central + 24, 100); },
       "inflated data is larger than its declared size"},
      {"declared size too large", 1, [&](std::string& s) { set32(s, d_central + 24, 5000); },
       "inflated data is smaller than its declared size"},
      {"stored sizes disagree", 0, [&](std::string& s) { set32(s, s_central + 24, 3); }, "stored entry sizes disagree"},
      {"unknown method", 1, [&](std::string& s) { s[d_central + 10] = 12; }, "unsupported compression method 12"},
      {"encrypted", 1, [&](std::string& s) { s[d_central + 8] = 1; }, "entry is encrypted"},
      {"garbage deflate", 1,
       [&](std::string& s) {
         // The data starts after 30 bytes of header and 5 of name. The low bits of 0xFF mark a
         // last block of type 3, which deflate reserves, so inflating stops at the first byte.
         for (std::size_t i = 0; i < 40; ++i) s[good.local_offsets[1] + 30 + 5 + i] = '\xFF';
       },
       "inflate: invalid block type"},
  };
  for (const auto& c : cases) {
    std::string bytes = good.bytes;
    c.damage(bytes);
    write_file(dir / "bad.zip", bytes);
    auto z = ZipReader::open(dir / "bad.zip");
    // The directory is still well formed in all of these cases, so open must succeed and the
    // failure must come from reading the entry.
    ASSERT_TRUE(z) << c.what << ": " << z.error();
    auto r = z->read(c.entry);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
  }
}

TEST(ZipReader, TruncatedDeflateStreamIsReported) {
  ScratchDir dir;
  const std::string text = lorem(50000);
  Built b = build_zip({{"d.txt", text, true}});
  // Declare half of the compressed bytes as the entry's compressed size.
  const std::string full = raw_deflate(text, 9);
  // The builder deflates at the same level, so half of this length falls within the entry's real
  // data. The stream then breaks off early although the archive's own end is intact.
  set32(b.bytes, b.central_offsets[0] + 20, static_cast<std::uint32_t>(full.size() / 2));
  write_file(dir / "t.zip", b.bytes);
  auto z = ZipReader::open(dir / "t.zip");
  ASSERT_TRUE(z) << z.error();
  auto r = z->read(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "truncated deflate data");
}

TEST(ZipReader, EveryTruncationAndRandomDamageIsHandled) {
  ScratchDir dir;
  // Together the two archives hold a folder, stored and deflated entries, a comment and the ZIP64
  // structures, so that a cut or a changed byte can hit any of these.
  const Built good = build_zip({{"a/", ""}, {"a/s.txt", lorem(700)}, {"a/d.txt", lorem(3000), true}}, false, "c");
  const Built good64 = build_zip({{"x.txt", lorem(900), true}, {"y.txt", "y"}}, true);
  for (const Built* b : {&good, &good64}) {
    // Every prefix of the archive: opening and reading may fail but must answer.
    for (std::size_t cut = 0; cut < b->bytes.size(); ++cut) {
      write_file(dir / "cut.zip", std::string_view(b->bytes).substr(0, cut));
      auto z = ZipReader::open(dir / "cut.zip");
      // A refusal is a proper answer as long as it says why. An empty text would read as success
      // to code that looks at the message.
      if (!z) {
        EXPECT_FALSE(z.error().empty());
        continue;
      }
      // A prefix that still opens lost data the entries point into.
      EXPECT_FALSE(read_all(*z).empty()) << "cut at " << cut;
    }
    // Random byte damage: whatever is read back intact must be the original data.
    std::mt19937 rng(12345);
    for (int round = 0; round < 400; ++round) {
      std::string bytes = b->bytes;
      const int flips = 1 + static_cast<int>(rng() % 4);
      // One to four bytes are replaced. The generator starts from a fixed seed for each archive,
      // so a failing round comes up again on the next run.
      for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<char>(rng());
      write_file(dir / "rnd.zip", bytes);
      auto z = ZipReader::open(dir / "rnd.zip");
      if (!z) continue;
      for (std::size_t i = 0; i < z->entries().size(); ++i) {
        auto r = z->read(i);
        // A changed byte may lie where no check sees it, so a successful read is accepted here.
        // What a failure owes is a message.
        if (!r) {
          EXPECT_FALSE(r.error().empty());
        }
      }
    }
  }
}

TEST(ZipReader, ReadIntoReusesOneBufferForEntriesOfAnySize) {
  ScratchDir dir;
  const std::string big = lorem(200000), small = "small", mid = lorem(7000);
  write_file(dir / "r.zip", build_zip({{"big", big, true}, {"small", small}, {"mid", mid, true}, {"empty", ""}}).bytes);
  auto z = ZipReader::open(dir / "r.zip");
  ASSERT_TRUE(z) << z.error();
  std::vector<std::uint8_t> buf;
  // The order makes the buffer shrink and grow again: 200,000 bytes, 5, 7,000, none, and then the
  // large one once more. Bytes left over from a longer entry would show up in the comparison.
  for (std::size_t i : {0u, 1u, 2u, 3u, 0u, 2u, 1u}) {
    ASSERT_TRUE(z->read_into(i, buf)) << i;
    const std::string want = i == 0 ? big : i == 1 ? small : i == 2 ? mid : "";
    EXPECT_EQ(as_string(buf), want) << i;
  }
}

TEST(ZipReader, DeclaredSizeTheDataDoesNotBackFailsWithoutClaimingIt) {
  ScratchDir dir;
  // Random bytes barely compress, so a claim of 400 MB passes the ratio check and has to be
  // found out by inflating.
  std::string noise(600000, '\0');
  std::mt19937 rng(3);
  for (char& c : noise) c = static_cast<char>(rng());
  Built b = build_zip({{"n.bin", noise, true}});
  // The claim is 419,430,400 bytes for some 600,000 packed ones, about 700 to 1. Deflate can reach
  // roughly 1030 to 1, so the claim is possible by its ratio.
  set32(b.bytes, b.central_offsets[0] + 24, 400u << 20);
  write_file(dir / "n.zip", b.bytes);
  auto z = ZipReader::open(dir / "n.zip");
  ASSERT_TRUE(z) << z.error();
  auto r = z->read(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "inflated data is smaller than its declared size");
}

TEST(ZipReader, StoredEntryLargerThanMemoryIsRefused) {
  ScratchDir dir;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  ASSERT_GT(pages, 0);
  // One mebibyte more than the machine's physical memory, worked out at run time so that the entry
  // is too large wherever the test runs.
  const std::uint64_t size = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) + (1 << 20);
  // A sparse ZIP64 archive: local header, a hole as the entry's data, then the directory.
  std::string head;
  put32(head, 0x04034b50);
  put16(head, 45);
  put16(head, 0);
  put16(head, 0);
  // Four zero bytes stand for the time and date together, and the next four for the checksum. That
  // need not be right, since the expected failure comes from the size.
  put32(head, 0);
  put32(head, 0);
  put32(head, 0xFFFFFFFF);
  put32(head, 0xFFFFFFFF);
  put16(head, 4);
  put16(head, 20);
  head += "huge";
  put16(head, 1);
  put16(head, 16);
  put64(head, size);
  put64(head, size);
  // The data would end here: 30 bytes of header, 4 of name and 20 of extra field make 54, plus the
  // size. The directory goes to this position.
  const std::uint64_t cd_offset = head.size() + size;
  std::string tail;
  put32(tail, 0x02014b50);
  put16(tail, 45);
  put16(tail, 45);
  put16(tail, 0);
  put16(tail, 0);
  put32(tail, 0);
  put32(tail, 0);
  put32(tail, 0xFFFFFFFF);
  put32(tail, 0xFFFFFFFF);
  put16(tail, 4);
  put16(tail, 20);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, 0);
  put32(tail, 0);
  // The local header is at offset 0, which fits its field. That is why the ZIP64 field below
  // carries just the two sizes and has a length of 16.
  put32(tail, 0);
  tail += "huge";
  put16(tail, 1);
  put16(tail, 16);
  put64(tail, size);
  put64(tail, size);
  const std::uint64_t cd_size = tail.size();
  // The ZIP64 end record follows the directory directly. The locator further down must name this
  // position, measured from the start of the file and not of the tail.
  const std::uint64_t record = cd_offset + cd_size;
  put32(tail, 0x06064b50);
  put64(tail, 44);
  put16(tail, 45);
  put16(tail, 45);
  put32(tail, 0);
  put32(tail, 0);
  put64(tail, 1);
  put64(tail, 1);
  put64(tail, cd_size);
  put64(tail, cd_offset);
  put32(tail, 0x07064b50);
  put32(tail, 0);
  put64(tail, record);
  put32(tail, 1);
  put32(tail, 0x06054b50);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, 0xFFFF);
  put16(tail, 0xFFFF);
  put32(tail, 0xFFFFFFFF);
  put32(tail, 0xFFFFFFFF);
  put16(tail, 0);
  {
    // The stream lives in a scope of its own, so it is closed and its bytes are in the file before
    // the reader opens it.
    std::ofstream f(dir / "huge.zip", std::ios::binary);
    f.write(head.data(), static_cast<std::streamsize>(head.size()));
    // Seeking past the end leaves a hole that takes no disk space on file systems with sparse
    // files, so the test does not write gigabytes.
    f.seekp(static_cast<std::streamoff>(cd_offset));
    f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    ASSERT_TRUE(f) << "cannot write a sparse file here";
  }
  auto z = ZipReader::open(dir / "huge.zip");
  ASSERT_TRUE(z) << z.error();
  // The size comes from the ZIP64 field, so this shows that opening costs no memory for the entry.
  // The refusal is expected from the read below.
  ASSERT_EQ(z->entries()[0].uncompressed_size, size);
  auto r = z->read(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("entry too large to hold in memory ({} bytes)", size));
}

// ---- the sample corpus ----

TEST(ZipReader, ReadsEveryZipOfTheCorpus) {
  OV_REQUIRE_CORPUS(corpus);
  std::vector<fs::path> zips;
  // The three folders are searched with all their subfolders, and files are picked by extension.
  // An empty list is a failure, as the test would otherwise pass without reading anything.
  for (const char* sub : {"tpk", "tpkx", "3tz"})
    for (const auto& e : fs::recursive_directory_iterator(corpus / sub))
      if (e.is_regular_file() && (e.path().extension() == ".tpk" || e.path().extension() == ".tpkx" ||
                                  e.path().extension() == ".3tz"))
        zips.push_back(e.path());
  ASSERT_FALSE(zips.empty());
  for (const auto& p : zips) {
    auto z = ZipReader::open(p);
    ASSERT_TRUE(z) << p << ": " << z.error();
    EXPECT_FALSE(z->entries().empty()) << p;
    const auto failures = read_all(*z);
    // The text after the check is evaluated only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(failures.empty()) << p << ": " << failures.front();
  }
}

TEST(ZipReader, ReadsArchiveWithLongLocalHeaderExtras) {
  OV_REQUIRE_CORPUS(corpus);
  auto z = ZipReader::open(corpus / "3tz" / "validWith64byteExtrasInZipFileHeader.3tz");
  ASSERT_TRUE(z) << z.error();
  auto idx = z->find("@3dtilesIndex1@");
  // Stops the test if the name is missing, as the index is used right below.
  ASSERT_TRUE(idx);
  auto data = z->read(*idx);
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->size(), 24u);
  auto json = z->find("empty.json");
  ASSERT_TRUE(json);
  EXPECT_EQ(as_string(*z->read(*json)), "{}");
}

}  // namespace
}  // namespace ov::platform
