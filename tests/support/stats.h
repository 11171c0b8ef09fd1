#pragma once
/// Figures of repeated measurements, for the benchmarks.

#include <algorithm>
#include <vector>

namespace ov::testing {

/// The median of the values (the upper of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace ov::testing
