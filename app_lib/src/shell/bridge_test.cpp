/*
 * Holds the bridge to its exact texts, since the page depends on them: decoded fields, error
 * messages, event scripts and command answers are mostly compared in full. Each test feeds literal
 * input to one of the free functions and needs no window or running page. The address and pattern
 * tests pair inputs that must pass with near misses that must not.
 */
#include "shell/bridge.h"

#include <fnmatch.h>

#include <gtest/gtest.h>

namespace ov::shell {
namespace {

TEST(Bridge, DecodesEveryMessage) {
  auto invoke = decode_message(R"({"kind":"invoke","cmd":"inspect_path","args":{"path":"/a b/c.tif"}})");
  ASSERT_TRUE(invoke) << invoke.error();
  const auto& i = std::get<InvokeMessage>(*invoke);
  EXPECT_EQ(i.cmd, "inspect_path");
  // The arguments come back as compact JSON text, not as a parsed object, so the comparison is
  // with the string itself.
  EXPECT_EQ(i.args, R"({"path":"/a b/c.tif"})");

  // Leaving out `args` must give an empty object, so the dispatcher still receives valid JSON.
  auto bare = decode_message(R"({"kind":"invoke","cmd":"cancel_file"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<InvokeMessage>(*bare).args, "{}");

  auto dialog = decode_message(
      R"({"kind":"dialog","options":{"multiple":true,"directory":false,"title":"Pick",)"
      R"("filters":[{"name":"Maps","extensions":["tif","mbtiles"]}]}})");
  ASSERT_TRUE(dialog) << dialog.error();
  const auto& d = std::get<DialogMessage>(*dialog).options;
  EXPECT_TRUE(d.multiple);
  EXPECT_FALSE(d.directory);
  // The title is optional, so this also fails when it was not set at all.
  EXPECT_EQ(d.title, "Pick");
  ASSERT_EQ(d.filters.size(), 1u);
  EXPECT_EQ(d.filters[0].name, "Maps");
  EXPECT_EQ(d.filters[0].extensions, (std::vector<std::string>{"tif", "mbtiles"}));

  auto folder = decode_message(R"({"kind":"dialog","options":{"multiple":false,"directory":true}})");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(std::get<DialogMessage>(*folder).options.directory);
  // An absent title stays unset instead of becoming an empty string; the dialog then picks its own
  // wording.
  EXPECT_FALSE(std::get<DialogMessage>(*folder).options.title);

  auto open = decode_message(R"({"kind":"open","url":"https://example.com/x"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<OpenMessage>(*open).url, "https://example.com/x");

  auto launch = decode_message(R"({"kind":"launch_paths"})");
  ASSERT_TRUE(launch);
  EXPECT_TRUE(std::holds_alternative<LaunchPathsMessage>(*launch));

  // Both kinds carry the same field and differ only in the action, so one loop covers them. The
  // space in the path must survive.
  for (auto [text, action] : {std::pair{R"({"kind":"open_output","path":"/o/a b.pmtiles"})", OutputAction::open},
                              std::pair{R"({"kind":"show_output","path":"/o/a b.pmtiles"})", OutputAction::show}}) {
    auto out = decode_message(text);
    ASSERT_TRUE(out) << text;
    EXPECT_EQ(std::get<OutputMessage>(*out).action, action);
    EXPECT_EQ(std::get<OutputMessage>(*out).path, "/o/a b.pmtiles");
  }
}

TEST(Bridge, RefusesMalformedMessages) {
  // Each input breaks one rule. A field of the wrong type gets the same text as a missing one for
  // `cmd` and `path`, while dialog options name the type they expect.
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "invalid bridge message: expected an object"},
      {R"({"cmd":"x"})", "invalid bridge message: missing `kind`"},
      {R"({"kind":"invoke","args":{}})", "invalid bridge message: missing `cmd`"},
      {R"({"kind":"invoke","cmd":3})", "invalid bridge message: missing `cmd`"},
      {R"({"kind":"open"})", "invalid bridge message: missing `url`"},
      {R"({"kind":"dialog","options":{"multiple":"yes"}})", "invalid bridge message: `multiple` must be a boolean"},
      {R"({"kind":"dialog","options":{"title":5}})", "invalid bridge message: `title` must be a string"},
      {R"({"kind":"dialog","options":{"filters":[{"name":"Maps"}]}})",
       "invalid bridge message: a filter needs a `name` and a list of `extensions`"},
      {R"({"kind":"dialog","options":{"filters":[{"name":"Maps","extensions":[1]}]}})",
       "invalid bridge message: an extension must be a string"},
      {R"({"kind":"teleport"})", "invalid bridge message: unknown kind `teleport`"},
      {R"({"kind":"open_output"})", "invalid bridge message: missing `path`"},
      {R"({"kind":"show_output","path":["/a"]})", "invalid bridge message: missing `path`"},
  };
  for (const auto& [text, error] : cases) {
    auto m = decode_message(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error(), error) << text;
  }
  // The rest of this text is written by the JSON library, so only the start is compared.
  EXPECT_TRUE(decode_message("{").error().starts_with("invalid bridge message: [json.exception.parse_error"));
}

TEST(Bridge, OnlyWebAddressesAreOpened) {
  // Upper case in scheme and host is accepted, and so is a bracketed IPv6 host with a port.
  for (const char* yes : {"http://example.com", "https://example.com/a?b#c", "HTTPS://Example.com/", "http://[::1]:8/"})
    EXPECT_TRUE(is_web_address(yes)) << yes;
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com", "mailto:a@b.c", "http:/x",
                         "https:", "example.com", "", "data:text/html,x", "ov://app/index.html", " http://x.y"})
    EXPECT_FALSE(is_web_address(no)) << no;
  EXPECT_EQ(only_web_addresses, "only http and https addresses can be opened");
}

TEST(Bridge, AppAddresses) {
  for (const char* yes : {"ov://app/index.html", "ov://app/", "ov://app", "ov://app/assets/index.js?x=1"})
    EXPECT_TRUE(is_app_address(yes)) << yes;
  for (const char* no : {"ov://other/index.html", "https://app/index.html", "file:///app/index.html", "ov:app", ""})
    EXPECT_FALSE(is_app_address(no)) << no;
}

TEST(Bridge, EventScriptCarriesNameAndPayloadAsJson) {
  // The quotes in the id must come out escaped, while "</script>" passes unchanged. The expected
  // text has the keys as written here (id, fraction, stage), not sorted, so it also relies on
  // `Json` keeping insertion order.
  Json payload = {{"id", "job \"1\"</script>"}, {"fraction", 0.5}, {"stage", "Done"}};
  EXPECT_EQ(event_script("convert:progress", payload),
            R"(window.__OV_EVENT__ && window.__OV_EVENT__("convert:progress", )"
            R"({"id":"job \"1\"</script>","fraction":0.5,"stage":"Done"}))");
  // Text that is not UTF-8 still makes a script, with U+FFFD in its place.
  Json bad = {{"path", std::string("/tmp/\xff.tif")}};
  // EF BF BD is U+FFFD in UTF-8; it replaces the single byte FF.
  EXPECT_EQ(event_script("x", bad), "window.__OV_EVENT__ && window.__OV_EVENT__(\"x\", {\"path\":\"/tmp/\xEF\xBF\xBD.tif\"})");
}

TEST(Bridge, CommandAnswersSayOkOrTheFailureAndWhetherItIsACancellation) {
  using platform::Failure;
  using Answer = std::expected<Json, Failure>;
  // Answers are compared as encoded text, which fixes the key names and their order too. The two
  // "cancelled" cases have the same message and differ only in the flag, which comes from the kind
  // of failure.
  const struct {
    Answer answer;
    std::string want;
  } cases[] = {
      {Answer(Json{{"outputPath", "/o/a.pmtiles"}, {"outputBytes", 7}}), R"({"ok":{"outputPath":"/o/a.pmtiles","outputBytes":7}})"},
      {Answer(Json(nullptr)), R"({"ok":null})"},
      {Answer(std::unexpected(Failure::cancellation())), R"({"error":"cancelled","cancelled":true})"},
      // A text is a failure whatever it says, also one that names a file "cancelled".
      {Answer(std::unexpected(Failure("cancelled"))), R"({"error":"cancelled","cancelled":false})"},
      {Answer(std::unexpected(Failure("gdalinfo failed: cancelled.tif: not recognized"))),
       R"({"error":"gdalinfo failed: cancelled.tif: not recognized","cancelled":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(command_answer(c.answer)), c.want);
}

TEST(Bridge, PathsFromUriList) {
  // Seven entries give three paths, in their original order: the comment, the empty line, the
  // https address and the plain text drop out. "%C3%BC" decodes to "ü", while "%FF" is not UTF-8
  // and becomes U+FFFD.
  EXPECT_EQ(paths_from_uris({"file:///tmp/city.tif", "# a comment", "", "https://example.com/a.tif",
                             "file:///tmp/with%20space/Z%C3%BCrich", "file:///tmp/%FF.tif", "not a uri"}),
            (std::vector<std::string>{"/tmp/city.tif", "/tmp/with space/Zürich", "/tmp/\xEF\xBF\xBD.tif"}));
}

TEST(Bridge, ExtensionPatternsIgnoreCase) {
  // These three cover a bare extension, a leading dot with a digit that stays as it is, and a
  // leading "*.".
  EXPECT_EQ(extension_pattern("tif"), "*.[tT][iI][fF]");
  EXPECT_EQ(extension_pattern(".3tz"), "*.3[tT][zZ]");
  EXPECT_EQ(extension_pattern("*.laz"), "*.[lL][aA][zZ]");
  // The pattern is run through a real glob matcher, so the test covers what it matches and not
  // just how it is spelled.
  const auto tif = extension_pattern("tif");
  for (const char* name : {"a.tif", "B.TIF", "c.Tif", "x.y.tif"}) EXPECT_EQ(fnmatch(tif.c_str(), name, 0), 0) << name;
  // The pattern has to cover the whole name, which rules out "a.tiff" and "a.tif.txt"; "tif" fails
  // because the dot is required.
  for (const char* name : {"a.tiff", "tif", "a.tif.txt", "a.gif"}) EXPECT_NE(fnmatch(tif.c_str(), name, 0), 0) << name;
}

}  // namespace
}  // namespace ov::shell
