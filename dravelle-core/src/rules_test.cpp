/*
 * Tests load_pack, rules_in_use and rules() on the built-in pack and on small hand-built
 * documents. The cases cover required and optional keys, repeated keys, unknown keys, the schema
 * tag and reader errors. pack_with and minimal_rule build the JSON text by splicing strings, so
 * each case differs from a valid pack by one edit. Where a key is at fault, the error is expected
 * to name it.
 */
#include "rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravelle {
namespace {

// A pack document around the given rule objects' text.
std::string pack_with(const std::string& rules_text, const std::string& schema = "dravelle-rules/1") {
  // The schema is spliced in raw, so a tag can hold any text, including JSON escapes that the
  // reader decodes.
  return R"({"schema":")" + schema + R"(","pack":"p","version":"1","rules":[)" + rules_text + "]}";
}

// A rule holding only the required keys, with `more` spliced in after them.
std::string minimal_rule(const std::string& more = "", const std::string& id = "r1") {
  // `more` goes after "explain" and must bring its own leading comma; an empty `more` gives a rule
  // with only the required keys. The action "trash" here is unrelated to the id "trash" that
  // rules_in_use drops.
  return R"({"id":")" + id +
         R"(","pack":"g","name":"N","match":"directory","verdict":"review","action":"trash",)"
         R"("regen":{"what":"W","cost":"C"},"explain":"E")" +
         more + "}";
}

TEST(Rules, BuiltinPackLoadsWholeAndInOrder) {
  auto pack = load_pack(kBuiltinPack);
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(pack->schema, "dravelle-rules/1");
  EXPECT_EQ(pack->pack, "core-macos");
  EXPECT_EQ(pack->version, "0.3.0");
  ASSERT_EQ(pack->rules.size(), 18u);
  // Index 11 is "trash", the rule that rules() later drops; the expected ids are listed in pack
  // order.
  const std::vector<std::string> ids = {
      "gradle-caches", "xcode-derived-data", "xcode-archives", "xcode-unavailable-simulators",
      "xcode-device-support", "coresimulator-devices", "user-caches", "user-logs", "npm-cache",
      "nuget-packages", "cocoapods-cache", "trash", "docker-unused", "claude-vm-bundle",
      "unity-project-library", "unity-editors", "time-machine-snapshots", "unknown-large"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(pack->rules[i].id, ids[i]);
    EXPECT_FALSE(pack->rules[i].verified);
  }
  // A tool rule has a command but no paths, and its guided action is what lets the scan offer it.
  const Rule& sims = pack->rules[3];
  ASSERT_TRUE(sims.command.has_value());
  EXPECT_EQ(*sims.command, (std::vector<std::string>{"xcrun", "simctl", "delete", "unavailable"}));
  EXPECT_TRUE(sims.paths.empty());
  EXPECT_EQ(sims.match, "tool");
  EXPECT_TRUE(is_guided(sims));
  EXPECT_EQ(*pack->rules[12].command, (std::vector<std::string>{"docker", "system", "prune"}));
  EXPECT_TRUE(is_guided(pack->rules[13]));   // guided-script
  EXPECT_FALSE(is_guided(pack->rules[0]));   // trash-children
  const Rule& unity = pack->rules[14];
  EXPECT_EQ(unity.paths, (std::vector<std::string>{"<project>/Library"}));
  EXPECT_EQ(unity.min_age_days, 14u);
  EXPECT_EQ(unity.requires_app_closed, (std::vector<std::string>{"Unity"}));
  EXPECT_EQ(pack->rules[4].min_age_days, 90u);
  // The catch-all rule has many paths but none of the optional extras.
  const Rule& unknown = pack->rules[17];
  EXPECT_EQ(unknown.paths.size(), 14u);
  EXPECT_TRUE(unknown.requires_app_closed.empty());
  EXPECT_EQ(unknown.min_age_days, 0u);
  EXPECT_FALSE(unknown.command.has_value());
  EXPECT_EQ(unknown.regen.what, "Unknown. Dravelle does not know what this folder is.");
}

// 17 is the built-in 18 minus "trash"; the first and last rules are unchanged.
TEST(Rules, InUseAreSeventeenWithoutTrash) {
  auto in_use = rules();
  ASSERT_TRUE(in_use) << in_use.error();
  ASSERT_EQ(in_use->size(), 17u);
  EXPECT_EQ(in_use->front().id, "gradle-caches");
  EXPECT_EQ(in_use->back().id, "unknown-large");
  for (const auto& r : *in_use) EXPECT_NE(r.id, "trash");
}

// "trash" appears twice and both copies are dropped. The near matches keep their order.
TEST(Rules, OnlyTheExactIdTrashIsDropped) {
  auto pack = load_pack(pack_with(minimal_rule("", "Trash") + "," + minimal_rule("", "trash") + "," +
                                  minimal_rule("", "trash ") + "," + minimal_rule("", "trash") + "," +
                                  minimal_rule("", "a")));
  ASSERT_TRUE(pack) << pack.error();
  auto in_use = rules_in_use(*pack);
  std::vector<std::string> ids;
  for (const auto& r : in_use) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Trash", "trash ", "a"}));
}

// An absent command and an explicit null both leave `command` empty.
TEST(Rules, OptionalKeysTakeTheirDefaults) {
  struct Case {
    const char* label;
    std::string more;
  };
  const std::vector<Case> cases = {
      {"absent", ""},
      {"command null", R"(,"command":null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto pack = load_pack(pack_with(minimal_rule(c.more)));
    ASSERT_TRUE(pack) << pack.error();
    const Rule& r = pack->rules.at(0);
    EXPECT_TRUE(r.paths.empty());
    EXPECT_TRUE(r.requires_app_closed.empty());
    EXPECT_EQ(r.min_age_days, 0u);
    EXPECT_FALSE(r.verified);
    EXPECT_FALSE(r.command.has_value());
  }
  // min_age_days is given the largest uint64 value (2^64 − 1) to show the full unsigned range is
  // read without loss.
  auto full = load_pack(pack_with(minimal_rule(
      R"(,"paths":["~/a","/b"],"requires_app_closed":["X"],"min_age_days":18446744073709551615,"verified":true,"command":["t","x"])")));
  ASSERT_TRUE(full) << full.error();
  const Rule& r = full->rules.at(0);
  EXPECT_EQ(r.paths, (std::vector<std::string>{"~/a", "/b"}));
  EXPECT_EQ(r.requires_app_closed, (std::vector<std::string>{"X"}));
  EXPECT_EQ(r.min_age_days, 18446744073709551615u);
  EXPECT_TRUE(r.verified);
  EXPECT_EQ(*r.command, (std::vector<std::string>{"t", "x"}));
  EXPECT_EQ(r.regen.what, "W");
  EXPECT_EQ(r.regen.cost, "C");
}

TEST(Rules, MissingRequiredKeyFailsNamingIt) {
  const std::string regen = R"("regen":{"what":"W","cost":"C"})";
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"id", R"("id":"r")"},           {"pack", R"("pack":"g")"},        {"name", R"("name":"N")"},
      {"match", R"("match":"children")"}, {"verdict", R"("verdict":"keep")"}, {"action", R"("action":"none")"},
      {"regen", regen},                 {"explain", R"("explain":"E")"}};
  // Each pass builds the rule without one required key.
  for (std::size_t skip = 0; skip < fields.size(); ++skip) {
    SCOPED_TRACE(fields[skip].first);
    std::string obj = "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i == skip) continue;
      // size() > 1 means a field follows the opening brace, so a comma is needed.
      if (obj.size() > 1) obj += ",";
      obj += fields[i].second;
    }
    obj += "}";
    auto pack = load_pack(pack_with(obj));
    ASSERT_FALSE(pack);
    EXPECT_NE(pack.error().find("missing field `" + fields[skip].first + "`"), std::string::npos) << pack.error();
  }
  // Missing keys in the nested regen record and at the pack level are named too.
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"what", pack_with(R"({"id":"r","pack":"g","name":"N","match":"m","verdict":"v","action":"a","regen":{"cost":"C"},"explain":"E"})")},
      {"cost", pack_with(R"({"id":"r","pack":"g","name":"N","match":"m","verdict":"v","action":"a","regen":{"what":"W"},"explain":"E"})")},
      {"schema", R"({"pack":"p","version":"1","rules":[]})"},
      {"pack", R"({"schema":"dravelle-rules/1","version":"1","rules":[]})"},
      {"version", R"({"schema":"dravelle-rules/1","pack":"p","rules":[]})"},
      {"rules", R"({"schema":"dravelle-rules/1","pack":"p","version":"1"})"},
  };
  for (const auto& [key, text] : docs) {
    SCOPED_TRACE(key);
    auto pack = load_pack(text);
    ASSERT_FALSE(pack);
    EXPECT_NE(pack.error().find("missing field `" + key + "`"), std::string::npos) << pack.error();
  }
}

// A known key given twice fails even when both values are equal, as with command null twice or
// min_age_days 1 twice. This holds in nested regen too.
TEST(Rules, KnownKeyGivenTwiceFailsNamingIt) {
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"id", pack_with(minimal_rule(R"(,"id":"again")"))},
      {"paths", pack_with(minimal_rule(R"(,"paths":[],"paths":["~/x"])"))},
      {"command", pack_with(minimal_rule(R"(,"command":null,"command":null)"))},
      {"min_age_days", pack_with(minimal_rule(R"(,"min_age_days":1,"min_age_days":1)"))},
      {"what", pack_with(R"({"id":"r","pack":"g","name":"N","match":"m","verdict":"v","action":"a","regen":{"what":"W","cost":"C","what":"X"},"explain":"E"})")},
      {"schema", R"({"schema":"dravelle-rules/1","schema":"dravelle-rules/1","pack":"p","version":"1","rules":[]})"},
      {"rules", R"({"schema":"dravelle-rules/1","pack":"p","version":"1","rules":[],"rules":[]})"},
  };
  for (const auto& [key, text] : docs) {
    SCOPED_TRACE(key);
    auto pack = load_pack(text);
    ASSERT_FALSE(pack);
    EXPECT_NE(pack.error().find("duplicate field `" + key + "`"), std::string::npos) << pack.error();
  }
}

// Unknown keys are skipped at every level even when repeated.
TEST(Rules, UnknownKeysAreIgnoredEvenRepeated) {
  std::string text = R"({"schema":"dravelle-rules/1","os":"macos","note":"n","os":"linux","pack":"p","version":"1","rules":[)" +
                     minimal_rule(R"(,"extra":1,"extra":{"deep":[1,2]},"regen2":null)") + "]}";
  // A repeated unknown key inside the nested regen record too.
  text.replace(text.find(R"("cost":"C")"), 10, R"("cost":"C","x":1,"x":2)");
  auto pack = load_pack(text);
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(pack->rules.at(0).regen.cost, "C");
  EXPECT_EQ(pack->rules.at(0).id, "r1");
}

// Tags that differ only in case or by a trailing space are refused, and so is an empty tag. The
// error shows the tag after JSON decoding.
TEST(Rules, OtherSchemaTagFailsWithTheTagAsRead) {
  for (const std::string tag : {"dravelle-rules/2", "Dravelle-rules/1", "", "dravelle-rules/1 ", "x\\u00e9"}) {
    SCOPED_TRACE(tag);
    auto pack = load_pack(pack_with(minimal_rule(), tag));
    ASSERT_FALSE(pack);
    std::string expected = tag == "x\\u00e9" ? std::string("x\xC3\xA9") : tag;
    EXPECT_EQ(pack.error(), "unsupported rule schema " + expected);
  }
}

// An empty `expect` is found in any text, so those cases only require a non-empty error.
TEST(Rules, MalformedTextFailsWithTheReadersDescription) {
  struct Case {
    const char* label;
    std::string text;
    std::string expect;  // part of the error
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"not json", "rules", ""},
      {"trailing text", pack_with(minimal_rule()) + " x", ""},
      {"top-level list", "[]", "expected a map"},
      {"rule is text", pack_with(R"("r")"), "expected a map"},
      {"negative age", pack_with(minimal_rule(R"(,"min_age_days":-1)")), "min_age_days"},
      {"paths as text", pack_with(minimal_rule(R"(,"paths":"~/x")")), "paths"},
      {"command of numbers", pack_with(minimal_rule(R"(,"command":[1])")), "command"},
      {"verified as text", pack_with(minimal_rule(R"(,"verified":"yes")")), "verified"},
      {"invalid utf-8", pack_with(minimal_rule(",\"note\":\"\xff\"")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto pack = load_pack(c.text);
    ASSERT_FALSE(pack);
    EXPECT_FALSE(pack.error().empty());
    EXPECT_NE(pack.error().find(c.expect), std::string::npos) << pack.error();
  }
}

// The tag is wrong and the rule lacks keys; the shape error wins because load_pack checks the
// shape first.
TEST(Rules, BrokenShapeIsReportedBeforeTheSchemaTag) {
  auto pack = load_pack(pack_with(R"({"id":"r"})", "other/1"));
  ASSERT_FALSE(pack);
  EXPECT_NE(pack.error().find("missing field `pack`"), std::string::npos) << pack.error();
}

// Empty strings, unknown match, verdict and action words, and two rules with the same empty id all
// load.
TEST(Rules, UnknownVocabularyIsAcceptedAsRead) {
  auto pack = load_pack(pack_with(
      R"({"id":"","pack":"","name":"","match":"weird","verdict":"SAFE","action":"zap","regen":{"what":"","cost":""},"explain":""},)" +
      minimal_rule("", "")));
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(pack->rules.at(0).match, "weird");
  EXPECT_EQ(pack->rules.size(), 2u);
}

}  // namespace
}  // namespace dravelle
