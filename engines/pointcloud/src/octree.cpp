#include "octree.h"

#include <cstring>

namespace ovpc::tiling {

Frame make_frame(const Vec3& ecef) {
  constexpr double a = 6378137.0, f = 1.0 / 298.257223563, e2 = f * (2 - f);
  double p = std::hypot(ecef[0], ecef[1]);
  double lon = std::atan2(ecef[1], ecef[0]);
  double lat = std::atan2(ecef[2], p * (1 - e2));
  for (int i = 0; i < 8; ++i) {
    double s = std::sin(lat);
    double n = a / std::sqrt(1 - e2 * s * s);
    double h = p / std::max(std::cos(lat), 1e-12) - n;
    lat = std::atan2(ecef[2], p * (1 - e2 * n / (n + h)));
  }
  Frame fr;
  fr.origin = ecef;
  double sl = std::sin(lon), cl = std::cos(lon), sp = std::sin(lat), cp = std::cos(lat);
  double rows[3][3] = {{-sl, cl, 0}, {-sp * cl, -sp * sl, cp}, {cp * cl, cp * sl, sp}};
  std::memcpy(fr.r, rows, sizeof rows);
  return fr;
}

}  // namespace ovpc::tiling
