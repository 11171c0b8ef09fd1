/*
 * Writes archives into scratch directories and checks them from several sides: raw header bytes at
 * fixed offsets, ZipReader, and outside tools (Python's zipfile, unzip) that share no code with
 * the writer. Where two ways of writing must agree, as with streamed and prepared entries or
 * single and bulk raw copies, the finished files are compared byte for byte. The central directory
 * is written by finish(), so archives are read back after that call.
 */
#include "platform/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zip_reader.h"
#include "support/deflate.h"
#include "support/run_program.h"
#include "support/support.h"
#include "tz3_check/tz3_check.h"

namespace ov::platform {
namespace {

namespace fs = std::filesystem;
using ov::testing::Output;
using ov::testing::run_program;
using ov::testing::ScratchDir;

// The truncation lets a test reuse one path for several archives, as the loop over part.zip does.
// The descriptor belongs to the writer from here on, so callers don't close it. EXPECT is used
// because ASSERT can't return from a function with a result.
ZipWriter create(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  EXPECT_GE(fd, 0);
  return ZipWriter::over(fd);
}

std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Reads a little-endian field whatever the host's byte order; `at + 1` must lie inside `b`. The
// casts to unsigned char keep a byte of 0x80 or more from being sign-extended over the other half.
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
// Low half first: the bytes 50 4b 03 04 give 0x4b50 and 0x0403, so 0x04034b50. The upper half is
// widened before the shift so that it isn't shifted as a signed int.
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | (std::uint32_t{u16(b, at + 2)} << 16); }

// Text that deflates well, and bytes that do not.
std::string compressible(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "tile content repeats itself; ";
  // The loop adds whole 29-byte phrases and may overshoot, so the text is cut to exactly `n`.
  s.resize(n);
  return s;
}
std::string noise(std::size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated; different seeds
  // give different data.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

/// Python's zipfile over the archive: every CRC, then the names, methods, dates and modes.
std::string python_listing(const fs::path& p) {
  const std::string script =
      "import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, i.compress_type, i.date_time, oct(i.external_attr>>16), "
      "i.file_size, len(z.read(i)))\n";
  // A bad CRC trips the assert and shows up as a nonzero status, so callers that ignore the
  // returned text still get the integrity check. Merged output puts Python's traceback into the
  // failure message.
  auto r = run_program("/usr/bin/python3", {"-c", script, p.string()}, {.output = Output::merge});
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST(ZipWriter, StreamedEntriesHaveFinalValuesInTheirLocalHeaders) {
  ScratchDir dir;
  const auto path = dir / "a.zip";
  const std::string big = compressible(3 << 20);  // spans the 1 MiB buffer several times
  const std::string raw = noise(200000, 1);
  {
    ZipWriter w = create(path);
    ASSERT_TRUE(w.start_entry({.name = "tileset.json", .method = 8}));
    ASSERT_TRUE(w.write(big.data(), 1000));
    ASSERT_TRUE(w.write(big.data() + 1000, big.size() - 1000));
    ASSERT_TRUE(w.finish_entry());
    ASSERT_TRUE(w.start_entry({.name = "img/t.png", .method = 0}));
    ASSERT_TRUE(w.write(raw.data(), raw.size()));
    ASSERT_TRUE(w.finish_entry());
    // Started but given no data: a deflated entry of zero bytes must still be readable.
    ASSERT_TRUE(w.start_entry({.name = "empty.b3dm", .method = 8}));
    ASSERT_TRUE(w.finish());  // finishes the open entry too
  }
  const std::string bytes = ov::testing::read_file(path);
  // Local header of the first entry: no data-descriptor flag, deflate, fixed date, final CRC and sizes.
  ASSERT_EQ(u32(bytes, 0), 0x04034b50u);
  // Offsets in the local header: 6 flags, 8 method, 10 time, 12 date, 14 CRC-32, 18 compressed
  // size, 22 uncompressed size. The header goes out before the data, so right values here mean
  // they were put back afterwards.
  EXPECT_EQ(u16(bytes, 6) & 0x0008, 0);
  EXPECT_EQ(u16(bytes, 8), 8);
  EXPECT_EQ(u16(bytes, 10), 0);
  EXPECT_EQ(u16(bytes, 12), 0x0021);
  EXPECT_EQ(u32(bytes, 14), ov::testing::crc32_of(big));
  EXPECT_EQ(u32(bytes, 22), big.size());
  // Under a tenth of the input, which shows that the data was really deflated and rules out a size
  // left at 0xFFFFFFFF.
  EXPECT_LT(u32(bytes, 18), big.size() / 10);

  auto r = ZipReader::open(path);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->entries().size(), 3u);
  EXPECT_EQ(text_of(*r->read(0)), big);
  EXPECT_EQ(text_of(*r->read(1)), raw);
  EXPECT_EQ(r->entries()[1].method, 0);
  EXPECT_EQ(r->entries()[2].uncompressed_size, 0u);
  EXPECT_EQ(python_listing(path),
            "tileset.json 8 (1980, 1, 1, 0, 0, 0) 0o100644 3145728 3145728\n"
            "img/t.png 0 (1980, 1, 1, 0, 0, 0) 0o100644 200000 200000\n"
            "empty.b3dm 8 (1980, 1, 1, 0, 0, 0) 0o100644 0 0\n");
  auto t = run_program("unzip", {"-t", "-qq", path.string()}, {.output = Output::merge});
  EXPECT_EQ(t.status, 0) << t.out;
}

TEST(ZipWriter, PreparedEntriesEqualStreamedOnes) {
  ScratchDir dir;
  const std::string text = compressible(5 << 20);
  const std::string raw = noise(70000, 2);
  {
    ZipWriter w = create(dir / "streamed.zip");
    ASSERT_TRUE(w.start_entry({.name = "a.b3dm"}));
    // 5 MiB in pieces of 777 bytes makes 6748 writes, the last of 461 bytes. The comparison at the
    // end therefore also demands that the compressed bytes don't depend on how the input was cut
    // up.
    for (std::size_t i = 0; i < text.size(); i += 777) ASSERT_TRUE(w.write(text.data() + i, std::min<std::size_t>(777, text.size() - i)));
    ASSERT_TRUE(w.finish_entry());
    ASSERT_TRUE(w.start_entry({.name = "b.jpg", .method = 0}));
    ASSERT_TRUE(w.write(raw.data(), raw.size()));
    ASSERT_TRUE(w.finish());
  }
  {
    ZipWriter w = create(dir / "prepared.zip");
    std::uint32_t crc = 0;
    // The level must be the one the streamed entry used by default, as another level may give
    // other compressed bytes and break the comparison.
    auto packed = zip_deflate({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, kZipDefaultLevel, crc);
    ASSERT_TRUE(packed);
    ASSERT_TRUE(w.add_prepared({.name = "a.b3dm"}, crc, text.size(), *packed));
    const auto rcrc = ov::testing::crc32_of(raw);
    // A stored entry passes its data as it is, so both sizes are equal and the caller supplies the
    // CRC-32.
    ASSERT_TRUE(w.add_prepared({.name = "b.jpg", .method = 0}, rcrc, raw.size(),
                               {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()}));
    ASSERT_TRUE(w.finish());
  }
  EXPECT_EQ(ov::testing::read_file(dir / "streamed.zip"), ov::testing::read_file(dir / "prepared.zip"));
}

TEST(ZipWriter, RefusesDuplicateNamesAndMisuse) {
  ScratchDir dir;
  ZipWriter w = create(dir / "d.zip");
  ASSERT_TRUE(w.start_entry({.name = "a"}));
  auto again = w.start_entry({.name = "b"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "an entry is still open");
  ASSERT_TRUE(w.finish_entry());
  auto dup = w.start_entry({.name = "a", .method = 0});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate entry name: a");
  auto bad = w.start_entry({.name = "c", .method = 12});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unsupported compression method 12");
  // The two refused starts opened nothing, so there is no entry for this data to go to.
  EXPECT_FALSE(w.write("x", 1));
  // Refusals leave the writer usable: the archive can still be finished, and only then are new
  // entries turned away.
  ASSERT_TRUE(w.finish());
  EXPECT_FALSE(w.start_entry({.name = "later"}));
}

TEST(ZipWriter, CopyRawKeepsCompressedBytesAndDropsDataDescriptors) {
  ScratchDir dir;
  const auto src = dir / "src.zip";
  // Written to a pipe, Python's zipfile cannot seek back and uses data descriptors.
  const std::string script =
      "import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.stdout.buffer,'w',zipfile.ZIP_DEFLATED)\n"
      "z.writestr('city/a.b3dm', b'abc'*5000)\n"
      "z.writestr(zipfile.ZipInfo('city/s.png'), b'stored bytes')\n"
      "z.close()\n";
  auto made = run_program("/usr/bin/python3", {"-c", script});
  ASSERT_EQ(made.status, 0) << made.err;
  ov::testing::write_file(src, made.out);
  auto in = ZipReader::open(src);
  ASSERT_TRUE(in) << in.error();
  // Guards the test itself: if the source had no descriptor bit, finding it clear in the copy
  // would prove nothing.
  ASSERT_NE(in->entries()[0].flags & 0x0008, 0) << "the source should use data descriptors";

  const auto out = dir / "out.zip";
  {
    ZipWriter w = create(out);
    // The shorter output name makes the new local header shorter, so the data can't be found at
    // the same distance from it as in the source.
    ASSERT_TRUE(w.copy_raw(*in, 0, "a.b3dm"));
    ASSERT_TRUE(w.copy_raw(*in, 1, "s.png"));
    ASSERT_TRUE(w.finish());
  }
  auto copy = ZipReader::open(out);
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_EQ(copy->entries().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const ZipEntry& a = in->entries()[i];
    const ZipEntry& b = copy->entries()[i];
    EXPECT_EQ(b.flags & 0x0008, 0);
    EXPECT_EQ(a.method, b.method);
    EXPECT_EQ(a.crc32, b.crc32);
    EXPECT_EQ(a.compressed_size, b.compressed_size);
    std::string x(a.compressed_size, '\0'), y(b.compressed_size, '\0');
    // Compares the compressed bytes as they lie in each file, each located through its own local
    // header. Equal contents after inflating would not show that recompression was avoided.
    ASSERT_TRUE(in->read_at(*in->data_offset(i), x.data(), x.size()));
    ASSERT_TRUE(copy->read_at(*copy->data_offset(i), y.data(), y.size()));
    EXPECT_EQ(x, y);
  }
  std::string abc;
  for (int i = 0; i < 5000; ++i) abc += "abc";
  EXPECT_EQ(text_of(*copy->read(0)), abc);
  python_listing(out);
}

// Copying many entries at once gives the bytes of copying them one by one, whatever the source
// layout: small entries sharing a read piece, entries large enough to be copied inside the
// system, empty ones, entries left out (gaps) and entries whose data lies out of order.
TEST(ZipWriter, CopyRawAllWritesWhatCopyRawWritesOneByOne) {
  ScratchDir dir;
  const auto src = dir / "src.zip";
  // Entry data in archive order: many small ones, a 3 MiB stored one (copied on its own), an
  // empty one, then noise pieces that together span several read pieces.
  const std::string script =
      "import sys,zipfile,random\n"
      "r=random.Random(7)\n"
      "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
      "for i in range(300): z.writestr('t/%d.b3dm'%i, bytes(r.getrandbits(8) for _ in range(r.randrange(1,3000)))*3)\n"
      "z.writestr(zipfile.ZipInfo('big.bin'), r.randbytes(3<<20))\n"
      "z.writestr('empty', b'')\n"
      "for i in range(12): z.writestr(zipfile.ZipInfo('n/%d.png'%i), r.randbytes(900000))\n"
      "z.close()\n";
  auto made = run_program("/usr/bin/python3", {"-c", script, src.string()}, {.output = Output::merge});
  ASSERT_EQ(made.status, 0) << made.out;
  auto in = ZipReader::open(src);
  ASSERT_TRUE(in) << in.error();
  const std::size_t n = in->entries().size();

  // Every third small entry left out, the rest in order but for two swapped pairs.
  std::vector<ZipRawItem> items;
  // Dropping the indexes with remainder 1 leaves 200 of the 300 small entries, as items 0 to 199.
  // Item 200 is then big.bin, 201 the empty entry and 202 to 213 the noise pieces.
  for (std::size_t i = 0; i < n; ++i)
    if (i >= 300 || i % 3 != 1) items.push_back({i, "out/" + in->entries()[i].name, *in->data_offset(i)});
  // The swaps make the source offsets run backwards twice: once among the small entries (t/15 and
  // t/17) and once among the noise pieces (n/11 and n/7).
  std::swap(items[10], items[11]);
  std::swap(items[items.size() - 1], items[items.size() - 5]);

  const auto one_by_one = dir / "one.zip";
  {
    ZipWriter w = create(one_by_one);
    for (const auto& item : items) ASSERT_TRUE(w.copy_raw(*in, item.index, item.name));
    ASSERT_TRUE(w.finish());
  }
  std::vector<std::size_t> before, after;
  const auto all = dir / "all.zip";
  {
    ZipWriter w = create(all);
    auto r = w.copy_raw_all(
        *in, items,
        [&](std::size_t k) -> std::expected<void, std::string> {
          before.push_back(k);
          return {};
        },
        [&](std::size_t k) { after.push_back(k); });
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(w.finish());
  }
  EXPECT_EQ(ov::testing::read_file(all), ov::testing::read_file(one_by_one));
  std::vector<std::size_t> every(items.size());
  for (std::size_t k = 0; k < every.size(); ++k) every[k] = k;
  // Both callbacks must see each item once and in order, even though the source is read on a
  // second thread.
  EXPECT_EQ(before, every);
  EXPECT_EQ(after, every);
  python_listing(all);

  // A step that fails ends the copy there: the items before it are written and listed, and the
  // archive is whole once finished.
  for (const std::size_t stop : {std::size_t{0}, std::size_t{5}, std::size_t{200}, std::size_t{201}, items.size() - 1}) {
    // The stops cover nothing copied, a stop among small entries, one right before and one right
    // after the entry copied inside the system, and one before the last item.
    const auto part = dir / "part.zip";
    ZipWriter w = create(part);
    // The empty `after` shows that this callback may be left out; the duplicate check below leaves
    // out both.
    auto r = w.copy_raw_all(
        *in, items,
        [&](std::size_t k) -> std::expected<void, std::string> {
          if (k == stop) return std::unexpected("cancelled");
          return {};
        },
        {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    // Item `stop` fails before it is copied, so the items 0 to stop - 1 are counted and nothing
    // else.
    EXPECT_EQ(w.entry_count(), stop);
    ASSERT_TRUE(w.finish());
    auto back = ZipReader::open(part);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->entries().size(), stop);
    for (std::size_t k = 0; k < stop; ++k) {
      EXPECT_EQ(back->entries()[k].name, items[k].name);
      EXPECT_TRUE(back->read(k)) << items[k].name;
    }
  }

  // A duplicate output name is refused at that item, with the writer's text.
  std::vector<ZipRawItem> twice{items[0], items[1]};
  twice[1].name = twice[0].name;
  ZipWriter w = create(dir / "dup.zip");
  auto dup = w.copy_raw_all(*in, twice, {}, {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate entry name: " + twice[0].name);
  // The first of the twins stays in the archive; the refused one adds no entry.
  EXPECT_EQ(w.entry_count(), 1u);
}

TEST(ZipWriter, AppendKeepsEntriesAndWritesWhereTheDirectoryBegan) {
  ScratchDir dir;
  const auto path = dir / "a.zip";
  {
    ZipWriter w = create(path);
    ASSERT_TRUE(w.start_entry({.name = "one.b3dm"}));
    ASSERT_TRUE(w.write("first", 5));
    // The refused start leaves the first entry open, so the finish_entry that follows still ends
    // one.b3dm.
    ASSERT_TRUE(w.start_entry({.name = "two.b3dm"}).error() == "an entry is still open");
    ASSERT_TRUE(w.finish_entry());
    // The non-ASCII name needs flag bit 11. Without it Python would decode the name as code page
    // 437 and the listing below would not match.
    ASSERT_TRUE(w.start_entry({.name = "naïve.json", .method = 0}));
    ASSERT_TRUE(w.write("{}", 2));
    ASSERT_TRUE(w.finish());
  }
  std::uint64_t cd = 0;
  {
    auto r = ZipReader::open(path);
    ASSERT_TRUE(r);
    cd = r->central_directory_offset();
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // The writer takes the descriptor even when append fails, so it isn't closed here in either
    // case.
    auto w = ZipWriter::append(fd, *r);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->offset(), cd);
    EXPECT_EQ(w->entry_count(), 2u);
    // Names of kept entries count as taken too, although this writer did not write them.
    auto dup = w->start_entry({.name = "one.b3dm"});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate entry name: one.b3dm");
    ASSERT_TRUE(w->start_entry({.name = "three", .method = 0}));
    ASSERT_TRUE(w->write("third", 5));
    ASSERT_TRUE(w->finish());
  }
  // A new reader is needed, since the directory the earlier one read has been overwritten by the
  // third entry.
  auto r = ZipReader::open(path);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->entries().size(), 3u);
  EXPECT_EQ(r->entries()[2].local_header_offset, cd);
  EXPECT_EQ(text_of(*r->read(0)), "first");
  EXPECT_EQ(text_of(*r->read(2)), "third");
  EXPECT_EQ(python_listing(path),
            "one.b3dm 8 (1980, 1, 1, 0, 0, 0) 0o100644 5 5\n"
            "naïve.json 0 (1980, 1, 1, 0, 0, 0) 0o100644 2 2\n"
            "three 0 (1980, 1, 1, 0, 0, 0) 0o100644 5 5\n");
}

TEST(ZipWriter, ManyEntriesUseZip64EndRecords) {
  ScratchDir dir;
  const auto path = dir / "many.zip";
  constexpr std::size_t kCount = 70000;  // more than a 16-bit count holds
  {
    ZipWriter w = create(path);
    for (std::size_t i = 0; i < kCount; ++i) {
      const std::string name = "t/" + std::to_string(i);
      // The CRC-32 of no data is 0, so zeros and an empty span describe a valid empty entry.
      ASSERT_TRUE(w.add_prepared({.name = name, .method = 0}, 0, 0, {}));
    }
    ASSERT_TRUE(w.finish());
  }
  const std::string bytes = ov::testing::read_file(path);
  // The end record is the file's last 22 bytes when there is no archive comment, and its total
  // entry count is at offset 10. 70000 doesn't fit, so 0xFFFF sends readers to the ZIP64 record.
  EXPECT_EQ(u16(bytes, bytes.size() - 22 + 10), 0xFFFF);
  auto r = ZipReader::open(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->entries().size(), kCount);
  const std::string count = "import sys,zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))";
  auto py = run_program("/usr/bin/python3", {"-c", count, path.string()}, {.output = Output::merge});
  EXPECT_EQ(py.out, "70000\n");
}

TEST(ZipWriter, LargeFileFlagReservesZip64SizesInTheLocalHeader) {
  ScratchDir dir;
  const auto path = dir / "z64.zip";
  {
    ZipWriter w = create(path);
    ASSERT_TRUE(w.start_entry({.name = "big.bin", .method = 8, .large_file = true}));
    ASSERT_TRUE(w.write("hello hello hello", 17));
    ASSERT_TRUE(w.finish());
  }
  const std::string b = ov::testing::read_file(path);
  // Version 4.5 is what ZIP64 asks of a reader. The entry holds 17 bytes, so the flag alone, not
  // the size, brings in the ZIP64 form.
  EXPECT_EQ(u16(b, 4), 45);
  EXPECT_EQ(u32(b, 18), 0xFFFFFFFFu);
  EXPECT_EQ(u32(b, 22), 0xFFFFFFFFu);
  // 4 bytes of field header plus two 8-byte sizes.
  EXPECT_EQ(u16(b, 28), 20);
  // The extra field follows the 30-byte fixed header and the 7 bytes of "big.bin", so it begins at
  // 37 and its sizes at 41.
  EXPECT_EQ(u16(b, 30 + 7), 0x0001);
  EXPECT_EQ(u32(b, 30 + 7 + 4), 17u);  // uncompressed size in the ZIP64 field
  auto r = ZipReader::open(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(text_of(*r->read(0)), "hello hello hello");
  python_listing(path);
  auto t = run_program("unzip", {"-t", "-qq", path.string()}, {.output = Output::merge});
  EXPECT_EQ(t.status, 0) << t.out;
}

}  // namespace
}  // namespace ov::platform
