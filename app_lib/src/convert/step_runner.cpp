#include "convert/step_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/text.h"

namespace ov::convert {

namespace {

using platform::lossy_utf8;
using platform::path_text;
using platform::valid_utf8;

constexpr std::size_t kTailLimit = 4000;
constexpr std::size_t kTailKeep = 2000;
constexpr std::size_t kErrRead = 4096;
constexpr std::size_t kLineBuffer = 8192;

/// Whether every byte is ASCII (then the bytes are already their own UTF-8 text).
bool all_ascii(std::string_view s) {
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {  // eight bytes at a time
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    acc |= w;
  }
  for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// The lines of a text split at "\n", a "\r" at the end of each removed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool mentions_failure(std::string_view line) {
  std::string lower(line);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos ||
         lower.find("cannot") != std::string::npos;
}

std::optional<std::string> last_failure_line(std::string_view text) {
  const auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (mentions_failure(*it)) return std::string(platform::trim_space(*it));
  return std::nullopt;
}

/// The engine's name for failure texts: the program's last path component, or "engine".
std::string engine_name(const std::filesystem::path& program) {
  const std::string name = program.filename().native();
  return valid_utf8(name) && !name.empty() ? name : std::string("engine");
}

/// What the reader thread hands back when joined.
struct ReaderResult {
  std::string text;
  bool ok = false;  ///< the thread ran to its end (an abnormal end leaves the text empty)
};

/// Reads a pipe to its end into one text; the text is empty when it is not valid UTF-8. A read
/// error ends the text with what was read before it. `on_read` sees every read's bytes.
template <class OnRead>
void read_whole(const platform::Fd& fd, ReaderResult& result, OnRead&& on_read) {
  try {
    std::string all;
    char buf[65536];
    for (;;) {
      auto n = fd.read_some(buf);
      if (!n || *n == 0) break;
      const std::string_view chunk(buf, *n);
      on_read(chunk);
      all.append(chunk);
    }
    result.text = valid_utf8(all) ? std::move(all) : std::string();
    result.ok = true;
  } catch (...) {
    result.text.clear();
  }
}

enum class Mode { progress, lines, stages };

/// Reads a GDAL tool's standard error to its end: every percentage becomes an event of the
/// step's stage; the last bytes are kept in `tail` for the failure text.
void pump_progress(const Step& s, platform::Fd& err, std::string& tail) {
  char buf[kErrRead];
  for (;;) {
    auto n = err.read_some(buf);
    if (!n || *n == 0) break;
    // Each read is decoded on its own; plain ASCII needs no decoding.
    const std::string_view bytes(buf, *n);
    std::string decoded;
    const std::string_view text = all_ascii(bytes) ? bytes : std::string_view(decoded = lossy_utf8(bytes));
    if (auto p = read_percentage(text)) emit(s.window, s.id, s.stage, s.base + s.span * *p / 100.0);
    append_tail(tail, text);
  }
}

/// Reads an engine's standard output to its end, line by line: each line the handler turns into
/// a stage and fraction becomes an event (`shown` keeps the last stage sent); the last lines are
/// kept in `tail`. After a line that is not UTF-8 the rest is drained unread, so the engine
/// never blocks.
void pump_lines(const Step& s, platform::Fd& out, const LineHandler& handler, std::string& tail, std::string& shown) {
  char buf[kLineBuffer];
  std::string pending;
  bool handling = true;
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!valid_utf8(line)) {
      handling = false;
      return;
    }
    if (auto r = handler(line)) {
      double f = r->second;
      f = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
      emit(s.window, s.id, r->first, s.base + s.span * f);
      shown = r->first;
    }
    std::string with_nl(line);
    with_nl += '\n';
    append_tail(tail, with_nl);
  };
  for (;;) {
    auto n = out.read_some(buf);
    if (!n || *n == 0) break;
    if (!handling) continue;
    pending.append(buf, *n);
    std::size_t start = 0;
    for (std::size_t nl; handling && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      take_line(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
  }
  if (handling && !pending.empty()) take_line(pending);
}

/// Everything between the start check and the failure text that both runners share.
/// `failure_name` names the engine in the failure text of a line-reading step ("{name} failed: ...").
std::expected<void, platform::Failure> run_engine(const Step& s, Mode mode, const LineHandler* handler,
                                            std::string_view failure_name = {}) {
  struct stat st{};
  if (::stat(s.program.c_str(), &st) != 0) return std::unexpected(fmt::format("engine not found: {}", path_text(s.program)));
  if (s.registry.is_cancelled(s.id)) return std::unexpected(platform::Failure::cancellation());

  const platform::SpawnSpec spec{s.program, s.args, s.env, platform::StdinMode::inherit};
  emit(s.window, s.id, s.stage, s.base);
  auto started = platform::Child::spawn(spec);
  if (!started) return std::unexpected(fmt::format("failed to start {}: {}", path_text(s.program), started.error()));

  platform::Fd out = started->take_stdout();
  platform::Fd err = started->take_stderr();
  // A cancel that comes from here on finds the child in the registry (or kills it as it is
  // registered: see ConvertState).
  const pid_t pid = s.registry.register_child(s.id, std::move(*started));

  ReaderResult reader_result;
  std::thread reader;
  try {
    if (mode == Mode::progress) {
      reader = std::thread([&s, &out, &reader_result] {
        ProgressLineTracker tracker;
        read_whole(out, reader_result, [&](std::string_view chunk) {
          if (auto p = tracker.feed(chunk)) emit(s.window, s.id, s.stage, s.base + s.span * *p / 100.0);
        });
      });
    } else {
      reader = std::thread([&err, &reader_result] { read_whole(err, reader_result, [](std::string_view) {}); });
    }
  } catch (const std::exception& e) {
    s.registry.kill_child(s.id, pid);
    return std::unexpected(fmt::format("failed to start the output reader of {}: {}", path_text(s.program), e.what()));
  }

  // The reading loop, on the step's own thread; no lock is held here.
  std::string tail;
  std::string last_stage = s.stage;  // the label of the last event sent
  if (mode == Mode::progress)
    pump_progress(s, err, tail);
  else
    pump_lines(s, out, *handler, tail, last_stage);
  // Closing our end makes an engine that still writes end with SIGPIPE instead of blocking.
  (mode == Mode::progress ? err : out).close();

  std::optional<platform::Failure> early;  // cancelled (the child was taken away) or "wait failed: ..."
  platform::ExitStatus status;
  if (auto waited = s.registry.finish_child(s.id, pid); !waited)
    early = platform::Failure::cancellation();
  else if (!*waited)
    early = fmt::format("wait failed: {}", waited->error());
  else
    status = **waited;
  // The reader is always joined: the child has ended or was killed, so its pipe closes, and no
  // thread is left behind that still refers to this step.
  reader.join();
  if (early) return std::unexpected(*early);
  const std::string captured = reader_result.ok ? std::move(reader_result.text) : std::string();

  if (s.registry.is_cancelled(s.id)) return std::unexpected(platform::Failure::cancellation());
  if (status.success()) {
    emit(s.window, s.id, mode == Mode::stages ? last_stage : s.stage, s.base + s.span);
    return {};
  }
  if (mode == Mode::progress)
    return std::unexpected(fmt::format("{} failed: {}", engine_name(s.program), pick_error(tail, captured)));

  // The line runner's primary text: the last 4000 bytes of standard error, or all of it when it
  // is shorter or the cut would fall inside a character.
  std::string_view err_text = captured;
  if (err_text.size() > kTailLimit) {
    const auto cut = err_text.size() - kTailLimit;
    if ((static_cast<unsigned char>(err_text[cut]) & 0xC0) != 0x80) err_text.remove_prefix(cut);
  }
  if (mode == Mode::stages)
    return std::unexpected(fmt::format("{} failed: {}", engine_name(s.program), pick_error(err_text, tail)));
  return std::unexpected(fmt::format("{} failed: {}", failure_name, pick_error(err_text, tail)));
}

}  // namespace

void emit(Window& window, std::string_view id, std::string_view stage, double fraction) {
  const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  try {
    window.send_event(progress_event, to_json(ProgressPayload{std::string(id), f, std::string(stage)}));
  } catch (...) {
    // A failure to send is ignored.
  }
}

void cancel_file(ConvertState& state, const std::string& id) { state.cancel(id); }

std::expected<void, platform::Failure> run_step(const Step& s) { return run_engine(s, Mode::progress, nullptr); }

std::expected<void, platform::Failure> run_step_lines(const Step& s, const LineHandler& handler) {
  return run_engine(s, Mode::lines, &handler, "point-cloud tiler");
}

std::expected<void, platform::Failure> run_step_stages(const Step& s, const LineHandler& handler) {
  return run_engine(s, Mode::stages, &handler);
}

std::string pick_error(std::string_view primary, std::string_view secondary) {
  if (auto l = last_failure_line(primary)) return *l;
  if (auto l = last_failure_line(secondary)) return *l;
  const std::string_view p = platform::trim_space(primary);
  if (p.empty()) return "see logs";
  const auto lines = lines_of(p);
  return std::string(platform::trim_space(lines.back()));
}

std::optional<unsigned> read_percentage(std::string_view text) {
  // Runs above 100 are ignored whether or not they fit in 32 bits, so a run's value is only
  // followed up to 101. Nothing beats 100, so the scan ends there.
  int best = -1;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    if (!is_digit(*p)) {
      ++p;
      continue;
    }
    unsigned v = 0;
    for (; p != end && is_digit(*p); ++p) v = std::min(v * 10 + static_cast<unsigned>(*p - '0'), 101u);
    if (v <= 100 && static_cast<int>(v) > best) {
      best = static_cast<int>(v);
      if (best == 100) break;
    }
  }
  if (best < 0) return std::nullopt;
  return static_cast<unsigned>(best);
}

void append_tail(std::string& tail, std::string_view text) {
  const auto keep_from = [](std::string_view s) {
    std::size_t cut = s.size() - kTailKeep;
    while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
    return cut;
  };
  if (tail.size() + text.size() > kTailLimit && text.size() >= kTailKeep) {
    // The cut falls inside the new text: the old tail goes entirely.
    tail.assign(text.substr(keep_from(text)));
    return;
  }
  tail.append(text);
  if (tail.size() > kTailLimit) tail.erase(0, keep_from(tail));
}

void ProgressLineTracker::end_run(char after) {
  // A lone "0" where a line may begin, followed by a dot or by the first letter of an
  // information line, starts a progress line ("(e.g. 0)" or "size is 0, 0" does not). Inside
  // one, a new line may only begin with "0..." (a "0" in an information line in between must
  // not start it over).
  const bool letter = (after >= 'A' && after <= 'Z') || (after >= 'a' && after <= 'z');
  if (in_run_ && run_starts_line_ && run_length_ == 1 && run_value_ == 0 && (after == '.' || letter)) {
    if (next_ == 0 || next_ == 10)
      next_ = 10;
    else
      restart_ = true;
  }
  in_run_ = false;
}

std::optional<unsigned> ProgressLineTracker::feed(std::string_view bytes) {
  std::optional<unsigned> last;
  for (const char c : bytes) {
    if (is_digit(c)) {
      if (!in_run_) {
        in_run_ = true;
        run_after_dots_ = dots_ == 3;
        run_starts_line_ = prev_ == '\n' || prev_ == '\r' || prev_ == ' ' || prev_ == '\t' || prev_ == ':';
        run_value_ = 0;
        run_length_ = 0;
        restart_ = false;
      }
      run_value_ = std::min(run_value_ * 10 + static_cast<unsigned>(c - '0'), 1000u);
      ++run_length_;
      // The awaited tick is taken as soon as its last digit is there: ticks often come one
      // read each.
      const unsigned digits = next_ == 100 ? 3 : 2;
      if (next_ != 0 && run_after_dots_ && run_length_ == digits && run_value_ == next_) {
        last = next_;
        next_ = next_ == 100 ? 0 : next_ + 10;
        run_after_dots_ = false;  // the rest of this run, if any, is not a tick
      }
      dots_ = 0;
    } else {
      end_run(c);
      if (c == '.') {
        dots_ = std::min(dots_ + 1, 4u);
        if (restart_ && dots_ == 3) {
          next_ = 10;
          restart_ = false;
        }
      } else {
        dots_ = 0;
        restart_ = false;
      }
    }
    prev_ = c;
  }
  return last;
}

}  // namespace ov::convert
