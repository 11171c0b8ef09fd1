#pragma once
/// How a job's work ends when it does not succeed: a failure with its text, or the job's
/// cancellation. Callers ask `is_cancelled()`; the text is for showing, never for deciding.

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace ov::platform {

/// The text a cancelled job answers with, where an answer can only be a text.
inline constexpr std::string_view kCancelledText = "cancelled";

/// Why a job (or one step of it) did not succeed. A failure made from a text is an ordinary
/// failure whatever the text says; only `Failure::cancellation()` is a cancellation.
class Failure {
 public:
  /// An ordinary failure. Implicit, so that a function answering `std::expected<T, Failure>`
  /// passes on the failure texts of the functions it calls unchanged.
  Failure(std::string message) : message_(std::move(message)) {}  // NOLINT(google-explicit-constructor)
  Failure(const char* message) : message_(message) {}             // NOLINT(google-explicit-constructor)

  /// The job was cancelled; its text is "cancelled".
  static Failure cancellation() {
    Failure f{std::string(kCancelledText)};
    f.cancelled_ = true;
    return f;
  }

  /// Whether the job ended because it was cancelled (and not for any other reason).
  bool is_cancelled() const { return cancelled_; }
  /// The failure text, as shown to the user ("cancelled" for a cancellation).
  const std::string& message() const { return message_; }

  bool operator==(const Failure&) const = default;

  /// Writes the text (for logs and test messages).
  friend std::ostream& operator<<(std::ostream& os, const Failure& f) { return os << f.message_; }

 private:
  std::string message_;
  bool cancelled_ = false;
};

}  // namespace ov::platform
