// Protection over generated paths: every path in or around a protected place is refused, near misses
// pass, and a clean run over such paths never hands one of them to the Trasher.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "clean.h"
#include "fixture_home.h"
#include "paths.h"
#include "protection.h"
#include "rules.h"
#include "scan.h"
#include "testkit.h"
#include "trash_fakes.h"

namespace {

namespace fs = std::filesystem;
using namespace dravelle;
using testkit::FixtureHome;
using testkit::read_file;
using testkit::tree_contents;
using testkit::write_file;

constexpr unsigned kSeed = 20261212;

// One path component: mostly plain, sometimes odd bytes (controls, invalid
// UTF-8, blanks, non-ASCII), never "/", "." or "..".
std::string segment(std::mt19937& rng) {
  static const std::vector<std::string> plain = {"a", "Cache", "node_modules", "x y", "2024", ".hidden", "Ωmega",
                                                 "config.json", "Build", "Documents", "Mail", "..."};
  std::uniform_int_distribution<int> pick(0, 3);
  if (pick(rng) != 0) return plain[std::uniform_int_distribution<std::size_t>(0, plain.size() - 1)(rng)];
  std::string s;
  const int len = std::uniform_int_distribution<int>(1, 8)(rng);
  for (int i = 0; i < len; ++i) {
    char c;
    do c = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(rng));
    while (c == '/');
    s += c;
  }
  if (s == "." || s == "..") s += "x";
  return s;
}

fs::path nested(std::mt19937& rng, fs::path base, int max_depth) {
  const int depth = std::uniform_int_distribution<int>(0, max_depth)(rng);
  for (int i = 0; i < depth; ++i) base /= segment(rng);
  return base;
}

// The canonical places of the table under `home`.
std::vector<std::pair<std::string, fs::path>> places_under(const fs::path& home) {
  std::vector<std::pair<std::string, fs::path>> out;
  for (const auto& p : protected_places()) out.emplace_back(std::string(p.place), fs::weakly_canonical(home / fs::path(p.place)));
  return out;
}

// Builds every protected place for real: folders, and the one file.
void build_places(const FixtureHome& fx) {
  for (const auto& p : protected_places()) {
    const fs::path at = fx / fs::path(p.place);
    if (at.filename() == "config.json")
      write_file(at, "{\"auths\": {}}");
    else
      write_file(at / "precious.txt", "precious " + std::string(p.place));
  }
}

TEST(ProtectionProperty, EveryPathInOrAroundAProtectedPlaceIsRefused) {
  FixtureHome fx;
  build_places(fx);
  const fs::path home = fx.home();
  const auto places = places_under(home);
  std::mt19937 rng(kSeed);
  std::size_t checked = 0;

  auto expect_refused_for_place = [&](const fs::path& path) {
    SCOPED_TRACE(path.string());
    const auto reason = protected_reason_ex(path, home, {}, {});
    ASSERT_TRUE(reason.has_value());
    // The reason names a place that the path lies in or contains.
    const std::string prefix = "protected: ~/";
    ASSERT_EQ(reason->rfind(prefix, 0), 0u) << *reason;
    const std::string named = reason->substr(prefix.size());
    const auto it = std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.first == named; });
    ASSERT_NE(it, places.end()) << *reason;
    EXPECT_TRUE(at_or_below(path, it->second) || at_or_below(it->second, path)) << *reason;
    ++checked;
  };

  for (const auto& [place, at] : places) {
    SCOPED_TRACE(place);
    // Inside the place, at any depth, with any bytes.
    for (int n = 0; n < 60; ++n) expect_refused_for_place(nested(rng, at, 5));
    // Every folder between the home folder and the place contains it.
    for (fs::path up = at.parent_path(); up != home && at_or_below(up, home); up = up.parent_path())
      expect_refused_for_place(up);
    // A ".." anywhere, even where the rest would pass, is refused first.
    for (int n = 0; n < 20; ++n) {
      fs::path p = nested(rng, home / "Library/Caches", 2) / ".." / fs::path(place);
      p = nested(rng, p, 2);
      SCOPED_TRACE(p.string());
      EXPECT_EQ(protected_reason_ex(p, home, {}, {}), std::optional<std::string>("contains .."));
      ++checked;
    }
  }
  EXPECT_EQ(protected_reason_ex(home, home, {}, {}), std::optional<std::string>("the home folder itself"));

  // Reached through links, as the caller resolves them: inside the place.
  for (const auto& [place, at] : places) {
    if (!fs::is_directory(at)) continue;
    const fs::path link = fx / "Library/Caches" / ("to-" + std::to_string(checked));
    fs::create_directories(link.parent_path());
    fs::create_symlink(at, link);
    for (int n = 0; n < 5; ++n) {
      const fs::path rel = nested(rng, fs::path(), 3);
      const fs::path through = rel.empty() ? link : link / rel;
      fs::create_directories(through);
      const auto resolved = resolve_for_protection(through);
      ASSERT_TRUE(resolved.has_value()) << through;
      if (rel.empty()) {
        // The link itself is judged as itself: it lies in the cache folder.
        EXPECT_EQ(*resolved, link);
        EXPECT_FALSE(protected_reason_ex(*resolved, home, {}, {}).has_value());
      } else {
        expect_refused_for_place(*resolved);
      }
    }
  }
  std::cout << "[ protection ] " << checked << " generated paths refused\n";
}

TEST(ProtectionProperty, NearMissesOfProtectedNamesPass) {
  FixtureHome fx;
  build_places(fx);
  const fs::path home = fx.home();
  std::mt19937 rng(kSeed + 1);
  for (const auto& p : protected_places()) {
    const fs::path at = home / fs::path(p.place);
    const std::string name = at.filename().string();
    const std::vector<std::string> misses = {name + " 2", name + "\xff", name + "x", "x" + name, name + ".bak",
                                             name.substr(0, name.size() - 1)};
    for (const auto& miss : misses) {
      const fs::path path = nested(rng, at.parent_path() / miss, 2);
      SCOPED_TRACE(path.string());
      EXPECT_EQ(protected_reason_ex(path, home, {}, {}), std::nullopt);
    }
  }
}

// A Trasher that records each path it is handed, resolved at that moment as
// the engine judges it, then moves it into a bin.
class RecordingTrasher : public Trasher {
 public:
  explicit RecordingTrasher(fs::path bin) : inner_(std::move(bin)) {}
  Result<std::optional<fs::path>> trash(const fs::path& path) const override {
    reached.push_back(resolve_for_protection(path).value_or(path));
    return inner_.trash(path);
  }
  mutable std::vector<fs::path> reached;

 private:
  testkit::FakeTrasher inner_;
};


TEST(ProtectionProperty, CleanRunNeverHandsAProtectedPathToTheTrasher) {
  FixtureHome fx;
  build_places(fx);
  const fs::path home = fx.home();
  auto rules = dravelle::rules();
  ASSERT_TRUE(rules.ok()) << rules.error();
  std::mt19937 rng(kSeed + 2);

  // Roots of rules of each kind: "trash" children, "trash-children" folders and
  // unknown folders in a root that holds a protected place.
  const std::vector<std::pair<std::string, fs::path>> rule_places = {
      {"user-caches", home / "Library/Caches"},
      {"xcode-derived-data", home / "Library/Developer/Xcode/DerivedData"},
      {"unknown-large", home / "Library/Application Support"},
      {"gradle-caches", home / ".gradle/caches"},
  };
  for (const auto& [rule, root] : rule_places) fs::create_directories(root);
  // Ordinary things to move, so the Trasher is asked at all.
  write_file(home / "Library/Caches/com.plain/f", "cache");
  write_file(home / "Library/Developer/Xcode/DerivedData/App-1/f", "build");

  Report report;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  auto add = [&](const std::string& rule, const std::string& path) {
    const std::string id = rule + "|" + path;
    if (!seen.insert(id).second) return;
    Item it;
    it.id = id;
    it.rule = rule;
    it.path = path;
    it.name = path;
    it.size_bytes = 1;
    report.items.push_back(it);
    ids.push_back(id);
  };

  int link_no = 0;
  for (const auto& p : protected_places()) {
    const fs::path at = home / fs::path(p.place);
    for (const auto& [rule, root] : rule_places) {
      for (int n = 0; n < 4; ++n) {
        // Something real inside the place (folders only).
        fs::path inside = at;
        if (fs::is_directory(at)) {
          inside = nested(rng, at, 3);
          fs::create_directories(inside);
        }
        add(rule, display(inside, home));
        add(rule, inside.string());
        // The same reached with ".." from the rule's root.
        add(rule, (root / ".." / fs::relative(inside, root.parent_path())).string());
        // Through a link placed in the rule's root.
        const fs::path link = root / ("link-" + std::to_string(link_no++));
        fs::create_symlink(at, link);
        if (fs::is_directory(at)) {
          add(rule, display(link / fs::relative(inside, at), home));
        }
        // The link itself: judged as itself, and moved as itself if at all.
        add(rule, display(link, home));
      }
      // Every folder from the home folder down to the place.
      for (fs::path up = at; at_or_below(up, home); up = up.parent_path()) {
        add(rule, display(up, home));
        if (up == home) break;
      }
    }
  }
  // Folders whose children are links to the places, for the rules that move children.
  for (const auto& p : protected_places()) {
    fs::create_symlink(home / fs::path(p.place),
                       home / "Library/Developer/Xcode/DerivedData" / ("child-" + std::to_string(link_no++)));
    fs::create_symlink(home / fs::path(p.place), home / ".gradle/caches" / ("child-" + std::to_string(link_no++)));
  }
  add("xcode-derived-data", "~/Library/Developer/Xcode/DerivedData");
  add("gradle-caches", "~/.gradle/caches");
  add("user-caches", "~/Library/Caches/com.plain");

  std::map<std::string, std::map<std::string, std::string>> before;
  for (const auto& p : protected_places()) before[std::string(p.place)] = tree_contents(home / fs::path(p.place));

  Options o;
  o.explicit_yes = ids;  // every id confirmed: only protection may stop them
  o.max_bytes = kMaxBytes;
  o.max_items = ids.size();
  RecordingTrasher trasher(fx.outside() / "bin");
  std::atomic<bool> cancel{false};
  const RunResult run = execute_with(home, *rules, report, ids, o, trasher, [](const ExecProgress&) {}, cancel);
  ASSERT_EQ(run.outcomes.size(), ids.size());
  ASSERT_FALSE(trasher.reached.empty());

  const auto places = places_under(home);
  for (const auto& r : trasher.reached) {
    SCOPED_TRACE(r.string());
    for (const auto& [place, at] : places) EXPECT_FALSE(at_or_below(r, at) || at_or_below(at, r)) << place;
    EXPECT_FALSE(has_dotdot(r));
  }
  for (const auto& p : protected_places()) {
    SCOPED_TRACE(p.place);
    EXPECT_EQ(tree_contents(home / fs::path(p.place)), before[std::string(p.place)]);
  }
  std::size_t refused = 0;
  for (const auto& out : run.outcomes) refused += out.status == "refused";
  std::cout << "[ protection ] " << ids.size() << " items, " << refused << " refused, " << trasher.reached.size()
            << " paths handed to the Trasher (links and plain caches only)\n";
}

}  // namespace
