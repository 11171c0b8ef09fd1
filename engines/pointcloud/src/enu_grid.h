#pragma once
/// Source coordinates to the local frame, exact through PROJ at the nodes of a grid over the
/// data's horizontal extent and bilinear between them. Earth-centred positions are affine in the
/// height for a fixed horizontal position (ellipsoidal, orthometric through a geoid, any unit),
/// so each node keeps the position at one height and its change per unit of height. The grid is
/// only used after checking it against PROJ at scattered positions.

#include <algorithm>
#include <optional>
#include <vector>

#include "crs.h"
#include "octree.h"

namespace ovpc::tiling {

class EnuGrid {
 public:
  static constexpr int kCells = 512;

  /// Builds the grid over [lo, hi] with one transform per worker; nothing when the grid would not
  /// match PROJ within `tolerance` metres.
  static std::optional<EnuGrid> build(std::vector<EcefTransform>& transforms, const Frame& frame, const Vec3& lo,
                                      const Vec3& hi, double tolerance, unsigned threads);

  /// The local position of a source position; false outside the grid.
  bool map(double x, double y, double z, Vec3& out) const {
    double fx = (x - lo_[0]) / dx_, fy = (y - lo_[1]) / dy_;
    if (!(fx >= 0 && fx <= kCells && fy >= 0 && fy <= kCells)) return false;
    int i = std::min(static_cast<int>(fx), kCells - 1), j = std::min(static_cast<int>(fy), kCells - 1);
    double tx = fx - i, ty = fy - j, dz = z - z0_;
    const std::size_t n = kCells + 1, k = std::size_t(j) * n + std::size_t(i);
    double w00 = (1 - tx) * (1 - ty), w10 = tx * (1 - ty), w01 = (1 - tx) * ty, w11 = tx * ty;
    for (int c = 0; c < 3; ++c) {
      double a = w00 * a_[k][c] + w10 * a_[k + 1][c] + w01 * a_[k + n][c] + w11 * a_[k + n + 1][c];
      double b = w00 * b_[k][c] + w10 * b_[k + 1][c] + w01 * b_[k + n][c] + w11 * b_[k + n + 1][c];
      out[c] = a + dz * b;
    }
    return true;
  }

 private:
  Vec3 lo_{};
  double z0_ = 0, dx_ = 1, dy_ = 1;
  std::vector<Vec3> a_, b_;
};

}  // namespace ovpc::tiling
