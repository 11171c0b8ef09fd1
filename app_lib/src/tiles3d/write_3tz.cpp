#include "tiles3d/write_3tz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "platform/text.h"
#include "platform/zip_reader.h"
#include "platform/zip_writer.h"
#include "tiles3d/discovery.h"

namespace ov::tiles3d {
namespace fs = std::filesystem;
using platform::path_text;
using platform::ZipEntryOptions;
using platform::ZipReader;
using platform::ZipWriter;

namespace {

constexpr std::string_view kPacking = "Packing tiles";
constexpr std::string_view kWritingIndex = "Writing index";
// Files larger than this are written as ZIP64 entries from their start.
constexpr std::uint64_t kLargeFile = 4'294'967'294;
// Files up to this size are read whole and deflated on a worker thread; larger ones are
// streamed through the writer.
constexpr std::uint64_t kInMemoryLimit = std::uint64_t{16} << 20;
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

std::string os_error(int err) { return std::strerror(err); }

/// Closes a file descriptor at the end of a scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool same(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
};

ZipEntryOptions entry_options(const FileItem& item, bool stored) {
  ZipEntryOptions o;
  o.name = item.name;
  o.method = stored ? 0 : 8;
  // A deflated file just under 4 GiB may still grow past it when it does not compress.
  const std::uint64_t bound = item.size + (item.size >> 12) + (item.size >> 14) + (item.size >> 25) + 13;
  o.large_file = item.size > kLargeFile || (o.method == 8 && bound > kLargeFile);
  return o;
}

/// One folder file made ready for the writer: compressed whole, left to be streamed, skipped
/// (the archive being written), or failed with its message.
struct Prepared {
  enum class Kind { ready, stream, skip, fail } kind = Kind::fail;
  std::string error;
  std::vector<std::uint8_t> data;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

std::expected<std::size_t, int> read_some(int fd, std::uint8_t* to, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, to, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

/// What one preparing thread keeps from file to file: its deflate state and read buffer.
struct Worker {
  platform::ZipDeflater deflater;
  std::vector<std::uint8_t> input;
};

/// Reads a folder file whole and compresses it into `out` (a recycled buffer).
Prepared prepare(const FileItem& item, bool stored, bool consume, const Identity& output, Worker& worker,
                 std::vector<std::uint8_t> out) {
  Prepared p;
  if (item.size > kInMemoryLimit) {
    p.kind = Prepared::Kind::stream;
    return p;
  }
  try {
    Fd fd(::open(item.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
      p.error = fmt::format("Couldn't read {}: {}", path_text(item.path), os_error(errno));
      return p;
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) == 0 && output.same(st)) {
      p.kind = Prepared::Kind::skip;
      return p;
    }
    std::vector<std::uint8_t>& bytes = stored ? out : worker.input;
    bytes.resize(static_cast<std::size_t>(item.size) + 1);
    std::size_t have = 0;
    while (true) {
      if (have == bytes.size()) bytes.resize(have + 65536);
      auto n = read_some(fd.fd, bytes.data() + have, bytes.size() - have);
      if (!n) {
        p.error = fmt::format("Couldn't pack {}: {}", item.name, os_error(n.error()));
        return p;
      }
      if (*n == 0) break;
      have += *n;
    }
    bytes.resize(have);
    p.size = have;
    // A consumed folder's file goes once it is read (its bytes are in memory from here on).
    if (consume) (void)::unlink(item.path.c_str());
    if (stored) {
      p.crc = static_cast<std::uint32_t>(::crc32_z(0, bytes.data(), bytes.size()));
    } else if (auto r = worker.deflater.run(bytes, out, p.crc); !r) {
      p.error = fmt::format("Couldn't pack {}: {}", item.name, r.error());
      return p;
    }
    p.data = std::move(out);
    p.kind = Prepared::Kind::ready;
  } catch (const std::bad_alloc&) {
    p.kind = Prepared::Kind::fail;
    p.error = fmt::format("Couldn't pack {}: out of memory", item.name);
  }
  return p;
}

/// Prepares folder files on worker threads and hands them out strictly in list order. Files
/// in flight (being compressed or waiting to be written) are bounded by count and by bytes:
/// together no more than one in-memory file's worth per thread. With one thread, files are
/// prepared on the caller's thread. Buffers and deflate states are reused, so the threads do
/// not churn the allocator.
class Pipeline {
 public:
  Pipeline(const std::vector<FileItem>& items, const std::vector<char>& stored, bool consume, unsigned threads,
           Identity output)
      : items_(items),
        stored_(stored),
        consume_(consume),
        output_(output),
        slots_(items.size()),
        window_(std::size_t{threads} * 16),
        budget_(threads * kInMemoryLimit) {
    if (threads > 1)
      for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }
  ~Pipeline() {
    {
      std::lock_guard g(lock_);
      stop_ = true;
    }
    wake_workers_.notify_all();
    for (auto& t : workers_) t.join();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  /// Item i, prepared; items are taken in order.
  Prepared take(std::size_t i) {
    if (workers_.empty()) return prepare(items_[i], stored_[i], consume_, output_, inline_worker_, std::move(spare_));
    std::unique_lock g(lock_);
    waiting_for_ = i;
    ready_.wait(g, [&] { return slots_[i].has_value(); });
    Prepared p = std::move(*slots_[i]);
    slots_[i].reset();
    consumed_ = i + 1;
    in_flight_bytes_ -= weight(i);
    const bool wake = idle_ > 0;
    g.unlock();
    if (wake) wake_workers_.notify_one();
    return p;
  }

  /// Gives a written entry's buffer back for the next file.
  void recycle(std::vector<std::uint8_t>&& buffer) {
    if (workers_.empty()) {
      spare_ = std::move(buffer);
      return;
    }
    std::lock_guard g(lock_);
    pool_.push_back(std::move(buffer));
  }

 private:
  void work() {
    Worker worker;
    while (true) {
      std::size_t i;
      std::vector<std::uint8_t> out;
      {
        std::unique_lock g(lock_);
        ++idle_;
        wake_workers_.wait(g, [&] { return stop_ || can_start(); });
        --idle_;
        if (stop_ || next_ >= items_.size()) return;
        i = next_++;
        in_flight_bytes_ += weight(i);
        if (!pool_.empty()) {
          out = std::move(pool_.back());
          pool_.pop_back();
        }
      }
      Prepared p = prepare(items_[i], stored_[i], consume_, output_, worker, std::move(out));
      bool wake;
      {
        std::lock_guard g(lock_);
        slots_[i] = std::move(p);
        wake = waiting_for_ == i;
      }
      if (wake) ready_.notify_one();
    }
  }

  /// Bytes an item holds while in flight (streamed files are not held).
  std::uint64_t weight(std::size_t i) const { return items_[i].size > kInMemoryLimit ? 0 : items_[i].size; }

  /// Whether the next item may start: the writer is not too far behind, and the bytes in
  /// flight stay within the budget (a lone item always may).
  bool can_start() const {
    if (next_ >= items_.size()) return true;  // lets the worker see there is nothing left
    if (next_ >= consumed_ + window_) return false;
    return next_ == consumed_ || in_flight_bytes_ + weight(next_) <= budget_;
  }

  const std::vector<FileItem>& items_;
  const std::vector<char>& stored_;
  bool consume_;
  Identity output_;
  std::vector<std::optional<Prepared>> slots_;
  std::size_t window_;
  std::uint64_t budget_;
  std::uint64_t in_flight_bytes_ = 0;
  std::size_t waiting_for_ = static_cast<std::size_t>(-1);
  unsigned idle_ = 0;
  std::mutex lock_;
  std::condition_variable wake_workers_, ready_;
  std::size_t next_ = 0, consumed_ = 0;
  bool stop_ = false;
  std::vector<std::vector<std::uint8_t>> pool_;
  Worker inline_worker_;
  std::vector<std::uint8_t> spare_;
  std::vector<std::thread> workers_;
};

/// Streams a large folder file into a started entry on the writer's thread.
std::expected<void, std::string> stream_file(ZipWriter& zip, const FileItem& item, bool stored, bool consume,
                                             const Identity& output, bool& skipped) {
  skipped = false;
  Fd fd(::open(item.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(fmt::format("Couldn't read {}: {}", path_text(item.path), os_error(errno)));
  struct stat st {};
  if (::fstat(fd.fd, &st) == 0 && output.same(st)) {
    skipped = true;
    return {};
  }
  if (auto r = zip.start_entry(entry_options(item, stored)); !r) return r;
  std::vector<std::uint8_t> buffer(kReadChunk);
  while (true) {
    auto n = read_some(fd.fd, buffer.data(), buffer.size());
    if (!n) return std::unexpected(fmt::format("Couldn't pack {}: {}", item.name, os_error(n.error())));
    if (*n == 0) break;
    if (auto w = zip.write(buffer.data(), *n); !w)
      return std::unexpected(fmt::format("Couldn't pack {}: {}", item.name, w.error()));
  }
  if (auto r = zip.finish_entry(); !r) return std::unexpected(fmt::format("Couldn't pack {}: {}", item.name, r.error()));
  if (consume) (void)::unlink(item.path.c_str());
  return {};
}

/// Reports packing progress at most every half percent.
struct Reporter {
  const Progress& progress;
  double total;
  double done = 0;
  double last = -1;
  void add(std::uint64_t bytes) {
    done += static_cast<double>(bytes);
    const double f = done * 0.95 / total;
    if (f - last >= 0.005) {
      if (progress) progress(f, kPacking);
      last = f;
    }
  }
};

std::expected<void, platform::Failure> pack_folder(ZipWriter& zip, const FolderSource& src, const Identity& output,
                                             Reporter& report, const IsCancelled& is_cancelled,
                                             const PackOptions& options, unsigned threads) {
  // The list inspection made, when it made one; otherwise the folder is walked now.
  std::vector<FileItem> walked;
  if (!src.files)
    if (auto w = walk(src.root, "", walked); !w) return w;
  std::vector<FileItem> listed;
  const std::vector<FileItem>* list = &walked;
  if (src.files) list = src.files.get();
  // tileset.json first, every other item in walk order.
  const auto first = std::find_if(list->begin(), list->end(), [](const FileItem& f) { return f.name == kTilesetJson; });
  if (first != list->end() && first != list->begin()) {
    if (list == &walked) {
      std::stable_partition(walked.begin(), walked.end(), [](const FileItem& f) { return f.name == kTilesetJson; });
    } else {
      listed.reserve(list->size());
      listed.push_back(*first);
      for (auto it = list->begin(); it != list->end(); ++it)
        if (it != first) listed.push_back(*it);
      list = &listed;
    }
  }
  const std::vector<FileItem>& items = *list;
  std::vector<char> stored(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    stored[i] = precompressed(items[i].name) || (options.store && options.store(items[i].name));

  zip.reserve(items.size() + 1);
  Pipeline pipeline(items, stored, options.consume, threads, output);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (is_cancelled && is_cancelled()) return std::unexpected(platform::Failure::cancellation());
    const FileItem& item = items[i];
    Prepared p = pipeline.take(i);
    switch (p.kind) {
      case Prepared::Kind::skip:
        continue;
      case Prepared::Kind::fail:
        return std::unexpected(p.error);
      case Prepared::Kind::ready:
        // Folder names are unique and short, so what fails here is writing the bytes out.
        if (auto r = zip.add_prepared(entry_options(item, stored[i]), p.crc, p.size, p.data); !r)
          return std::unexpected(fmt::format("Couldn't pack {}: {}", item.name, r.error()));
        pipeline.recycle(std::move(p.data));
        break;
      case Prepared::Kind::stream: {
        bool skipped = false;
        if (auto r = stream_file(zip, item, stored[i], options.consume, output, skipped); !r) return r;
        if (skipped) continue;
        break;
      }
    }
    report.add(item.size);
  }
  return {};
}

std::expected<void, platform::Failure> pack_archive(ZipWriter& zip, const ArchiveSource& src, Reporter& report,
                                              const IsCancelled& is_cancelled) {
  // The archive as inspection read it, unless the file at its path has changed since; otherwise
  // it is read now.
  std::shared_ptr<const OpenArchive> opened = src.opened;
  if (opened && (!opened->stamp || opened->stamp != file_stamp(src.path))) opened = nullptr;
  if (!opened) {
    auto source = open_zip(src.path);
    if (!source) return std::unexpected(source.error());
    HeaderScan headers = scan_headers(*source);
    opened = std::make_shared<const OpenArchive>(OpenArchive{std::move(*source), std::move(headers)});
  }
  const platform::ZipReader& source = opened->reader;
  const auto& entries = source.entries();
  const auto& bad = opened->headers.first_bad;
  // Entries that are left out still have their headers checked: a damaged archive is refused
  // as a whole. Everything up to the first entry that cannot be packed is copied, then its
  // failure ends the packing.
  std::vector<platform::ZipRawItem> items;
  items.reserve(entries.size());
  std::optional<std::string> failure;
  for (std::size_t i = 0; i < entries.size() && !failure; ++i) {
    if (bad && bad->first == i) {
      failure = bad->second;
      break;
    }
    const platform::ZipEntry& e = entries[i];
    auto name = packable(e, src.prefix);
    if (!name) continue;
    failure = copy_refusal(e, *name);
    if (!failure) items.push_back({i, std::move(*name), opened->headers.data_offsets[i]});
  }
  zip.reserve(items.size() + 1);
  bool cancelled = false;
  const auto before = [&](std::size_t) -> std::expected<void, std::string> {
    if (is_cancelled && is_cancelled()) {
      cancelled = true;
      return std::unexpected(std::string(platform::kCancelledText));
    }
    return {};
  };
  const auto after = [&](std::size_t k) { report.add(entries[items[k].index].compressed_size); };
  if (auto r = zip.copy_raw_all(source, items, before, after); !r) {
    if (cancelled) return std::unexpected(platform::Failure::cancellation());
    return std::unexpected(r.error());
  }
  if (failure) {
    if (is_cancelled && is_cancelled()) return std::unexpected(platform::Failure::cancellation());
    return std::unexpected(std::move(*failure));
  }
  return {};
}

/// The unsorted index records of every entry the writer wrote, the names hashed on several
/// threads when there are many.
std::vector<IndexRecord> index_records(const ZipWriter& zip, unsigned threads) {
  std::vector<std::string_view> names;
  std::vector<std::uint64_t> offsets;
  names.reserve(zip.entry_count());
  offsets.reserve(zip.entry_count());
  zip.for_each_entry([&](std::string_view name, std::uint64_t offset) {
    names.push_back(name);
    offsets.push_back(offset);
  });
  std::vector<IndexRecord> records(names.size());
  constexpr std::size_t kPerThread = 8192;
  const auto parts = static_cast<unsigned>(std::clamp<std::size_t>(names.size() / kPerThread, 1, threads));
  auto hash = [&](unsigned t) {
    // Fetched once: an implicit fetch on every digest takes a lock each time.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    for (std::size_t i = names.size() * t / parts, end = names.size() * (t + 1) / parts; i < end; ++i) {
      IndexRecord& r = records[i];
      unsigned int len = 0;
      if (ctx && md5 && EVP_DigestInit_ex(ctx, md5, nullptr) == 1 && EVP_DigestUpdate(ctx, names[i].data(), names[i].size()) == 1 &&
          EVP_DigestFinal_ex(ctx, r.data(), &len) == 1) {
        for (int b = 0; b < 8; ++b) r[16 + b] = static_cast<std::uint8_t>(offsets[i] >> (8 * b));
      } else {
        r = index_record(names[i], offsets[i]);
      }
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md5);
  };
  std::vector<std::thread> pool;
  unsigned started = 1;
  try {
    for (; started < parts; ++started) pool.emplace_back(hash, started);
  } catch (const std::system_error&) {
    // No more threads: the parts not started are hashed here.
  }
  hash(0);
  for (unsigned t = started; t < parts; ++t) hash(t);
  for (auto& th : pool) th.join();
  return records;
}

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

/// Writes the index entry (stored, fixed date and mode) and finishes the archive.
std::expected<void, std::string> write_index(ZipWriter& zip, const std::vector<IndexRecord>& records) {
  ZipEntryOptions o;
  o.name = std::string(kIndexName);
  o.method = 0;
  if (auto r = zip.start_entry(o); !r) return r;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(records.size() * sizeof(IndexRecord));
  for (const IndexRecord& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
  if (auto w = zip.write(bytes.data(), bytes.size()); !w) return w;
  return zip.finish();
}

}  // namespace

IndexRecord index_record(std::string_view name, std::uint64_t offset) {
  IndexRecord r{};
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), r.data(), &len, EVP_md5(), nullptr);
  for (int i = 0; i < 8; ++i) r[16 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
  return r;
}

void sort_index(std::vector<IndexRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const IndexRecord& a, const IndexRecord& b) {
    const std::uint64_t a0 = le64(a.data()), b0 = le64(b.data());
    if (a0 != b0) return a0 < b0;
    return le64(a.data() + 8) < le64(b.data() + 8);
  });
}

bool point_tile(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && equals_ascii_nocase(name.substr(dot + 1), "pnts");
}

std::expected<std::uint64_t, platform::Failure> write_3tz(const Info& info, const fs::path& output,
                                                          const Progress& progress, const IsCancelled& is_cancelled,
                                                          unsigned threads) {
  PackOptions options;
  options.threads = threads;
  return write_3tz(info, output, progress, is_cancelled, options);
}

std::expected<std::uint64_t, platform::Failure> write_3tz(const Info& info, const fs::path& output,
                                                          const Progress& progress, const IsCancelled& is_cancelled,
                                                          const PackOptions& options) {
  if (progress) progress(0, kPacking);

  // Truncating the source archive itself would destroy the input.
  if (const auto* src = std::get_if<ArchiveSource>(&info.source)) {
    std::error_code ec;
    if (fs::equivalent(src->path, output, ec))
      return std::unexpected(fmt::format("Couldn't create {}: it is the archive being packed", path_text(output)));
  }

  Fd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.fd < 0) return std::unexpected(fmt::format("Couldn't create {}: {}", path_text(output), os_error(errno)));
  Identity self;
  if (struct stat st {}; ::fstat(fd.fd, &st) == 0) self = {st.st_dev, st.st_ino};

  unsigned threads = options.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  {
    ZipWriter zip = ZipWriter::over(fd.release());
    Reporter report{progress, info.total_bytes == 0 ? 1.0 : static_cast<double>(info.total_bytes)};
    std::expected<void, platform::Failure> packed;
    if (const auto* folder = std::get_if<FolderSource>(&info.source))
      packed = pack_folder(zip, *folder, self, report, is_cancelled, options, threads);
    else
      packed = pack_archive(zip, std::get<ArchiveSource>(info.source), report, is_cancelled);
    if (!packed) return std::unexpected(packed.error());

    // A job cancelled after its last entry ends with a complete archive that has no index.
    if (is_cancelled && is_cancelled()) {
      if (auto r = zip.finish(); !r) return std::unexpected(r.error());
      (void)zip.sync();
      return std::unexpected(platform::Failure::cancellation());
    }
    if (progress) progress(0.95, kWritingIndex);
    // The index goes where the central directory would have begun, so the archive is the one
    // that finishing it and then appending the index would give, written in one pass without
    // reading it back.
    auto records = finish_with_index(zip, threads);
    if (!records) return std::unexpected(records.error());
    (void)zip.sync();
    return *records;
  }
}

std::expected<std::uint64_t, std::string> finish_with_index(ZipWriter& zip, unsigned threads) {
  std::vector<IndexRecord> records = index_records(zip, std::max(threads, 1u));
  sort_index(records);
  if (auto r = write_index(zip, records); !r) return std::unexpected(r.error());
  return records.size();
}

std::expected<std::uint64_t, std::string> append_index(const fs::path& archive) {
  auto zip = open_zip(archive);
  if (!zip) return std::unexpected(zip.error());
  std::vector<IndexRecord> records;
  records.reserve(zip->entries().size());
  // The central directory gives every name and local-header offset; no tile data is read.
  for (const platform::ZipEntry& e : zip->entries()) records.push_back(index_record(e.name, e.local_header_offset));
  sort_index(records);

  const int fd = ::open(archive.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto writer = ZipWriter::append(fd, *zip);
  if (!writer) return std::unexpected(writer.error());
  zip = std::unexpected(std::string());  // the reader is done
  if (auto r = write_index(*writer, records); !r) return std::unexpected(r.error());
  (void)writer->sync();
  return records.size();
}

}  // namespace ov::tiles3d
