#pragma once
/// The application handle: what commands need to know about the running program.

#include <expected>
#include <filesystem>
#include <string>

namespace ov::convert {

/// Identifies the running application; the engines are found through its resource folder.
class AppHandle {
 public:
  explicit AppHandle(std::filesystem::path resource_dir) : resource_dir_(std::move(resource_dir)) {}
  /// The application's resource folder (engines, data folders, scripts).
  const std::filesystem::path& resource_dir() const { return resource_dir_; }

 private:
  std::filesystem::path resource_dir_;
};

/// Finds the resource folder of this executable: `<exe dir>/resources` (a build tree), then
/// `<exe dir>/../share/orvane-tile-converter` (an installed layout). Fails with "resource dir"
/// when the executable's own location cannot be read.
std::expected<std::filesystem::path, std::string> find_resource_dir();

}  // namespace ov::convert
