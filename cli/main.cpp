// The headless front end: the same dispatcher and ConvertState as the window, driven from a shell.
//
//   orvane-tile-converter-cli [OPTIONS] call <command> '<json args>'
//   orvane-tile-converter-cli [OPTIONS] inspect <path>... [--json]
//   orvane-tile-converter-cli [OPTIONS] convert <path>... [--format cog|pmtiles|3tz] [--reproject]
//                                                 [--min-zoom N] [--max-zoom N] [--compression C]
//                                                 [--overwrite] [--out DIR] [--jobs N] [--json]
//                                                 [--assign-srs SRS]
//
// The options and their help are in options.cpp; `--help` prints them.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "convert/convert_file.h"
#include "convert/dispatcher.h"
#include "convert/inspect.h"
#include "convert/log.h"
#include "convert/step_runner.h"
#include "options.h"
#include "progress_line.h"

namespace {

using ov::convert::Json;
using ov::convert::encode_json;
namespace fs = std::filesystem;

/// The signal (SIGINT or SIGTERM) that asked the program to stop; 0 while none has come.
std::atomic<int> interrupted{0};

/// The ids of the running jobs, read by the signal watcher; empty while no job runs (then a
/// signal ends the program at once: inspection and set-up write nothing that could be left behind).
std::mutex current_lock;
std::set<std::string> current_ids;
/// The file last inspected or converted, named in the message of an interrupt.
std::string current_label;

/// Keeps an interrupt from being lost: `convert_file` clears the job's cancel mark as its first
/// step, so a mark set by a signal that came just before the job started would be wiped. Every
/// sequence sends an event before it looks at the mark for the first time, so the first event
/// after an interrupt marks the job again (and kills its engine, if one is already running).
class InterruptRelay {
 public:
  InterruptRelay(ov::convert::ConvertState& state, std::string id) : state_(state), id_(std::move(id)) {}
  void on_event() {
    if (interrupted && !applied_.exchange(true)) ov::convert::cancel_file(state_, id_);
  }

 private:
  ov::convert::ConvertState& state_;
  const std::string id_;
  std::atomic<bool> applied_{false};
};

/// Blocks SIGINT and SIGTERM in every thread and starts the thread that receives them: it
/// cancels the running jobs through the same registry as the window's cancel button, or, when
/// no job runs, ends the program at once with 128 plus the signal's number.
void watch_signals(ov::convert::ConvertState& state) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread watcher([&state, set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      interrupted = sig;
      std::lock_guard g(current_lock);
      if (current_ids.empty()) {
        const std::string line = current_label.empty() ? "cancelled\n" : current_label + ": cancelled\n";
        std::fflush(stdout);
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        ::_exit(128 + sig);
      }
      for (const auto& id : current_ids) ov::convert::cancel_file(state, id);
    }
  });
  watcher.detach();
}

/// Names the file being worked on for the signal watcher's message.
void set_label(const std::string& label) {
  std::lock_guard g(current_lock);
  current_label = label;
}

/// Names a running job for the signal watcher while it lives.
class CurrentJob {
 public:
  explicit CurrentJob(std::string id) : id_(std::move(id)) {
    std::lock_guard g(current_lock);
    current_ids.insert(id_);
  }
  ~CurrentJob() {
    std::lock_guard g(current_lock);
    current_ids.erase(id_);
  }
  CurrentJob(const CurrentJob&) = delete;
  CurrentJob& operator=(const CurrentJob&) = delete;

 private:
  const std::string id_;
};

/// Prints every event as one JSON line on standard error (the `call` verb).
class JsonLinesWindow : public ov::convert::Window {
 public:
  explicit JsonLinesWindow(InterruptRelay* relay) : relay_(relay) {}
  void send_event(std::string_view name, const Json& payload) override {
    if (relay_) relay_->on_event();
    Json line = Json::object();
    line["event"] = name;
    line["payload"] = payload;
    std::lock_guard g(lock_);
    std::cerr << encode_json(line) << '\n' << std::flush;
  }

 private:
  InterruptRelay* relay_;
  std::mutex lock_;
};

/// Reports a converting job's progress on the shared terminal line, and relays an interrupt to
/// the job (see InterruptRelay).
class ProgressBarWindow : public ov::convert::Window {
 public:
  ProgressBarWindow(ov::cli::ProgressLine& line, std::size_t position, std::string label,
                    ov::convert::ConvertState& state, std::string id)
      : line_(line), position_(position), label_(std::move(label)), relay_(state, std::move(id)),
        eta_(std::chrono::steady_clock::now()) {}
  void send_event(std::string_view name, const Json& payload) override {
    relay_.on_event();
    if (name != ov::convert::progress_event) return;
    const double f = payload.value("fraction", 0.0);
    const std::string stage = payload.value("stage", "");
    std::lock_guard g(eta_lock_);
    eta_.update(f, std::chrono::steady_clock::now());
    line_.update(position_, label_, f, stage, eta_);
  }

 private:
  ov::cli::ProgressLine& line_;
  const std::size_t position_;
  const std::string label_;
  InterruptRelay relay_;
  std::mutex eta_lock_;
  ov::cli::Eta eta_;
};

/// What the inspect and convert verbs were asked for.
struct Options {
  std::vector<std::string> paths;
  std::optional<std::string> format;
  std::optional<std::string> out;
  bool reproject = false;
  bool json = false;
  bool quiet = false;
  std::size_t jobs = 1;
  std::optional<std::uint32_t> min_zoom, max_zoom;
  std::string compression{ov::convert::compression::auto_};
  bool overwrite = false;
  std::optional<std::string> assign_srs;  ///< the definition itself (a .prj file's text is read)
};

/// Whether "--verbose" was given: the diagnostic log and the tools' full texts go to stderr.
bool verbose = false;

/// The reading tool's full text of a refusal, indented under a "details:" line; empty unless
/// --verbose was given.
std::string details_text(const std::string& details) {
  if (!verbose || details.empty()) return {};
  std::string out = "  details:\n";
  for (std::size_t at = 0; at <= details.size();) {
    auto end = details.find('\n', at);
    if (end == std::string::npos) end = details.size();
    out += "    " + details.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return out;
}

/// The text of --assign-srs: the value, or the contents of the file it names; nothing (with
/// the reason on standard error) when that file cannot be read.
std::optional<std::string> srs_value(const std::string& value) {
  std::error_code ec;
  const fs::path p{value};
  if (!fs::is_regular_file(p, ec)) return value;
  if (fs::file_size(p, ec) > (1u << 20)) {
    fmt::print(stderr, "--assign-srs: {} is too large for a coordinate system file\n", value);
    return std::nullopt;
  }
  std::ifstream in(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) {
    fmt::print(stderr, "--assign-srs: cannot read {}\n", value);
    return std::nullopt;
  }
  return text;
}

void print_inspection(const std::string& path, const ov::convert::InspectResult& r) {
  fmt::print("{}\n  kind: {}\n", path, r.kind);
  if (r.validation.code == "ok") {
    fmt::print("  convertible to: {}\n", fmt::join(r.outputs, ", "));
  } else {
    fmt::print("  not convertible ({}): {}\n", r.validation.code, r.validation.message);
    fmt::print("{}", details_text(r.details));
  }
  if (!r.crsName.empty()) fmt::print("  coordinate system: {}{}\n", r.crsName, r.epsg ? fmt::format(" (EPSG:{})", *r.epsg) : "");
  if (!r.bandSummary.empty()) fmt::print("  bands: {}\n", r.bandSummary);
  if (!r.detail.empty()) fmt::print("  {}\n", r.detail);
  if (r.nativeMaxZoom) fmt::print("  zoom levels: {} to {}\n", r.minZoomFloor, *r.nativeMaxZoom);
  fmt::print("  size: {} bytes\n", r.sizeBytes);
  if (!r.note.empty()) fmt::print("  note: {}\n", r.note);
}

int inspect_verb(const ov::convert::AppHandle& app, const Options& o) {
  int status = 0;
  for (const auto& p : o.paths) {
    set_label(p);
    auto r = ov::convert::inspect_path(app, p, o.assign_srs);
    if (!r) {
      status = 1;
      if (o.json) {
        Json line = Json::object();
        line["path"] = p;
        line["error"] = r.error();
        fmt::print("{}\n", encode_json(line));
      } else {
        fmt::print("{}\n  error: {}\n", p, r.error());
      }
      continue;
    }
    // An input that cannot be converted is a refusal, whatever its kind.
    const bool convertible = r->validation.code == "ok" && !r->outputs.empty();
    if (!convertible) status = 1;
    if (o.quiet && convertible) continue;
    if (o.json) {
      Json line = Json::object();
      line["path"] = p;
      line["result"] = ov::convert::to_json(*r);
      fmt::print("{}\n", encode_json(line));
    } else {
      print_inspection(p, *r);
    }
  }
  std::fflush(stdout);
  return status;
}

/// The exit status after an interrupt: 128 plus the signal's number.
int interrupted_status() { return 128 + interrupted.load(); }

/// Converts the inputs, up to `o.jobs` at once; answers the exit status.
int convert_verb(const ov::convert::AppHandle& app, ov::convert::ConvertState& state, const Options& o) {
  if (o.out) {
    std::error_code ec;
    fs::create_directories(*o.out, ec);
    if (ec || !fs::is_directory(*o.out, ec)) {
      fmt::print(stderr, "cannot make output folder {}: {}\n", *o.out,
                 ec ? ec.message() : std::string("a file of that name is in the way"));
      return 1;
    }
  }
  ov::cli::ProgressLine line(stderr, !o.quiet && ::isatty(STDERR_FILENO) == 1, o.paths.size());
  std::atomic<int> status{0};
  std::atomic<bool> stopped_by_interrupt{false};
  std::atomic<std::size_t> next{0};
  // The jobs of this run so far with their output names: two inputs of one run never write the
  // same output, the later one gets " (2)", ...
  std::mutex run_lock;
  std::vector<ov::convert::ConvertRequest> run;

  const auto convert_one = [&](std::size_t index) {
    const std::string& p = o.paths[index];
    const auto print = [&](std::FILE* to, const std::string& text) {
      std::lock_guard g(line.lock());
      line.clear();
      fmt::print(to, "{}", text);
      std::fflush(to);
    };
    const auto report = [&](const Json& result) {
      Json entry = Json::object();
      entry["path"] = p;
      for (auto it = result.begin(); it != result.end(); ++it) entry[it.key()] = it.value();
      print(stdout, encode_json(entry) + "\n");
    };
    const auto fail = [&](const std::string& message) {
      status = 1;
      if (o.json) {
        Json r = Json::object();
        r["error"] = message;
        report(r);
      } else {
        print(stderr, fmt::format("{}: {}\n", p, message));
      }
    };

    set_label(p);
    auto inspected = ov::convert::inspect_path(app, p, o.assign_srs);
    if (!inspected) return fail(inspected.error());
    if (inspected->validation.code != "ok") {
      fail(inspected->validation.message);
      if (!o.json) print(stderr, details_text(inspected->details));
      return;
    }
    const auto& offered = inspected->outputs;
    if (offered.empty()) return fail(fmt::format("{} cannot be converted", inspected->kind));
    std::string output = offered.front();
    if (o.format) {
      if (std::find(offered.begin(), offered.end(), *o.format) == offered.end()) {
        return fail(fmt::format("{} cannot be converted to {} (offered: {})", inspected->kind, *o.format,
                                fmt::join(offered, ", ")));
      }
      output = *o.format;
    }
    fs::path input(p);
    std::string out_dir = o.out ? *o.out : fs::absolute(input).parent_path().string();

    ov::convert::ConvertRequest req{fmt::format("cli-{}", index + 1), p, inspected->kind, output, out_dir, o.reproject};
    req.minZoom = o.min_zoom;
    req.maxZoom = o.max_zoom;
    req.compression = o.compression;
    req.assignCrs = o.assign_srs;
    ov::convert::PlannedOutput planned;
    {
      std::lock_guard g(run_lock);
      run.push_back(req);
      planned = ov::convert::plan_outputs(run).back();
      req.outputName = run.back().outputName = planned.outputName;
    }
    if (planned.exists && !o.overwrite)
      return fail(fmt::format("{} already exists; it is kept (--overwrite replaces it)", planned.outputPath));
    std::expected<ov::convert::ConvertResult, ov::platform::Failure> result;
    {
      CurrentJob job(req.id);
      // An interrupt that came just before the job was named: it is not started at all. One that
      // comes after this check is applied again by the window's first event (see InterruptRelay).
      if (interrupted) {
        stopped_by_interrupt = true;
        return fail(std::string(ov::platform::kCancelledText));
      }
      ProgressBarWindow window(line, index + 1, input.filename().string(), state, req.id);
      result = ov::convert::convert_file(app, window, state, req);
    }
    if (!result) {
      if (result.error().is_cancelled() && interrupted) stopped_by_interrupt = true;
      return fail(result.error().message());
    }
    if (o.quiet) return;
    if (o.json) {
      report(ov::convert::to_json(*result));
    } else {
      print(stdout, fmt::format("{} -> {} ({} bytes)\n", p, result->outputPath, result->outputBytes));
    }
  };

  const auto worker = [&] {
    for (;;) {
      if (interrupted) return;
      const std::size_t index = next++;
      if (index >= o.paths.size()) return;
      convert_one(index);
    }
  };
  const std::size_t n = std::min(o.jobs, o.paths.size());
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < n; ++i) workers.emplace_back(worker);
  worker();
  for (auto& t : workers) t.join();
  {
    std::lock_guard g(line.lock());
    line.clear();
  }
  return interrupted || stopped_by_interrupt ? interrupted_status() : status.load();
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM cancel the running jobs (their engines killed, their files removed) or,
  // while none runs, end the program at once; the exit status is then 128 plus the signal's number.
  // Watched from the start, so that no signal finds the program without its handling.
  ov::convert::ConvertState state;
  watch_signals(state);

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string error;
  auto cmd = ov::cli::parse_command_line(args, error);
  if (!cmd) {
    // One line: what was wrong and where the help is.
    fmt::print(stderr, "{}; {}\n", error, ov::cli::usage_hint(ov::cli::command_in(args)));
    return 2;
  }
  if (cmd->help) {
    fmt::print("{}", ov::cli::help_text(cmd->verb));
    return 0;
  }
  if (cmd->version) {
    fmt::print("orvane-tile-converter-cli {}\n", OV_VERSION);
    return 0;
  }
  if (cmd->has("verbose")) {
    verbose = true;
    ov::convert::log_to_stderr();
  }

  auto resources = ov::convert::find_resource_dir();
  if (!resources) {
    std::cerr << resources.error() << '\n';
    return 1;
  }
  ov::convert::AppHandle app(*resources);

  if (cmd->verb == "call") {
    const std::string_view command = cmd->operands[0];
    const std::string_view json_args = cmd->operands[1];
    // A conversion is named for the signal watcher, so that a signal cancels it like Ctrl-C in
    // the convert verb; any other command simply ends with the program.
    std::string job_id;
    if (command == "convert_file") {
      const Json parsed = Json::parse(json_args.begin(), json_args.end(), nullptr, /*allow_exceptions=*/false);
      if (parsed.is_object() && parsed.contains("req") && parsed["req"].is_object() && parsed["req"].contains("id") &&
          parsed["req"]["id"].is_string())
        job_id = parsed["req"]["id"].get<std::string>();
    }
    std::optional<InterruptRelay> relay;
    if (!job_id.empty()) relay.emplace(state, job_id);
    JsonLinesWindow window(relay ? &*relay : nullptr);
    auto dispatcher = ov::convert::make_dispatcher();
    ov::convert::CallContext ctx{app, window, state};
    std::optional<CurrentJob> job;
    if (!job_id.empty()) job.emplace(job_id);
    auto answer = dispatcher.call(ctx, command, json_args);
    job.reset();
    if (!answer) {
      std::cerr << ov::convert::unknown_command(command) << '\n';
      return 1;
    }
    if (!*answer) {
      std::cerr << answer->error().message() << '\n';
      return interrupted ? interrupted_status() : 1;
    }
    // A job that finished before the signal could stop it is reported as finished.
    std::cout << encode_json(**answer) << '\n';
    return 0;
  }

  Options o;
  o.paths = cmd->operands;
  o.format = cmd->value("format");
  o.out = cmd->value("out");
  o.reproject = cmd->has("reproject");
  o.json = cmd->has("json");
  o.quiet = cmd->has("quiet");
  o.overwrite = cmd->has("overwrite");
  for (const auto* name : {"min-zoom", "max-zoom"}) {
    auto text = cmd->value(name);
    if (!text) continue;
    std::uint32_t z = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), z);
    if (ec != std::errc() || end != text->data() + text->size() || z > ov::convert::max_request_zoom) {
      fmt::print(stderr, "--{} needs a zoom level from 0 to {}, not {}; {}\n", name, ov::convert::max_request_zoom, *text,
                 ov::cli::usage_hint(cmd->verb));
      return 2;
    }
    (std::string_view(name) == "min-zoom" ? o.min_zoom : o.max_zoom) = z;
  }
  if (o.min_zoom && o.max_zoom && *o.min_zoom > *o.max_zoom) {
    fmt::print(stderr, "--min-zoom {} is above --max-zoom {}; {}\n", *o.min_zoom, *o.max_zoom, ov::cli::usage_hint(cmd->verb));
    return 2;
  }
  if (auto c = cmd->value("compression")) {
    const auto& all = ov::convert::compression::all;
    if (std::find(std::begin(all), std::end(all), *c) == std::end(all)) {
      fmt::print(stderr, "--compression needs one of {}, not {}; {}\n", fmt::join(all, ", "), *c,
                 ov::cli::usage_hint(cmd->verb));
      return 2;
    }
    o.compression = *c;
  }
  if (auto srs = cmd->value("assign-srs")) {
    o.assign_srs = srs_value(*srs);
    if (!o.assign_srs) return 2;
  }
  if (auto jobs = cmd->value("jobs")) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(jobs->data(), jobs->data() + jobs->size(), n);
    if (ec != std::errc() || end != jobs->data() + jobs->size() || n == 0 || n > 256) {
      fmt::print(stderr, "--jobs needs a whole number from 1 to 256, not {}; {}\n", *jobs, ov::cli::usage_hint(cmd->verb));
      return 2;
    }
    o.jobs = n;
  }
  return cmd->verb == "inspect" ? inspect_verb(app, o) : convert_verb(app, state, o);
}
