#include "convert/app_handle.h"

#include <system_error>

namespace ov::convert {

std::expected<std::filesystem::path, std::string> find_resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::unexpected(std::string("resource dir"));
  const auto dir = exe.parent_path();
  const std::filesystem::path candidates[] = {dir / "resources", dir / ".." / "share" / "orvane-tile-converter"};
  for (const auto& c : candidates) {
    if (std::filesystem::is_directory(c, ec)) return std::filesystem::weakly_canonical(c, ec);
  }
  return candidates[0];
}

}  // namespace ov::convert
