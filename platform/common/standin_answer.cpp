#include "standin_answer.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kReportMark = "--- REPORT ---";
constexpr std::string_view kItemsMark = "--- ITEMS, largest first ---";
constexpr std::size_t kEchoChars = 200;


struct Proposal {
  std::string id;
  std::uint64_t size = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The verdicts that call an item safe to remove ("safe-rebuilds", "safe-stale"); "review" and "keep" are not.
bool safe(std::string_view verdict) { return verdict.starts_with("safe"); }

// The prompt's instructions: everything before its report or item list.
std::string_view instructions(std::string_view prompt) {
  const std::size_t at = std::min(prompt.find(kReportMark), prompt.find(kItemsMark));
  return at == std::string_view::npos ? prompt : prompt.substr(0, at);
}

// The items of a full report (JSON after the report mark) that it calls safe and cleanable, in report order.
void safe_report_items(std::string_view report_text, std::vector<Proposal>& out, std::string& report_id) {
  // Parsing never throws here and is not recursive, so deep or broken input only gives no items.
  const json report = json::parse(trim(report_text), nullptr, false);
  if (!report.is_object()) return;
  if (auto rid = report.find("report_id"); rid != report.end() && rid->is_string()) report_id = rid->get<std::string>();
  auto items = report.find("items");
  if (items == report.end() || !items->is_array()) return;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    auto verdict = item.find("verdict");
    auto clean = item.find("can_be_cleaned");
    auto size = item.find("size_bytes");
    if (id == item.end() || !id->is_string() || verdict == item.end() || !verdict->is_string() ||
        !safe(verdict->get_ref<const std::string&>()) || clean == item.end() || *clean != true)
      continue;
    out.push_back({id->get<std::string>(), size != item.end() && size->is_number_unsigned() ? size->get<std::uint64_t>() : 0});
  }
}

// The items of a compact list ("id | name | size | age | verdict | clean:yes"
// per line, largest first) with a safe verdict and marked cleanable. Names may hold " | ", so
// the verdict and the clean mark are read from the end of the line.
void safe_list_items(std::string_view list, std::vector<Proposal>& out) {
  std::size_t order = 0;
  while (!list.empty()) {
    const std::size_t eol = list.find('\n');
    std::string_view line = list.substr(0, eol);
    list = eol == std::string_view::npos ? std::string_view() : list.substr(eol + 1);
    std::vector<std::string_view> fields;
    for (std::size_t at; (at = line.find(" | ")) != std::string_view::npos; line.remove_prefix(at + 3))
      fields.push_back(line.substr(0, at));
    fields.push_back(line);
    if (fields.size() < 6) continue;
    const auto id = trim(fields.front());
    if (id.empty() || !safe(trim(fields[fields.size() - 2])) || trim(fields.back()) != "clean:yes") continue;
    // Already largest first: a falling number keeps that order through the sort.
    out.push_back({std::string(id), UINT64_MAX - order++});
  }
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string plan_answer(std::string_view prompt, std::string_view who) {
  std::vector<Proposal> proposals;
  std::string report_id;
  if (std::size_t at = prompt.find(kReportMark); at != std::string_view::npos)
    safe_report_items(prompt.substr(at + kReportMark.size()), proposals, report_id);
  else if (at = prompt.find(kItemsMark); at != std::string_view::npos)
    safe_list_items(prompt.substr(at + kItemsMark.size()), proposals);
  std::stable_sort(proposals.begin(), proposals.end(), [](const auto& a, const auto& b) { return a.size > b.size; });

  json plan = json::array();
  for (const auto& p : proposals) {
    json entry = json::object();
    entry["item_id"] = p.id;
    entry["action"] = "trash";
    entry["risk"] = "low";
    entry["reason"] = "The report marks it safe to move to the Trash.";
    plan.push_back(std::move(entry));
  }
  json reply = json::object();
  reply["schema"] = "dravelle-plan/1";
  if (!report_id.empty()) reply["report_id"] = report_id;
  reply["summary"] = "This plan comes from Dravelle's local stand-in for " + std::string(who) +
                     ", offline: it proposes only the items the report marks safe.";
  reply["plan"] = std::move(plan);
  return dump(reply);
}

std::string review_answer(std::string_view who) {
  json reply = json::object();
  reply["schema"] = "dravelle-review/1";
  reply["summary"] = "This review comes from Dravelle's local stand-in for " + std::string(who) +
                     ", offline. It flags nothing.";
  reply["flags"] = json::array();
  return dump(reply);
}

// The first `n` characters of UTF-8 text, never cutting a character in two.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) return s.substr(0, i);
  }
  return s;
}

std::string plain_answer(std::string_view prompt, std::string_view who) {
  std::string_view rest = trim(prompt);
  const std::string_view first = trim(rest.substr(0, rest.find('\n')));
  std::string out = "This is Dravelle's local stand-in for " + std::string(who) +
                    ": it answers offline and cannot think about questions.";
  if (!first.empty()) {
    const std::string_view shown = first_chars(first, kEchoChars);
    out += " Your question began: \"";
    out += shown;
    out += shown.size() < first.size() ? "...\"" : "\"";
  }
  return out;
}

}  // namespace

PromptKind prompt_kind(std::string_view prompt) {
  const std::string_view head = instructions(prompt);
  if (head.find("\"schema\":\"dravelle-review/1\"") != std::string_view::npos) return PromptKind::review;
  if (head.find("\"schema\":\"dravelle-plan/1\"") != std::string_view::npos) return PromptKind::plan;
  return PromptKind::plain;
}

std::string answer(std::string_view prompt, std::string_view who) {
  switch (prompt_kind(prompt)) {
    case PromptKind::plan: return plan_answer(prompt, who);
    case PromptKind::review: return review_answer(who);
    case PromptKind::plain: break;
  }
  return plain_answer(prompt, who);
}

}  // namespace standin
