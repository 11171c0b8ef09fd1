#pragma once
/// Helpers shared by the C++ tests: scratch folders, the sample corpus, small file writers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ov::testing {

/// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// The shared sample corpus beside the project's root, or nothing when it is absent.
std::optional<std::filesystem::path> corpus_dir();

/// Skips the running test, saying so, when the corpus is absent; else answers its folder.
#define OV_REQUIRE_CORPUS(var)                                                        \
  auto var##_opt = ::ov::testing::corpus_dir();                                       \
  if (!var##_opt) GTEST_SKIP() << "sample corpus not found beside the project root"; \
  const std::filesystem::path var = *var##_opt

/// Writes bytes to a file, creating parent folders.
void write_file(const std::filesystem::path& p, std::string_view bytes);

/// Reads a whole file.
std::string read_file(const std::filesystem::path& p);

/// The resource folder assembled in the build tree.
std::filesystem::path resource_dir();

/// The build tree's folder of executables.
std::filesystem::path bin_dir();

}  // namespace ov::testing
