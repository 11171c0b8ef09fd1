#pragma once
/// The external step runner: starts one engine as a child process, turns the numbers it prints
/// into progress events, kills it on cancellation and condenses its failure into one line.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/convert_state.h"
#include "convert/engines.h"
#include "convert/window.h"
#include "platform/failure.h"

namespace ov::convert {

/// One engine run of a conversion. Progress of the step goes from `base` to `base + span`.
struct Step {
  Window& window;
  ConvertState& registry;
  std::string id;
  std::filesystem::path program;
  std::vector<std::string> args;
  EnvList env;
  double base;
  double span;
  std::string stage;
};

/// Sends one "convert:progress" event with the fraction clamped to [0, 1] (NaN gives 0).
/// A failure to send is ignored.
void emit(Window&, std::string_view id, std::string_view stage, double fraction);

/// Marks the job cancelled and kills the child of its running step, if any. Never fails.
void cancel_file(ConvertState&, const std::string& id);

/// Runs the step: progress from the numbers on standard error and from the GDAL progress line on
/// standard output. Answers success or the failure (a cancellation when the job was cancelled).
std::expected<void, platform::Failure> run_step(const Step&);

/// Reads one standard-output line and answers a stage label and a fraction of the step, or nothing.
using LineHandler = std::function<std::optional<std::pair<std::string, double>>(std::string_view line)>;

/// Runs the step with its standard output handed line by line to the handler (the point-cloud
/// engine). Answers success or the failure.
std::expected<void, platform::Failure> run_step_lines(const Step&, const LineHandler&);

/// Runs an engine that goes through several stages (the PMTiles tool's raster tiler): its
/// standard output is handed line by line to the handler, whose stage labels are shown; the
/// end-of-step event carries the last label the handler gave. A failure reads
/// "{engine} failed: {line}", the line picked from standard error first.
std::expected<void, platform::Failure> run_step_stages(const Step&, const LineHandler&);

/// The one line that explains an engine's failure: the last line of primary, else of secondary,
/// that mentions "error", "failed" or "cannot" (any letter case); else the last line of primary;
/// "see logs" when primary is blank.
std::string pick_error(std::string_view primary, std::string_view secondary);

// The parts below are exposed for the tests and the benchmark.

/// The largest number from 0 to 100 among the digit runs of one read, if any.
std::optional<unsigned> read_percentage(std::string_view text);

/// Appends to a bounded tail: when it grows beyond 4000 bytes it is cut to its last 2000 bytes
/// (fewer when the cut would fall inside a character).
void append_tail(std::string& tail, std::string_view text);

/// Follows the GDAL tools' progress line "0...10...20...30...40...50...60...70...80...90...100
/// - done." through standard output, read by read: a read may hold only "10" or ".". The line
/// starts with a "0" at the start of a line or after a space, tab or colon; from there each
/// tick is the next number of the line right after three dots ("...10", then "...20"),
/// wherever it stands: the tools print information lines in the middle of the progress line
/// ("... : 0Using internal nodata values ...\n...10...20"), and the text between ticks,
/// numbers included, is not progress. Other output ("Input file size is 64, 64") gives nothing.
class ProgressLineTracker {
 public:
  /// Feeds one read; answers the last percentage (10 to 100) completed in it, if any.
  std::optional<unsigned> feed(std::string_view bytes);

 private:
  void end_run(char after);

  unsigned next_ = 0;        ///< the next tick awaited (10 to 100); 0 outside a progress line
  unsigned dots_ = 0;        ///< dots just before the current byte
  bool in_run_ = false;      ///< inside a run of digits
  bool run_after_dots_ = false;  ///< the run began right after exactly three dots
  bool run_starts_line_ = false; ///< the run began where a progress line may begin
  unsigned run_value_ = 0;   ///< the run's value so far (capped)
  unsigned run_length_ = 0;  ///< the run's digits so far
  bool restart_ = false;     ///< a "0" that may begin a new line was just seen; dots follow
  char prev_ = '\n';        ///< the byte before the current one
};

}  // namespace ov::convert
