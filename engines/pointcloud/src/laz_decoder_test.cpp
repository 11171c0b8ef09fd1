// The LAZ decoder against a decoder we did not write (laz-perf, run by node), against the
// uncompressed LAS files of the same clouds, and against damaged input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "laz_decoder.h"
#include "support/laz_file.h"
#include "support/run_program.h"
#include "support/support.h"

namespace fs = std::filesystem;
using namespace ovpc;
using namespace ov::testing;

namespace {

/// The folder of the laz-perf checker, by the source tree's own path (__FILE__ is relative to
/// the build folder, not to the folder a test runs in).
fs::path check_dir() { return fs::path(OV_SOURCE_DIR) / "engines/pointcloud/check"; }

// Lists the .laz files directly inside the corpus's laz folder. The iterator does not descend into
// subfolders, so the broken files under laz/invalid stay out of the list and are opened by name in
// DamagedInputGivesOneLineReasons.
std::vector<fs::path> corpus_laz_files(const fs::path& corpus) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(corpus / "laz"))
    if (e.is_regular_file() && e.path().extension() == ".laz") files.push_back(e.path());
  // Directory iteration order is unspecified; sorting keeps the numbering of the checker's output
  // files and the order of the report the same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

/// Index of the first record where two decodings differ, or nothing when they are equal.
std::optional<std::size_t> first_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                                            std::size_t record_length) {
  // Only the common length can be compared byte by byte; a difference in length is judged
  // afterwards.
  const std::size_t n = std::min(a.size(), b.size());
  // The byte index is divided down to a record index: with 34-byte records, a mismatch at byte 70
  // is reported as record 2.
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i / record_length;
  // One decoding is a prefix of the other, so the answer is the first record the shorter one lacks
  // or holds only in part: 68 bytes against 102 at 34 bytes a record gives 2.
  if (a.size() != b.size()) return n / record_length;
  return std::nullopt;
}

/// Every point's coordinates lie within the header's bounding box.
bool inside_bounds(const LasFile& f, const std::vector<std::uint8_t>& recs) {
  // Must be at least 12, because the first 12 bytes of each record are read as three 32-bit
  // coordinates.
  const std::size_t rl = f.input.record_length;
  // A trailing partial record is not examined, and an empty buffer passes; the caller checks the
  // total size separately.
  for (std::size_t p = 0; p + rl <= recs.size(); p += rl) {
    for (int k = 0; k < 3; ++k) {
      std::int32_t v;
      // Records are packed back to back, so a coordinate may sit at an unaligned address; copying
      // the bytes avoids a misaligned read.
      std::memcpy(&v, recs.data() + p + 4 * k, 4);
      const double x = v * f.scale[k] + f.offset[k];
      // Allows one step of the coordinate grid on each side, as header bounds may be rounded. With
      // a scale of 0.01 and a maximum of 10.00, a point at 10.01 is accepted and one at 10.03 is
      // not.
      const double tol = f.scale[k];
      if (x < f.min[k] - tol || x > f.max[k] + tol) return false;
    }
  }
  return true;
}

// An empty message fails as well, so an error without a reason does not pass as a one-line reason.
bool one_line(const std::string& s) { return !s.empty() && s.find('\n') == std::string::npos; }

}  // namespace

// Runs the checker once over the whole corpus, collects its answers by input path, then decodes
// each file here and compares the bytes with the file the checker wrote. Files the checker cannot
// decode get weaker checks and are listed at the end.
TEST(LazDecoder, EveryCorpusFileDecodesLikeLazPerf) {
  OV_REQUIRE_CORPUS(corpus);
  const fs::path check = check_dir();
  if (!fs::exists(check / "node_modules" / "laz-perf"))
    GTEST_SKIP() << "laz-perf is not installed in " << check.string() << " (scripts/setup.sh runs npm ci there)";
  const auto node = ov::testing::find_on_path("node");
  if (!node) GTEST_SKIP() << "node is not on PATH";

  ov::testing::ScratchDir scratch;
  const auto files = corpus_laz_files(corpus);
  ASSERT_FALSE(files.empty());
  // The script takes its arguments in pairs, an input path and then the output path. The output is
  // named by the file's index, which the comparison loop uses again to find it, so `files` must
  // not change in between.
  std::vector<std::string> args{(check / "decode.mjs").string()};
  for (std::size_t i = 0; i < files.size(); ++i) {
    args.push_back(files[i].string());
    args.push_back((scratch / (std::to_string(i) + ".bin")).string());
  }
  const auto checker = ov::testing::run_program(*node, args, {.output = ov::testing::Output::merge});
  std::map<std::string, nlohmann::json> answers;
  std::istringstream lines(checker.out);
  for (std::string line; std::getline(lines, line);) {
    // Exceptions are switched off, so a line that is not JSON parses to a discarded value. That is
    // not an object, and the next line skips it instead of ending the test.
    auto j = nlohmann::json::parse(line, nullptr, false);
    // The checker has to echo the input path exactly as it was passed, since the lookup below uses
    // the same string as its key.
    if (j.is_object() && j.contains("input")) answers[j["input"].get<std::string>()] = j;
  }
  // A file the checker cannot decode is reported through an "error" field in its answer, so a
  // non-zero exit status means the run as a whole failed.
  ASSERT_EQ(checker.status, 0) << "the laz-perf checker failed";

  std::size_t compared = 0;
  std::uint64_t points = 0;
  std::vector<std::string> no_reference;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].filename().string());
    auto las = read_las(files[i]);
    ASSERT_TRUE(las.has_value());
    ASSERT_TRUE(answers.count(files[i].string())) << "no answer from the checker";
    const auto& ref = answers[files[i].string()];
    auto ours = decode_file(las->input);
    if (ref.contains("error")) {
      // laz-perf cannot decode it; we either refuse with a reason or produce sane points.
      no_reference.push_back(files[i].filename().string() + " (laz-perf: " + ref["error"].get<std::string>().substr(0, 40) +
                             "; ours: " + (ours ? "decoded, within bounds" : ours.error()) + ")");
      // Without reference bytes the content can't be compared, so only the total size and the
      // coordinate range are checked. A refusal is accepted too, provided it gives a reason.
      if (ours) {
        EXPECT_EQ(ours->size(), las->input.point_count * las->input.record_length);
        EXPECT_TRUE(inside_bounds(*las, *ours)) << "points outside the header's bounds";
      } else {
        EXPECT_TRUE(one_line(ours.error()));
      }
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << ours.error();
    const auto expected = slurp(scratch / (std::to_string(i) + ".bin"));
    // Compares the checker's own point count with the header's, so a disagreement about the count
    // shows up apart from a disagreement about the bytes.
    EXPECT_EQ(ref["points"].get<std::uint64_t>(), las->input.point_count);
    const auto diff = first_difference(*ours, expected, las->input.record_length);
    EXPECT_FALSE(diff.has_value()) << "first differing point: " << diff.value_or(0) << " of " << las->input.point_count;
    // Counts files that reached the byte comparison, including those that differed; the final
    // check against half the corpus rests on this number.
    ++compared;
    points += las->input.point_count;
  }
  std::printf("[ laz-perf ] %zu files, %llu points compared byte for byte\n", compared, (unsigned long long)points);
  for (const auto& s : no_reference) std::printf("[ laz-perf ] no reference for %s\n", s.c_str());
  // The corpus holds far more files laz-perf reads than it refuses; a run comparing few is broken.
  EXPECT_GT(compared, files.size() / 2);
}

// Needs no outside tool: each compressed file is decoded and compared with the records of an
// uncompressed file of the same cloud. Several .laz files may share one .las file, which lets
// different encoders and header versions be held to the same expected bytes.
TEST(LazDecoder, LasAndLazOfTheSameCloudDecodeToIdenticalPoints) {
  OV_REQUIRE_CORPUS(corpus);
  struct Pair {
    const char* laz;
    const char* las;
  };
  const Pair pairs[] = {
      {"lazperf_point10.laz", "lazperf_point10.las"},                 // PF0
      {"lazperf_point-time.laz", "lazperf_point-time.las"},           // PF1
      {"lazperf_point-color.laz", "lazperf_point-color.las"},         // PF2
      {"lazperf_point-color-time.laz", "lazperf_point-color-time.las"},  // PF3
      {"lazperf_point-time-1.4.laz", "lazperf_point-time.las"},       // LAS 1.4 header, PF1
      {"lazrs_point10.laz", "lazperf_point10.las"},                   // written by another encoder
      {"lazrs_point-time-color.laz", "lazperf_point-color-time.las"},
      {"pdal_simple.laz", "pdal_simple.las"},
      {"pdal_simple-laszip-compressor-version-1.2r0.laz", "pdal_simple.las"},  // LASzip 1.x: unchunked, item version 1
      {"laspy_extra.laz", "pdal_extrabytes.las"},                     // PF3 + 27 extra bytes (BYTE)
      {"laspy_1_4_w_evlr.laz", "laspy_1_4_w_evlr.las"},               // PF6, layered
      {"rlas_example.laz", "rlas_example.las"},                       // LAS 1.0
      {"lazperf_no-points-1.3.laz", "lazperf_no-points-1.3.las"},     // no points at all
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.laz);
    auto laz = read_las(corpus / "laz" / p.laz);
    auto las = read_las(corpus / "las" / p.las);
    ASSERT_TRUE(laz && las);
    // Makes sure the decoder is really exercised; an uncompressed file under a .laz name would
    // prove nothing here.
    ASSERT_TRUE(laz->compressed);
    // Both layouts must agree before the bytes are compared, as one record length is used to turn
    // a byte offset into a point index.
    ASSERT_EQ(laz->input.record_length, las->input.record_length);
    ASSERT_EQ(laz->input.point_count, las->input.point_count);
    auto ours = decode_file(laz->input);
    ASSERT_TRUE(ours.has_value()) << ours.error();
    const auto expected = las_records(*las);
    // For the cloud without points both buffers are empty, and first_difference answers nothing,
    // which counts as equal.
    const auto diff = first_difference(*ours, expected, las->input.record_length);
    EXPECT_FALSE(diff.has_value()) << "first differing point: " << diff.value_or(0);
  }
}

// The sequential decode on this thread is the yardstick: in-order and any-order decoding must both
// reproduce its bytes. The same decoder and options are then reused for a range, an early stop and
// a throwing sink, so each step has to reset the options it changed.
TEST(LazDecoder, ParallelDecodingHandsOverEveryChunkOnce) {
  OV_REQUIRE_CORPUS(corpus);
  // Fixed chunks (point-wise and layered) and the variable chunks of a COPC file.
  for (const char* name : {"pdal_autzen_trim.laz", "pdal_las_with_several_extra_byte_bloc.laz", "pdal_lone-star.copc.laz",
                           "pdal_1.2-with-color.copc.laz"}) {
    SCOPED_TRACE(name);
    auto las = read_las(corpus / "laz" / name);
    ASSERT_TRUE(las);
    auto dec = LazDecoder::open(las->input);
    ASSERT_TRUE(dec.has_value()) << dec.error();
    // The range check further down expects chunks 1 and 2, so at least three chunks must exist.
    ASSERT_GT(dec->chunk_count(), 2u);

    // Chunk by chunk on this thread.
    std::vector<std::uint8_t> sequential, buf;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < dec->chunk_count(); ++i) {
      // The first-point index must be the running sum of the chunks before it: chunks of 50000,
      // 50000 and 10000 points have to start at 0, 50000 and 100000.
      EXPECT_EQ(dec->chunk_first_point(i), total);
      ASSERT_TRUE(dec->decode_chunk(i, buf).has_value());
      // The buffer is reused from chunk to chunk, so this also shows that it shrinks when a
      // shorter chunk follows a longer one.
      ASSERT_EQ(buf.size(), dec->chunk_points(i) * dec->record_length());
      sequential.insert(sequential.end(), buf.begin(), buf.end());
      total += dec->chunk_points(i);
    }
    EXPECT_EQ(total, las->input.point_count);

    // In order, on four workers.
    std::vector<std::uint8_t> ordered;
    std::vector<std::size_t> order;
    LazDecoder::ParallelOptions opt;
    opt.threads = 4;
    // The sink appends without a lock, which is allowed because in-order delivery calls it on this
    // thread.
    ASSERT_TRUE(dec->decode_all(
                       [&](const LazDecoder::Chunk& c) {
                         order.push_back(c.index);
                         EXPECT_EQ(c.first_point, dec->chunk_first_point(c.index));
                         EXPECT_EQ(c.records.size(), c.points * dec->record_length());
                         // The bytes are copied out because the span is valid only during the
                         // call.
                         ordered.insert(ordered.end(), c.records.begin(), c.records.end());
                         return true;
                       },
                       opt)
                    .has_value());
    // A sorted list may still hold a repeated index, so the count and the byte comparison below
    // are needed to show that no chunk was doubled or left out.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(order.size(), dec->chunk_count());
    EXPECT_TRUE(ordered == sequential);

    // Any order: every chunk exactly once, each at its place.
    std::mutex mu;
    // Sized in advance, since chunks arriving in any order are written to their own offsets
    // instead of being appended.
    std::vector<std::uint8_t> placed(sequential.size());
    // A multiset keeps repeats. If its size and the number of distinct indices both equal the
    // chunk count, no chunk came twice.
    std::multiset<std::size_t> seen;
    opt.order = LazDecoder::Order::AnyOrder;
    ASSERT_TRUE(dec->decode_all(
                       [&](const LazDecoder::Chunk& c) {
                         // Several workers may be in the sink at once. The target ranges of
                         // different chunks do not overlap, but inserting into `seen` changes
                         // shared state and needs the lock.
                         std::lock_guard lock(mu);
                         seen.insert(c.index);
                         std::copy(c.records.begin(), c.records.end(),
                                   placed.begin() + std::ptrdiff_t(c.first_point * dec->record_length()));
                         return true;
                       },
                       opt)
                    .has_value());
    EXPECT_EQ(seen.size(), dec->chunk_count());
    EXPECT_EQ(std::set<std::size_t>(seen.begin(), seen.end()).size(), dec->chunk_count());
    EXPECT_TRUE(placed == sequential);

    // A range of chunks, and a sink that stops after two chunks.
    opt.order = LazDecoder::Order::InOrder;
    // Starting at chunk 1 with a limit of 2 selects chunks 1 and 2; the indices handed over stay
    // those of the whole file and do not restart at 0.
    opt.first_chunk = 1;
    opt.chunk_limit = 2;
    order.clear();
    ASSERT_TRUE(dec->decode_all([&](const LazDecoder::Chunk& c) { order.push_back(c.index); return true; }, opt).has_value());
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 2}));
    opt.first_chunk = 0;
    opt.chunk_limit = SIZE_MAX;
    order.clear();
    // After chunk 0 the list holds one entry and the sink answers true; after chunk 1 it holds two
    // and the answer is false. The call still succeeds, because stopping early is not a failure.
    ASSERT_TRUE(dec->decode_all([&](const LazDecoder::Chunk& c) { order.push_back(c.index); return order.size() < 2; }, opt)
                    .has_value());
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1}));

    // A sink that throws stops the work and fails the call, whatever the order.
    for (auto o : {LazDecoder::Order::InOrder, LazDecoder::Order::AnyOrder}) {
      opt.order = o;
      // The exception must not escape decode_all; it has to come back as an error whose text
      // contains "consumer".
      auto thrown = dec->decode_all([](const LazDecoder::Chunk&) -> bool { throw std::runtime_error("sink"); }, opt);
      ASSERT_FALSE(thrown.has_value());
      EXPECT_NE(thrown.error().find("consumer"), std::string::npos);
    }
  }
}

// Decodes each chunk twice, whole and through a stream, and expects the same bytes however the
// stream is cut into portions. The second half damages a layer size and checks how a stream
// reports the failure and what it answers afterwards.
TEST(LazDecoder, StreamedChunksMatchWholeChunks) {
  OV_REQUIRE_CORPUS(corpus);
  // Point-wise (also version 1, unchunked), layered with every item kind, variable chunks.
  const char* names[] = {"lidR_Megaplot.laz", "pdal_simple-laszip-compressor-version-1.2r0.laz", "rlas_fwf.laz",
                         "laspy_fullwave.laz", "pdal_las_with_several_extra_byte_bloc.laz", "pdal_1.2-with-color.copc.laz"};
  // Declared outside the loops so the sequence runs on across chunks and files: the first requests
  // are 8, 57, 400, 2801, 19608 and 67256 records. The added 1 keeps it from reaching 0, since a
  // request for no records would look like the end of the chunk.
  std::uint64_t portion = 1;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto las = read_las(corpus / "laz" / name);
    ASSERT_TRUE(las);
    auto dec = LazDecoder::open(las->input);
    ASSERT_TRUE(dec.has_value()) << dec.error();
    std::vector<std::uint8_t> whole, part, streamed;
    for (std::size_t i = 0; i < dec->chunk_count(); ++i) {
      ASSERT_TRUE(dec->decode_chunk(i, whole).has_value());
      auto stream = dec->stream_chunk(i);
      ASSERT_TRUE(stream.has_value());
      streamed.clear();
      for (;;) {
        // Portions of changing sizes: single records, odd counts, large blocks.
        portion = portion * 7 % 70001 + 1;
        auto n = stream->next(portion, part);
        ASSERT_TRUE(n.has_value()) << n.error();
        if (*n == 0) break;
        // The last portion of a chunk may be shorter than asked for, so the size is checked
        // against the number answered and not against the request.
        ASSERT_EQ(part.size(), *n * dec->record_length());
        streamed.insert(streamed.end(), part.begin(), part.end());
      }
      EXPECT_EQ(stream->remaining(), 0u);
      EXPECT_TRUE(streamed == whole) << "chunk " << i;
    }
  }

  // A damaged chunk fails through the stream too, once, with the chunk named.
  auto ly = read_las(corpus / "laz" / "opens2_autzen_trim_v3.laz");
  ASSERT_TRUE(ly);
  ov::testing::ScratchDir scratch;
  auto bytes = ly->bytes;
  // Skips the 8-byte chunk table position, the chunk's first point stored raw and its 4-byte point
  // count, which leads to the first layer size. With 36-byte records that is 48 bytes past the
  // start of the point data. A size of 10 bytes is far too small for the chunk's points, so
  // decoding runs dry partway.
  put<std::uint32_t>(bytes, std::size_t(ly->input.point_data_offset) + 8 + ly->input.record_length + 4, 10);
  LazInput in = ly->input;
  // The decoder reads from the path, so the changed bytes take effect only once they are written
  // out and the input points at them.
  in.path = scratch / "damaged.laz";
  spill(in.path, bytes);
  auto dec = LazDecoder::open(in);
  ASSERT_TRUE(dec.has_value());
  auto stream = dec->stream_chunk(0);
  ASSERT_TRUE(stream.has_value());
  std::vector<std::uint8_t> part;
  // Starts at 1 only so that the loop below is entered; the value is replaced by the first call.
  std::expected<std::uint64_t, std::string> n = 1;
  while (n && *n > 0) n = stream->next(5000, part);
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().find("LAZ chunk 0 of 3: a layer's data ends before point"), std::string::npos) << n.error();
  // The error is given once. A further call succeeds with 0 records, so a caller that keeps
  // reading sees the end of the stream and not a second error.
  auto after = stream->next(5000, part);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 0u);
}

// Rewrites two files, one point-wise and one layered, into the form with the position at the end,
// and expects the same points as from the untouched file.
TEST(LazDecoder, ChunkTablePositionStoredAtTheEndOfTheFile) {
  OV_REQUIRE_CORPUS(corpus);
  ov::testing::ScratchDir scratch;
  // A writer that could not seek back stores -1 after the header and the position at the end.
  for (const char* name : {"pdal_autzen_trim.laz", "opens2_autzen_trim_v3.laz"}) {
    SCOPED_TRACE(name);
    auto las = read_las(corpus / "laz" / name);
    ASSERT_TRUE(las);
    auto original = decode_file(las->input);
    ASSERT_TRUE(original.has_value());
    auto bytes = las->bytes;
    const std::size_t at = std::size_t(las->input.point_data_offset);
    // Has to be read before the next line overwrites it with the -1 marker.
    const auto table = get<std::int64_t>(bytes, at);
    put<std::int64_t>(bytes, at, -1);
    // The 8 new bytes go behind all existing data, so the chunks and the table keep their offsets
    // and the saved position remains correct.
    bytes.resize(bytes.size() + 8);
    put<std::int64_t>(bytes, bytes.size() - 8, table);
    LazInput in = las->input;
    in.path = scratch / name;
    spill(in.path, bytes);
    auto moved = decode_file(in);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_TRUE(*moved == *original);
  }
}

TEST(LazDecoder, HeaderPointCountBelowTheChunkTableDecodesThatMany) {
  OV_REQUIRE_CORPUS(corpus);
  // A reader stops at the header's count, inside a chunk or before later chunks.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"pdal_lone-star.copc.laz", 100000},   // variable chunks, inside the third
      {"pdal_autzen_trim.laz", 60000},       // fixed point-wise chunks, the third is not needed
      {"opens2_autzen_trim_v3.laz", 30000},  // fixed layered chunks, only part of the first
  };
  for (const auto& [name, count] : cases) {
    SCOPED_TRACE(name);
    auto las = read_las(corpus / "laz" / name);
    ASSERT_TRUE(las);
    auto all = decode_file(las->input);
    ASSERT_TRUE(all.has_value());
    LazInput in = las->input;
    // Only the count passed to the decoder is lowered; the file on disk is the corpus file,
    // unchanged.
    in.point_count = count;
    auto fewer = decode_file(in);
    ASSERT_TRUE(fewer.has_value()) << fewer.error();
    // The output must stop exactly at the count: 60000 points of 34 bytes give 2040000 bytes. This
    // also guarantees that the comparison below does not read past the end of `all`.
    ASSERT_EQ(fewer->size(), count * in.record_length);
    EXPECT_TRUE(std::equal(fewer->begin(), fewer->end(), all->begin()));
  }
}

// Each case damages a private copy of a good file in one respect, then checks where the failure
// appears, at open or while decoding, and that its message contains the expected words. The table
// relies on the real counts and layouts of these corpus files, so replacing one means revisiting
// its numbers.
TEST(LazDecoder, DamagedInputGivesOneLineReasons) {
  OV_REQUIRE_CORPUS(corpus);
  ov::testing::ScratchDir scratch;
  auto pw = read_las(corpus / "laz" / "pdal_autzen_trim.laz");         // point-wise, 3 fixed chunks
  auto ly = read_las(corpus / "laz" / "opens2_autzen_trim_v3.laz");    // layered, 3 fixed chunks
  auto copc = read_las(corpus / "laz" / "pdal_lone-star.copc.laz");  // layered, variable chunks
  auto v1 = read_las(corpus / "laz" / "pdal_simple-laszip-compressor-version-1.2r0.laz");
  ASSERT_TRUE(pw && ly && copc && v1);

  struct Case {
    std::string name;
    // Points into the loaded files above, which must outlive the table.
    const LasFile* base;
    // Receives copies of the decoder input and of the file's bytes. VLR, count and format cases
    // change the first, file content cases the second.
    std::function<void(LazInput&, std::vector<std::uint8_t>&)> damage;
    bool fails_at_open;
    std::string reason;  // a part of the expected message
  };
  auto table_at = [](const LasFile& f) { return std::size_t(get<std::int64_t>(f.bytes, std::size_t(f.input.point_data_offset))); };
  const std::size_t pw_table = table_at(*pw);
  // The first chunk begins behind the 8-byte chunk table position.
  const std::size_t ly_first_chunk = std::size_t(ly->input.point_data_offset) + 8;
  // The offsets follow the LASzip VLR: compressor at 0, coder at 2, chunk size at 12, then 6-byte
  // items from 34 on. So 34 + 4 is the first item's version, 34 + 6 the second item's type, and 40
  // bytes leave room for one item of three. The chunk table opens with a 4-byte version and a
  // 4-byte count, so cutting at 9 bytes leaves one byte of its entries. Format 0x87 is format 7
  // with the compression bit set.
  const std::vector<Case> cases = {
      {"truncated file", &*pw, [](LazInput&, std::vector<std::uint8_t>& b) { b.resize(b.size() * 6 / 10); }, true,
       "lies outside the point data"},
      {"cut inside the chunk table", &*pw, [&](LazInput&, std::vector<std::uint8_t>& b) { b.resize(pw_table + 9); }, true,
       "chunk table is truncated"},
      {"no chunk table written", &*pw,
       [](LazInput& in, std::vector<std::uint8_t>& b) { put<std::int64_t>(b, std::size_t(in.point_data_offset), std::int64_t(in.point_data_offset)); },
       true, "no chunk table"},
      {"chunk table position past the end", &*pw,
       [](LazInput& in, std::vector<std::uint8_t>& b) { put<std::int64_t>(b, std::size_t(in.point_data_offset), std::int64_t(1) << 40); }, true,
       "lies outside"},
      {"chunk table version", &*pw, [&](LazInput&, std::vector<std::uint8_t>& b) { put<std::uint32_t>(b, pw_table, 7); }, true,
       "chunk table version 7"},
      {"chunk count against the header", &*pw, [&](LazInput&, std::vector<std::uint8_t>& b) { put<std::uint32_t>(b, pw_table + 4, 2); },
       true, "lists 2 chunks"},
      {"header counts more points than the fixed chunks", &*pw,
       [](LazInput& in, std::vector<std::uint8_t>&) { in.point_count += 50000; }, true, "lists 3 chunks but 160000 points"},
      {"header counts one point more than the layered chunks", &*ly,
       [](LazInput& in, std::vector<std::uint8_t>&) { in.point_count += 1; }, false, "holds 10000 points but the header and chunk table give it 10001"},
      {"header counts more points than the variable chunks", &*copc, [](LazInput& in, std::vector<std::uint8_t>&) { in.point_count += 1; },
       true, "holds 518862 points but the header gives 518863"},
      {"VLR too short", &*pw, [](LazInput& in, std::vector<std::uint8_t>&) { in.laszip_vlr.resize(20); }, true, "too short"},
      {"VLR item list cut", &*pw, [](LazInput& in, std::vector<std::uint8_t>&) { in.laszip_vlr.resize(40); }, true, "lists 3 items"},
      {"uncompressed", &*pw, [](LazInput& in, std::vector<std::uint8_t>&) { put<std::uint16_t>(in.laszip_vlr, 0, 0); }, true,
       "not compressed"},
      {"unknown compressor", &*pw, [](LazInput& in, std::vector<std::uint8_t>&) { put<std::uint16_t>(in.laszip_vlr, 0, 9); }, true,
       "unknown LASzip compressor 9"},
      {"unknown coder", &*pw, [](LazInput& in, std::vector<std::uint8_t>&) { put<std::uint16_t>(in.laszip_vlr, 2, 1); }, true,
       "coder 1"},
      {"record length against the items", &*pw, [](LazInput& in, std::vector<std::uint8_t>&) { in.record_length = 36; }, true,
       "add up to 34 bytes"},
      {"point format against the layout", &*pw, [](LazInput& in, std::vector<std::uint8_t>&) { in.point_format = 0x87; }, true,
       "point format 7"},
      {"zero chunk size", &*pw, [](LazInput& in, std::vector<std::uint8_t>&) { put<std::uint32_t>(in.laszip_vlr, 12, 0); }, true,
       "chunk size of 0"},
      {"unknown item version", &*v1, [](LazInput& in, std::vector<std::uint8_t>&) { put<std::uint16_t>(in.laszip_vlr, 34 + 4, 5); },
       true, "POINT10 version 5 is not supported"},
      {"layered item in point-wise data", &*pw, [](LazInput& in, std::vector<std::uint8_t>&) { put<std::uint16_t>(in.laszip_vlr, 34 + 6, 11); },
       true, "RGB14 cannot appear in point-wise"},
      {"layer size past the chunk", &*ly,
       [&](LazInput& in, std::vector<std::uint8_t>& b) { put<std::uint32_t>(b, ly_first_chunk + in.record_length + 4, 0x00FFFFFF); },
       false, "reaches past the chunk's end"},
      {"layer shorter than its points need", &*ly,
       [&](LazInput& in, std::vector<std::uint8_t>& b) { put<std::uint32_t>(b, ly_first_chunk + in.record_length + 4, 10); },
       false, "ends before point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Input and bytes are copied for each case, so one case's damage does not carry over into the
    // next.
    LazInput in = c.base->input;
    auto bytes = c.base->bytes;
    c.damage(in, bytes);
    // Set after the damage is applied, so the decoder reads the changed bytes and not the corpus
    // file.
    in.path = scratch / "damaged.laz";
    spill(in.path, bytes);
    auto dec = LazDecoder::open(in);
    std::string error;
    if (!dec) {
      EXPECT_TRUE(c.fails_at_open) << "open failed: " << dec.error();
      error = dec.error();
    } else {
      EXPECT_FALSE(c.fails_at_open) << "open succeeded";
      auto all = decode_file(in, 2);
      ASSERT_FALSE(all.has_value());
      error = all.error();
      // A failure during decoding must also say which chunk it came from; failures at open are not
      // held to this.
      EXPECT_NE(error.find("LAZ chunk "), std::string::npos) << error;
    }
    EXPECT_TRUE(one_line(error)) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }

  // The deliberately broken files of the corpus.
  for (const char* name : {"laszip_broken_compressor.laz", "laszip_broken_size.laz"}) {
    // Reading the header has to succeed, so that the refusal comes from LazDecoder::open.
    auto las = read_las(corpus / "laz" / "invalid" / name);
    ASSERT_TRUE(las);
    auto dec = LazDecoder::open(las->input);
    ASSERT_FALSE(dec.has_value()) << name;
    EXPECT_TRUE(one_line(dec.error()));
  }
  // A missing file.
  LazInput gone = pw->input;
  // The rest of the input, VLR included, is that of a good file, so the path is the only thing
  // wrong.
  gone.path = scratch / "missing.laz";
  auto dec = LazDecoder::open(gone);
  ASSERT_FALSE(dec.has_value());
  EXPECT_NE(dec.error().find("cannot open"), std::string::npos);
}

// A deterministic fuzzing loop over the VLR, the chunk table and the chunk data: every outcome
// is a decode or a one-line reason (the sanitizer build checks for memory errors and hangs).
TEST(LazDecoder, MutatedInputNeverCrashes) {
  OV_REQUIRE_CORPUS(corpus);
  ov::testing::ScratchDir scratch;
  // The fixed seed makes each run draw the same mutations, so a failure can be repeated. Adding or
  // removing a draw anywhere in the loop changes all mutations after it.
  std::mt19937_64 rng(20261220);
  std::size_t decoded = 0, refused = 0;
  for (const char* name : {"lazperf_point-color-time.laz", "laspy_extra.laz", "opens2_simpleV3.laz", "pdal_1.2-with-color.copc.laz",
                           "laspy_append-bug.laz", "rlas_fwf.laz", "laspy_fullwave.laz",
                           "pdal_simple-laszip-compressor-version-1.2r0.laz"}) {
    SCOPED_TRACE(name);
    auto las = read_las(corpus / "laz" / name);
    ASSERT_TRUE(las);
    const std::size_t data_at = std::size_t(las->input.point_data_offset);
    // Unchunked data has no chunk table: its "table" is the end of the file.
    std::size_t table = std::size_t(get<std::int64_t>(las->bytes, data_at));
    // A stored -1 becomes a huge unsigned value and is caught by the first test. The second keeps
    // the subtraction of data_at + 8 below from wrapping around.
    if (table > las->bytes.size() || table < data_at + 8) table = las->bytes.size();
    for (int iter = 0; iter < 100; ++iter) {
      // Each round starts from the intact file, so damage does not build up from one round to the
      // next.
      LazInput in = las->input;
      auto bytes = las->bytes;
      // Modes 2 and 3 share one branch, which gives the chunk data two of the five outcomes.
      const int mode = int(rng() % 5);
      const int flips = 1 + int(rng() % 6);
      for (int k = 0; k < flips; ++k) {
        const auto value = std::uint8_t(rng());
        switch (mode) {
          case 0:  // the VLR
            in.laszip_vlr[rng() % in.laszip_vlr.size()] = value;
            break;
          case 1:  // the chunk table position and the table
            // With no bytes behind `table`, the second test sends the change to the position field
            // and avoids a modulus of zero.
            if (rng() % 2 || bytes.size() == table)
              bytes[data_at + rng() % 8] = value;
            else
              bytes[table + rng() % (bytes.size() - table)] = value;
            break;
          case 2:  // the chunk data
          case 3:
            // Stays between the position field and the table. The modulus is the number of chunk
            // bytes, so `table` has to lie beyond data_at + 8.
            bytes[data_at + 8 + rng() % (table - data_at - 8)] = value;
            break;
          default:  // truncation
            // The new length runs from data_at to one byte less than before, so the file gets
            // shorter but keeps everything ahead of the point data.
            bytes.resize(data_at + rng() % (bytes.size() - data_at));
            // Ends the loop after one cut; a second could find the file already cut to data_at and
            // take a modulus of zero.
            k = flips;
            break;
        }
      }
      in.path = scratch / "fuzz.laz";
      spill(in.path, bytes);
      auto dec = LazDecoder::open(in);
      if (!dec) {
        ASSERT_TRUE(one_line(dec.error())) << dec.error();
        ++refused;
        continue;
      }
      // A file that opens may still fail in some chunks, so each chunk is judged on its own and
      // one failure does not end the round.
      std::vector<std::uint8_t> out, part, streamed;
      for (std::size_t i = 0; i < dec->chunk_count(); ++i) {
        auto ok = dec->decode_chunk(i, out);
        if (ok) {
          ASSERT_EQ(out.size(), dec->chunk_points(i) * dec->record_length());
          ++decoded;
        } else {
          ASSERT_TRUE(one_line(ok.error())) << ok.error();
          ++refused;
        }
        if (i == 0) {
          // The streamed path reads the same damaged bytes through windows: same outcome.
          auto stream = dec->stream_chunk(0);
          ASSERT_TRUE(stream.has_value());
          streamed.clear();
          std::expected<std::uint64_t, std::string> n = 1;
          // The closing answer of 0 resizes `part` to nothing, so appending it after the last real
          // portion adds no bytes.
          while (n && *n > 0) {
            n = stream->next(333, part);
            if (n) streamed.insert(streamed.end(), part.begin(), part.end());
          }
          // Both paths must agree on success or failure. Bytes are compared only on success,
          // because a stream may have delivered whole portions before it met the damage.
          ASSERT_EQ(n.has_value(), ok.has_value());
          if (ok) {
            ASSERT_TRUE(streamed == out);
          }
        }
      }
    }
  }
  // Shows that the mutations reach both outcomes. If either count were 0, the 800 damaged inputs
  // would be testing only one side. Chunks are counted here, not files.
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(refused, 0u);
}
