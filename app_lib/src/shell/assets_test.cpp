/*
 * Builds small Brotli streams in memory, describes them as `EmbeddedFile` entries and checks what
 * `AssetStore` makes of them: lookups that hit, lookups that fall back to the page, and tables it
 * must refuse. The entries hold plain pointers into the compressed vectors, so those vectors have
 * to live through the call to `load`. The last test loads the program's own table and compares it
 * with the interface directory on disk.
 */
#include "shell/assets.h"

#include <filesystem>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace ov::shell {
namespace {

// `size` goes in as the room in the buffer and comes back as the bytes written, so the final
// resize cuts off the unused tail. A non-void helper cannot use ASSERT, hence EXPECT.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, LooksUpByPathAndAnswersThePageOtherwise) {
  const auto page = brotli("<html>page</html>");
  const auto script = brotli("console.log(1)");
  // The last number is the length of the plain text: 6 + 4 + 7 = 17 for the page and 14 for the
  // script.
  const EmbeddedFile files[] = {{"/index.html", page.data(), page.size(), 17},
                                {"/assets/index.js", script.data(), script.size(), 14}};
  auto store = AssetStore::load(files);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->lookup("/assets/index.js").bytes, "console.log(1)");
  EXPECT_EQ(store->lookup("/assets/index.js").mime, "text/javascript");
  EXPECT_EQ(store->lookup("/assets/index.js?v=2#x").bytes, "console.log(1)");
  // Apart from the page's own path, these miss because the match is exact: case counts, ".." is
  // not resolved and a longer path does not match its prefix.
  for (std::string_view other : {"/", "", "/index.html", "/no/such/path", "/assets/", "/assets/index.js/x",
                                 "/ASSETS/INDEX.JS", "/assets/../index.html"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(store->lookup(other).path, "/index.html");
    EXPECT_EQ(store->lookup(other).bytes, "<html>page</html>");
    EXPECT_EQ(store->lookup(other).mime, "text/html");
  }
}

TEST(Assets, RefusesBrokenFilesAndAMissingPage) {
  const auto page = brotli("<html>page</html>");
  const auto script = brotli("console.log(1)");
  auto truncated = script;
  truncated.resize(truncated.size() / 2);
  // With 10 recorded, the 17 bytes do not fit and the stream counts as corrupt. With 18 they fit,
  // and only the size comparison finds the difference.
  struct Case {
    const char* what;
    std::vector<EmbeddedFile> files;
    const char* error;
  } cases[] = {
      {"no page", {{"/assets/index.js", script.data(), script.size(), 14}}, "interface file /index.html is missing"},
      {"truncated", {{"/index.html", page.data(), page.size(), 17}, {"/a.js", truncated.data(), truncated.size(), 14}},
       "interface file /a.js: brotli: corrupt stream"},
      {"longer than recorded", {{"/index.html", page.data(), page.size(), 10}},
       "interface file /index.html: brotli: corrupt stream"},
      {"shorter than recorded", {{"/index.html", page.data(), page.size(), 18}},
       "interface file /index.html: brotli: 17 bytes instead of 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = AssetStore::load(c.files);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), c.error);
  }
}

TEST(Assets, MimeTypes) {
  // The extension is matched without regard to case, and a dot in a directory name
  // ("/dir.d/noext") does not start one.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},        {"/assets/index.js", "text/javascript"},
      {"/assets/index.css", "text/css"},   {"/a/b.SVG", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},          {"/data.json", "application/json"},
      {"/noext", "application/octet-stream"}, {"/dir.d/noext", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type(path), type) << path;
}

// The program's own table holds every built interface file, byte for byte.
TEST(Assets, EmbeddedFilesAreTheBuiltInterface) {
  const std::filesystem::path dist = OV_INTERFACE_DIST;
  auto store = AssetStore::load(embedded_files());
  ASSERT_TRUE(store) << store.error();
  std::size_t on_disk = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++on_disk;
    // Table paths start at the root with forward slashes, so the relative path is brought to that
    // form.
    const auto path = "/" + std::filesystem::relative(e.path(), dist).generic_string();
    SCOPED_TRACE(path);
    const auto& asset = store->lookup(path);
    // A file missing from the table would be answered with the page, so the path has to be
    // compared as well as the bytes.
    EXPECT_EQ(asset.path, path);
    EXPECT_EQ(asset.bytes, testing::read_file(e.path()));
  }
  // Each file on disk was found under its own path, so equal counts mean the table holds nothing
  // else.
  EXPECT_EQ(store->size(), on_disk);
  for (const char* name : {"/index.html", "/assets/index.css", "/assets/index.js", "/assets/dialog.js",
                           "/assets/opener.js", "/assets/webview.js"})
    EXPECT_EQ(store->lookup(name).path, name);
}

}  // namespace
}  // namespace ov::shell
