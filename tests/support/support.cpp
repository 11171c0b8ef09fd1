/*
 * Gives tests scratch folders, whole-file reads and writes, and the paths fixed at build time
 * through macros. A ScratchDir owns its folder from construction to destruction, so paths taken
 * from it must not be used after it ends.
 */
#include "support/support.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace ov::testing {

ScratchDir::ScratchDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() /
             ("ov-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd()));
    std::error_code ec;
    // An existing folder gives false, so a name clash moves on to another name instead of sharing
    // the folder.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch folder");
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A test may have taken away its own rights to the folder, which would block removal. The
  // error_code forms keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::filesystem::path> corpus_dir() {
  std::error_code ec;
  std::filesystem::path p = OV_CORPUS_DIR;
  if (std::filesystem::is_directory(p, ec)) return std::filesystem::weakly_canonical(p, ec);
  return std::nullopt;
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  // A bare file name has no parent, and there is nothing to create then.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::filesystem::path resource_dir() { return OV_RESOURCE_DIR; }

std::filesystem::path bin_dir() { return std::filesystem::path(OV_BINARY_DIR) / "bin"; }

}  // namespace ov::testing
