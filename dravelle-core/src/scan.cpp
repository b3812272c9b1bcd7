#include "scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "guide.h"
#include "json_read.h"
#include "paths.h"
#include "process.h"
#include "project_roots.h"
#include "protection.h"
#include "tree_walk.h"

namespace dravelle {

namespace fs = std::filesystem;

void to_json(nlohmann::ordered_json& j, const Progress& v) {
  j = nlohmann::ordered_json::object();
  j["rule_index"] = v.rule_index;
  j["rule_total"] = v.rule_total;
  j["rule_name"] = v.rule_name;
  j["current_path"] = v.current_path;
  j["found_bytes"] = v.found_bytes;
  j["items_found"] = v.items_found;
}

void to_json(nlohmann::ordered_json& j, const Item& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["rule"] = v.rule;
  j["pack"] = v.pack;
  j["name"] = v.name;
  j["path"] = v.path;
  j["size_bytes"] = v.size_bytes;
  j["size_known"] = v.size_known;
  j["verdict"] = v.verdict;
  j["action"] = v.action;
  j["age_days"] = v.age_days;
  j["regen_cost"] = v.regen_cost;
  j["explain"] = v.explain;
  j["selectable"] = v.selectable;
  j["verified"] = v.verified;
  j["requires_closed"] = v.requires_closed;
  j["guide"] = v.guide;
  j["command"] = jsonr::or_null(v.command);
  j["blocked_reason"] = jsonr::or_null(v.blocked_reason);
}

void to_json(nlohmann::ordered_json& j, const Report& v) {
  j = nlohmann::ordered_json::object();
  j["schema"] = v.schema;
  auto items = nlohmann::ordered_json::array();
  for (const auto& it : v.items) items.push_back(it);
  j["items"] = std::move(items);
  auto large = nlohmann::ordered_json::array();
  for (const auto& [path, bytes] : v.unmatched_large) large.push_back(nlohmann::ordered_json::array({path, bytes}));
  j["unmatched_large"] = std::move(large);
  j["total_bytes"] = v.total_bytes;
  j["skipped"] = v.skipped;
}

const Item* find_item(const Report& report, std::string_view id) {
  auto it = std::find_if(report.items.begin(), report.items.end(), [&](const Item& i) { return i.id == id; });
  return it == report.items.end() ? nullptr : &*it;
}

bool is_selectable(const Rule& rule, const std::optional<std::string>& blocked_reason) {
  return !blocked_reason && !is_guided(rule) && rule.verdict != "keep" && rule.verdict != "blocked" &&
         rule.action != "none";
}

namespace {

const char* const kToolPath = "Uses the tool already installed on your Mac";
constexpr std::uint32_t kAgeBudget = 20000;  // entries looked at for an item's age

// Whether a status can be read for `p`, links followed; any kind of entry counts.
bool exists_following(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// The tool is the command's first word: a path when it holds "/", else looked
// for in PATH's folders and then the usual install places. Only looked at,
// never run.
bool tool_installed(const std::string& word) {
  if (word.find('/') != std::string::npos) return exists_following(word);
  std::vector<std::string> dirs;
  const char* env = std::getenv("PATH");
  const std::string path_var = env ? env : "";
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = path_var.find(':', start);
    dirs.push_back(path_var.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  for (const char* d : {"/usr/bin", "/usr/local/bin", "/opt/homebrew/bin"}) dirs.emplace_back(d);
  for (const auto& d : dirs) {
    if (exists_following(fs::path(d) / word)) return true;
  }
  return false;
}

class Walk {
 public:
  Walk(const fs::path& home, const ScanOptions& options, const ScanProgressFn& progress,
       const std::atomic<bool>& cancel, std::uint64_t rule_total)
      : home_(home), options_(options), progress_(progress), cancel_(cancel), rule_total_(rule_total) {}

  bool cancelled() const { return cancel_.load(std::memory_order_relaxed); }

  // False when cancelled.
  bool rule(std::uint64_t index, const Rule& r) {
    if (cancelled()) return false;
    index_ = index;
    rule_ = &r;
    report("");
    roots_ = rule_roots(r, home_, options_.project_roots);
    if (r.match == "project-child") return project_children();
    if (!r.paths.empty()) return paths();
    if (is_guided(r) && r.command && !r.command->empty() && tool_installed(r.command->front())) tool_item();
    return true;
  }

  Report finish() {
    out_.skipped = take_denied(home_);
    return std::move(out_);
  }

 private:
  void report(const std::string& current) {
    if (!progress_) return;
    Progress p;
    p.rule_index = index_;
    p.rule_total = rule_total_;
    p.rule_name = rule_->name;
    p.current_path = current;
    p.found_bytes = out_.total_bytes;
    p.items_found = out_.items.size();
    progress_(p);
  }

  bool paths() {
    const Rule& r = *rule_;
    for (const auto& text : r.paths) {
      if (!text.empty() && text.front() == '<') continue;
      const fs::path p = expand(text, home_);
      if (!entry_exists(p)) continue;
      report(display(p, home_));
      if (r.match == "directory") {
        const TreeFacts facts = measure(p, nullptr);
        if (facts.bytes != 0) place_item(p, r.name, facts, age_now(facts.newest));
      } else if (r.match == "children") {
        if (!children(p)) return false;
      }
    }
    return true;
  }

  bool children(const fs::path& dir) {
    const Rule& r = *rule_;
    const auto names = sorted_names(dir);
    if (!names) return true;
    for (const auto& n : *names) {
      if (cancelled()) return false;
      const fs::path entry = dir / n;
      // The age test is cheap (bounded); sizing is not, so young entries are
      // never sized: the one walk settles the age within its budget first and
      // goes on sizing only for an entry old enough. A small entry is whole by
      // then, so the walk that aged it also sized it.
      std::uint64_t age = 0;
      bool old_enough = false;
      const TreeFacts facts = measure(entry, [&](const std::optional<FileTime>& newest) {
        age = age_now(newest);
        if (age < r.min_age_days) return false;
        report(display(entry, home_));
        old_enough = true;
        return true;
      });
      if (old_enough && facts.bytes != 0) place_item(entry, r.name, facts, age);
    }
    return true;
  }

  bool project_children() {
    const Rule& r = *rule_;
    for (const auto& candidate : roots_.roots) {
      if (cancelled()) return false;
      report(display(candidate, home_));
      const TreeFacts facts = measure(candidate, nullptr);
      if (facts.bytes == 0) continue;
      const std::uint64_t age = age_now(facts.newest);
      if (age < r.min_age_days) continue;
      // The candidate's parent is the Unity project folder.
      const std::string project = proc::lossy_utf8(candidate.parent_path().filename().native());
      place_item(candidate, r.name + ": " + project, facts, age);
    }
    return true;
  }

  Item base_item(std::string id, std::string name, std::string path) const {
    const Rule& r = *rule_;
    Item it;
    it.id = std::move(id);
    it.rule = r.id;
    it.pack = r.pack;
    it.name = std::move(name);
    it.path = std::move(path);
    it.verdict = r.verdict;
    it.action = r.action;
    it.regen_cost = r.regen.cost;
    it.explain = r.explain;
    it.verified = r.verified;
    it.requires_closed = r.requires_app_closed;
    if (is_guided(r)) {
      auto g = guide::guided_steps(r);
      it.guide = std::move(g.steps);
      it.command = std::move(g.command);
    }
    return it;
  }

  // Size, newest time within the age budget and precious content of the tree
  // at `p`, in one walk; `settled` as in WalkWants.
  TreeFacts measure(const fs::path& p, std::function<bool(const std::optional<FileTime>&)> settled) {
    std::uint32_t budget = kAgeBudget;
    WalkWants w;
    w.size = true;
    w.budget = &budget;
    w.precious_depth = static_cast<int>(kPreciousDepth);
    w.cancel = &cancel_;
    w.settled = std::move(settled);
    return walk_tree(p, w);
  }

  static std::uint64_t age_now(const std::optional<FileTime>& newest) {
    return age_days(newest, static_cast<std::int64_t>(epoch_seconds()));
  }

  // `facts` come from a walk of `found` itself, which the resolved path names
  // (links size 0 and never get here).
  void place_item(const fs::path& found, std::string name, const TreeFacts& facts, std::uint64_t age) {
    const std::uint64_t size = facts.bytes;
    std::optional<std::string> blocked;
    const auto resolved = resolve_for_protection(found);
    if (resolved) {
      blocked = protected_reason_known(*resolved, home_, roots_.roots, roots_.extra, facts.precious);
    } else {
      blocked = "unreadable";
    }
    const std::string shown = display(found, home_);
    Item it = base_item(rule_->id + "|" + shown, std::move(name), shown);
    it.size_bytes = size;
    it.size_known = true;
    it.age_days = age;
    it.selectable = is_selectable(*rule_, blocked);
    it.blocked_reason = std::move(blocked);
    // An empty path never matches again, so a clean refuses what the scan could not resolve.
    it.resolved = resolved.value_or(fs::path());
    push(std::move(it));
  }

  void tool_item() {
    Item it = base_item(rule_->id + "|tool", rule_->name, kToolPath);
    it.size_bytes = 0;
    it.size_known = false;
    it.age_days = 0;
    it.selectable = is_selectable(*rule_, std::nullopt);
    // Its path is a note, not a place: whatever a clean finds under that name is not it.
    it.resolved = fs::path();
    push(std::move(it));
  }

  void push(Item it) {
    out_.total_bytes += it.size_bytes;
    out_.items.push_back(std::move(it));
  }

  const fs::path& home_;
  const ScanOptions& options_;
  const ScanProgressFn& progress_;
  const std::atomic<bool>& cancel_;
  const std::uint64_t rule_total_;
  std::uint64_t index_ = 0;
  const Rule* rule_ = nullptr;
  RuleRoots roots_;
  Report out_;
};

}  // namespace

Result<Report> scan_with(const fs::path& home, const std::vector<Rule>& rules, const ScanOptions& options,
                         const ScanProgressFn& progress, const std::atomic<bool>& cancel) {
  // Notes left on this thread by earlier work must not reach this report.
  (void)take_denied(home);
  // Stored project folders may have been edited by hand since they were added.
  ScanOptions checked = options;
  checked.project_roots = usable_project_roots(home, options.project_roots);
  Walk walk(home, checked, progress, cancel, rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!walk.rule(i, rules[i])) return fail("cancelled");
  }
  if (walk.cancelled()) return fail("cancelled");
  return walk.finish();
}

}  // namespace dravelle
