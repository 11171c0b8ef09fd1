/*
 * Folds the points done in three passes into one count that rises to the total, a third per pass,
 * reported under a lock in steps of at least 1/400.
 */
#include "tiler_plan.h"

#include <algorithm>

namespace ovpc::tiling {

void Progress::add(int pass, std::uint64_t points, const char* name) {
  std::lock_guard lk(m_);
  done_[pass] += points;
  std::uint64_t now = (done_[0] + done_[1] + done_[2]) / 3;
  if (now > total_) now = total_;
  bool finished = done_[0] + done_[1] + done_[2] >= 3 * total_;
  if (finished) now = total_;
  if (now > last_ && (now - last_ >= std::max<std::uint64_t>(total_ / 400, 1) || finished)) {
    if (sink_.portion) sink_.portion(name, last_, now);
    last_ = now;
  }
}

}  // namespace ovpc::tiling
