#pragma once
/// The geometry of the tiler's octree: positions and boxes in a local east-north-up frame, the
/// root cube over the data and the keys of its nodes.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace ovpc::tiling {

constexpr int kGridLevel = 7;                 // counting grid: 128^3 cells
constexpr std::uint32_t kGridSide = 1u << kGridLevel;
constexpr std::size_t kGridCells = std::size_t(1) << (3 * kGridLevel);
constexpr int kSampleBits = 8;                // node sampling grid: 256^3 cells
constexpr std::uint32_t kSampleSide = 1u << kSampleBits;
constexpr int kMaxLevel = 24;                 // deeper nodes keep all their points

using Vec3 = std::array<double, 3>;

struct Box {
  Vec3 min{HUGE_VAL, HUGE_VAL, HUGE_VAL};
  Vec3 max{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  bool empty() const { return min[0] > max[0]; }
  void add(const Vec3& p) {
    for (int i = 0; i < 3; ++i) {
      min[i] = std::min(min[i], p[i]);
      max[i] = std::max(max[i], p[i]);
    }
  }
  void add(const Box& b) {
    if (b.empty()) return;
    add(b.min);
    add(b.max);
  }
  /// Widens flat sides to `least` metres so that no box is degenerate.
  void widen(double least) {
    if (empty()) return;
    for (int i = 0; i < 3; ++i)
      if (max[i] - min[i] < least) {
        double c = (min[i] + max[i]) / 2;
        min[i] = c - least / 2;
        max[i] = c + least / 2;
      }
  }
};

/// The local east-north-up frame: origin and rotation from Earth-centred coordinates.
struct Frame {
  Vec3 origin{};
  double r[3][3]{};  // rows: east, north, up
  Vec3 enu(double x, double y, double z) const {
    double dx = x - origin[0], dy = y - origin[1], dz = z - origin[2];
    return {r[0][0] * dx + r[0][1] * dy + r[0][2] * dz, r[1][0] * dx + r[1][1] * dy + r[1][2] * dz,
            r[2][0] * dx + r[2][1] * dy + r[2][2] * dz};
  }
};

/// The east-north-up frame at an Earth-centred position (on the WGS 84 ellipsoid).
Frame make_frame(const Vec3& ecef);

/// The cube of an octree node: level, integer position at that level.
struct Key {
  int level = 0;
  std::uint32_t x = 0, y = 0, z = 0;
  Key child(int octant) const {
    return {level + 1, 2 * x + (octant & 1), 2 * y + ((octant >> 1) & 1), 2 * z + ((octant >> 2) & 1)};
  }
  std::string name() const { return fmt::format("{}/{}-{}-{}.pnts", level, x, y, z); }
};

struct RootCube {
  Vec3 min{};
  double side = 1;
  double side_at(int level) const { return std::ldexp(side, -level); }
  Vec3 centre(const Key& k) const {
    double s = side_at(k.level);
    return {min[0] + (k.x + 0.5) * s, min[1] + (k.y + 0.5) * s, min[2] + (k.z + 0.5) * s};
  }
  /// The cell of the counting grid (128^3 over the cube) that holds a local position; positions
  /// outside fall in the nearest border cell.
  std::uint32_t grid_cell(const Vec3& e) const {
    const double inv = kGridSide / side;
    std::uint32_t c[3];
    for (int i = 0; i < 3; ++i) {
      double v = (e[i] - min[i]) * inv;
      c[i] = !(v >= 0) ? 0 : v >= kGridSide ? kGridSide - 1 : static_cast<std::uint32_t>(v);
    }
    return (c[2] << (2 * kGridLevel)) | (c[1] << kGridLevel) | c[0];
  }
};

/// The cell of a node's sampling grid along one axis; `rel` is measured from the cube's
/// minimum corner.
inline std::uint32_t cell_of(double rel, double inv_cell) {
  double c = rel * inv_cell;
  if (!(c >= 0)) return 0;
  if (c >= kSampleSide) return kSampleSide - 1;
  return static_cast<std::uint32_t>(c);
}

}  // namespace ovpc::tiling
