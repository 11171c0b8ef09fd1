/*
 * Writes groups of tiles into a ZIP archive in the order of their sequence numbers, whichever
 * thread finishes first. commit() parks a group in waiting_ and, if no other thread is draining,
 * writes out the unbroken run that starts at next_; wait_turn() holds back producers that run too
 * far ahead of next_. The mutex guards the queue and the error, while draining_ keeps the writing
 * to one thread at a time. finish() comes after the last commit, and unless it succeeds discard()
 * deletes the file.
 */
#include "tile_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <zlib.h>

#include "platform/zip_writer.h"
#include "tiles3d/write_3tz.h"

namespace ovpc {

namespace fs = std::filesystem;
using ov::platform::ZipWriter;

TileArchive::TileArchive(fs::path path, std::unique_ptr<ZipWriter> zip, unsigned threads)
    : path_(std::move(path)), zip_(std::move(zip)), threads_(threads) {}

TileArchive::~TileArchive() = default;

std::expected<std::unique_ptr<TileArchive>, std::string> TileArchive::create(const fs::path& path, unsigned threads) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("cannot create the archive: {}", std::strerror(errno)));
  auto zip = std::make_unique<ZipWriter>(ZipWriter::over(fd));
  return std::unique_ptr<TileArchive>(new TileArchive(path, std::move(zip), threads));
}

// Stored entries use the checksum commit() worked out; deflated ones get theirs from zip_deflate,
// so e.crc is not read for them. The caller must be the only thread using zip_: the one draining
// in commit(), or finish().
std::expected<void, std::string> TileArchive::write_entry(const ArchiveEntry& e, bool deflate) {
  ov::platform::ZipEntryOptions o;
  o.name = e.name;
  o.method = deflate ? 8 : 0;
  std::uint32_t crc = 0;
  std::expected<void, std::string> r;
  if (deflate) {
    auto packed = ov::platform::zip_deflate(e.data, o.level, crc);
    if (!packed) return std::unexpected(packed.error());
    r = zip_->add_prepared(o, crc, e.data.size(), *packed);
  } else {
    r = zip_->add_prepared(o, e.crc, e.data.size(), e.data);
  }
  if (!r) return std::unexpected(fmt::format("cannot write {} into the archive: {}", e.name, r.error()));
  return {};
}

// Each number must be handed over exactly once, even with no entries, because a gap holds back
// everything after it. With next_ at 3, piece 5 is parked, piece 3 is written at once, and piece 4
// then takes 5 out with it.
std::expected<void, std::string> TileArchive::commit(std::uint64_t seq, std::vector<ArchiveEntry> entries) {
  // The checksums are worked out here, on the many threads that commit; the one that writes
  // only copies bytes.
  for (ArchiveEntry& e : entries) e.crc = static_cast<std::uint32_t>(::crc32_z(0, e.data.data(), e.data.size()));
  std::unique_lock lk(m_);
  if (!error_.empty()) return std::unexpected(error_);
  waiting_.emplace(seq, std::move(entries));
  // One committer at a time writes out whatever is next in order; the others only leave
  // their entries.
  if (draining_) return {};
  draining_ = true;
  while (error_.empty() && !waiting_.empty() && waiting_.begin()->first == next_) {
    std::vector<ArchiveEntry> piece = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
    // Unlocked while writing, so other threads can park their pieces meanwhile; draining_ stays
    // set and keeps them off zip_.
    lk.unlock();
    std::expected<void, std::string> w;
    for (const ArchiveEntry& e : piece)
      if (w = write_entry(e, false); !w) break;
    piece.clear();
    lk.lock();
    if (!w) error_ = w.error();
    ++next_;
    turn_.notify_all();
  }
  draining_ = false;
  if (!error_.empty()) {
    turn_.notify_all();
    return std::unexpected(error_);
  }
  return {};
}

bool TileArchive::wait_turn(std::uint64_t seq, std::uint64_t window) {
  std::unique_lock lk(m_);
  // With next_ at 10 and a window of 8, piece 17 may start and piece 18 waits until piece 10 is
  // written.
  turn_.wait(lk, [&] { return stopped_ || !error_.empty() || seq < next_ + window; });
  return !stopped_ && error_.empty();
}

void TileArchive::abandon(const std::string& why) {
  {
    std::lock_guard lk(m_);
    stopped_ = true;
    if (error_.empty()) error_ = why;
  }
  turn_.notify_all();
}

std::string TileArchive::error() {
  std::lock_guard lk(m_);
  return error_;
}

std::expected<void, std::string> TileArchive::finish(std::uint64_t pieces, std::vector<ArchiveEntry> json) {
  std::unique_lock lk(m_);
  if (!error_.empty()) return std::unexpected(error_);
  if (next_ != pieces || !waiting_.empty())
    return std::unexpected(fmt::format("internal failure: {} of {} tile groups reached the archive", next_, pieces));
  lk.unlock();
  for (const ArchiveEntry& e : json)
    if (auto w = write_entry(e, true); !w) return w;
  auto records = ov::tiles3d::finish_with_index(*zip_, threads_);
  if (!records) return std::unexpected(fmt::format("cannot write the archive's index: {}", records.error()));
  if (auto s = zip_->sync(); !s) return std::unexpected(fmt::format("cannot write the archive: {}", s.error()));
  // Set only after the sync, so a failure at an earlier step still lets discard() delete the file.
  finished_ = true;
  return {};
}

void TileArchive::discard() {
  if (finished_) return;
  zip_.reset();
  std::error_code ec;
  fs::remove(path_, ec);
}

}  // namespace ovpc
