#include "enu_grid.h"

#include <atomic>

#include "parallel_for.h"

namespace ovpc::tiling {

std::optional<EnuGrid> EnuGrid::build(std::vector<EcefTransform>& transforms, const Frame& frame, const Vec3& lo,
                                      const Vec3& hi, double tolerance, unsigned threads) {
  EnuGrid g;
  g.lo_ = lo;
  g.z0_ = lo[2];
  double z1 = hi[2] > lo[2] ? hi[2] : lo[2] + 1;
  g.dx_ = std::max(hi[0] - lo[0], 1e-9) / kCells;
  g.dy_ = std::max(hi[1] - lo[1], 1e-9) / kCells;
  const int n = kCells + 1;
  g.a_.resize(std::size_t(n) * n);
  g.b_.resize(std::size_t(n) * n);
  std::atomic<bool> bad{false};
  auto r = parallel_for(n, threads, [&](std::size_t j, unsigned w) -> std::expected<void, std::string> {
    std::vector<double> x(2 * n), y(2 * n), z(2 * n);
    for (int i = 0; i < n; ++i) {
      x[i] = x[n + i] = lo[0] + i * g.dx_;
      y[i] = y[n + i] = lo[1] + double(j) * g.dy_;
      z[i] = g.z0_;
      z[n + i] = z1;
    }
    transforms[w].transform(x.data(), y.data(), z.data(), x.size());
    for (int i = 0; i < n; ++i) {
      if (x[i] == HUGE_VAL || x[n + i] == HUGE_VAL) {
        bad = true;
        return {};
      }
      Vec3 a = frame.enu(x[i], y[i], z[i]), b = frame.enu(x[n + i], y[n + i], z[n + i]);
      std::size_t k = j * n + std::size_t(i);
      g.a_[k] = a;
      for (int c = 0; c < 3; ++c) g.b_[k][c] = (b[c] - a[c]) / (z1 - g.z0_);
    }
    return {};
  });
  if (!r || bad) return std::nullopt;
  // Check against PROJ at scattered positions, heights included.
  std::uint64_t seed = 7;
  auto rnd = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return double(seed >> 11) / double(1ull << 53);
  };
  constexpr int kChecks = 4000;
  std::vector<double> x(kChecks), y(kChecks), z(kChecks);
  for (int i = 0; i < kChecks; ++i) {
    x[i] = lo[0] + rnd() * (hi[0] - lo[0]);
    y[i] = lo[1] + rnd() * (hi[1] - lo[1]);
    z[i] = lo[2] + rnd() * (hi[2] - lo[2]);
  }
  std::vector<Vec3> approx(kChecks);
  for (int i = 0; i < kChecks; ++i)
    if (!g.map(x[i], y[i], z[i], approx[i])) return std::nullopt;
  transforms[0].transform(x.data(), y.data(), z.data(), kChecks);
  for (int i = 0; i < kChecks; ++i) {
    if (x[i] == HUGE_VAL) return std::nullopt;
    Vec3 e = frame.enu(x[i], y[i], z[i]);
    if (std::hypot(e[0] - approx[i][0], e[1] - approx[i][1], e[2] - approx[i][2]) > tolerance) return std::nullopt;
  }
  return g;
}

}  // namespace ovpc::tiling
