/*
 * Checks the packed page files against the UI source folder, exact lookup, the detection of
 * damaged streams and content types, plus the configuration values compiled into the program.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "assets.h"
#include "config.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

namespace fs = std::filesystem;

TEST(Assets, EveryPageFileIsPackedCompressedAndUnpacksToItsSource) {
  std::set<std::string> expected;
  for (const auto& e : fs::directory_iterator(DRAVELLE_UI_DIR)) {
    const auto ext = e.path().extension();
    // Only .html, .js and .css files count, so the packed set must equal exactly those source
    // files.
    if (e.is_regular_file() && (ext == ".html" || ext == ".js" || ext == ".css"))
      expected.insert("/" + e.path().filename().string());
  }
  ASSERT_TRUE(expected.count("/index.html"));
  std::set<std::string> packed;
  for (const auto& a : packed_assets()) packed.insert(std::string(a.path));
  EXPECT_EQ(packed, expected);
  for (const auto& path : expected) {
    SCOPED_TRACE(path);
    const PackedAsset* a = find_asset(path);
    ASSERT_NE(a, nullptr);
    auto bytes = unpack(*a);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, testkit::read_file(fs::path(DRAVELLE_UI_DIR) / path.substr(1)));
    // Files over 4096 bytes must be stored in under half their size: 10000 raw bytes must pack
    // below 5000.
    if (a->raw_size > 4096) {
      EXPECT_LT(a->size, a->raw_size / 2) << "stored compressed";
    }
  }
}

TEST(Assets, LookupIsExactAndTheRootIsTheIndex) {
  EXPECT_EQ(find_asset("/"), find_asset("/index.html"));
  // Matching is exact: case, a trailing slash, a missing leading slash, a parent step and the
  // empty path all miss.
  for (const char* missing : {"/missing.js", "index.html", "/INDEX.HTML", "/index.html/", "/../ui/index.html", ""}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(find_asset(missing), nullptr);
  }
}

TEST(Assets, DamagedStreamIsAnErrorNotAPage) {
  const PackedAsset* index = find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  PackedAsset cut = *index;
  // Half the stream cannot decode fully, so either the decoder or the size check fails.
  cut.size /= 2;
  EXPECT_FALSE(unpack(cut));
  PackedAsset wrong = *index;
  // The stream still decodes, but to one byte fewer than is now recorded, so the written-size
  // check fails.
  wrong.raw_size += 1;
  EXPECT_FALSE(unpack(wrong));
}

TEST(Assets, ContentTypesByExtension) {
  EXPECT_EQ(mime_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type("/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type("/blob"), "application/octet-stream");
}

TEST(Config, BuiltOnItsOwnThreadWithTheCompiledInValues) {
  // The configuration is built on a separate thread; the values checked are those compiled into
  // the program.
  auto c = build_config_on_thread();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->product_name, "Dravelle");
  EXPECT_EQ(c->version, "0.5.0");
  EXPECT_EQ(c->identifier, "com.orvanta.dravelle");
  EXPECT_EQ(c->content_security_policy, "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'");
  EXPECT_EQ(c->window.label, "main");
  EXPECT_EQ(c->window.title, "Dravelle");
  EXPECT_EQ(c->window.page, "index.html");
  EXPECT_EQ(std::make_pair(c->window.width, c->window.height), std::make_pair(1100, 760));
  EXPECT_EQ(std::make_pair(c->window.min_width, c->window.min_height), std::make_pair(720, 520));
}

}  // namespace
}  // namespace dravelle::app
