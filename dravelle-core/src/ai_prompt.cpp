/*
 * Builds the prompt texts sent to an AI about a scan. Most prompts are fixed instructions joined
 * to ready-made report JSON after a separator line, optionally wrapped for a pasted chat or a file
 * hand-off. explain_prompt and vantrel_prompt read the Report themselves and pass each item's own
 * texts through redact with the home folder. vantrel_prompt builds a short list sorted by size and
 * capped at 4000 characters, giving hidden items aliases numbered in report order. char_count and
 * first_chars measure and cut by UTF-8 character rather than by byte.
 */
#include "ai_prompt.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "ai_report.h"

namespace dravelle::ai {

// The reply shape asked for here, report_id copied from the report and a list under "plan", is
// what find_plan reads. The review rejects actions outside the listed words and reads unlisted
// risks as medium.
const std::string_view kPlanInstructions = R"txt(You are helping a developer free disk space on their Mac with Dravelle. Below is a read-only report of folders that could be moved to the Trash.
RULES: Only use `id` values that appear in the report; never invent paths. Items with can_be_cleaned=false must never be proposed. Everything is moved to the Trash and the person approves each item, so prefer being cautious: if you are unsure, use "ask" or "keep". Items with found_by_rule=false are large folders no rule knows about: only propose them if the name clearly shows disposable data (caches, old app versions, leftovers of apps that are gone) and say why.
Reply with ONLY JSON, no other text, in this exact shape:
{"schema":"dravelle-plan/1","report_id":"<copy report_id from the report>","plan":[{"item_id":"<id from the report>","action":"trash|keep|ask","risk":"low|medium|high","reason":"one short sentence"}]}
Order the plan from most space freed to least. Include every item you considered, with keep or ask where you would not delete it.)txt";

// web_prompt puts this before the plan prompt when the reply is to be pasted back from a chat.
const std::string_view kChatPreamble = R"txt(I use Dravelle, a Mac disk cleaner. It made the report below (schema dravelle-report/1) and will only accept a reply in the dravelle-plan/1 format described next. Nothing is deleted from my Mac by this chat: I will paste your reply back into the app and approve every item myself.)txt";

const std::string_view kWhyInstructions = R"txt(A developer asks: why is my Mac's disk full? Below is a read-only report from Dravelle. Explain in plain language, in at most 8 short sentences or bullet points, what is using the space, which two or three items matter most, and what is safe to do first. Do not invent anything that is not in the report. Reply with plain text, not JSON. You only suggest; the person decides.)txt";

const std::string_view kSecurityInstructions = R"txt(Review this read-only disk report from Dravelle for risk, from a security and safety point of view: things that may hold secrets or credentials, things that look like leftover tools or large unknown data, and plan items where moving to the Trash could lose something the person may want. Only use `id` values from the report. You only suggest; nothing is changed.
Reply with ONLY JSON in this exact shape:
{"schema":"dravelle-review/1","summary":"two plain sentences","flags":[{"item_id":"<id>","severity":"info|warn|high","note":"one short sentence"}]})txt";

// explain_prompt's preamble, followed by the item's details one per line.
const std::string_view kExplainInstructions = R"txt(You are helping a developer decide whether one folder on their Mac can be removed. Answer in plain language in at most 6 short sentences: what it probably is, whether it is safe to move to the Trash, what happens if it is removed, and how it comes back. If you are not sure, say so and say what to check. Do not suggest running commands that delete things. Everything is only a suggestion; the person decides.)txt";

// These are the shorter why, security and plan instructions used by vantrel_prompt. The plan form
// asks for no report_id, so its replies carry none and are read without the stale-report check.
static const std::string_view kVantrelWhy = R"txt(A developer asks: why is my Mac's disk full? Below are the largest items from Dravelle's read-only report. Explain in at most 8 short sentences what is using the space, which two or three items matter most, and what is safe to do first. Do not invent anything not in the list. Plain text, not JSON. You only suggest.)txt";

static const std::string_view kVantrelSecurity = R"txt(Review this read-only list from Dravelle for risk: things that may hold secrets or credentials, leftover tools, large unknown data, and items where moving to the Trash could lose something wanted. Use ONLY ids from the list. You only suggest. Reply with ONLY JSON: {"schema":"dravelle-review/1","summary":"two plain sentences","flags":[{"item_id":"<id>","severity":"info|warn|high","note":"one short sentence"}]}.)txt";

static const std::string_view kVantrelPlan = R"txt(Dravelle (a Mac disk cleaner) asks for a cleanup plan. Use ONLY the ids in the list below; never invent ids. Items marked clean:no must be "keep". Everything goes to the Trash and the person approves each item, so be cautious: when unsure use "ask" or "keep". Reply with ONLY JSON, no other text: {"schema":"dravelle-plan/1","plan":[{"item_id":"<id>","action":"trash|keep|ask","risk":"low|medium|high","reason":"one short sentence"}]}. Largest space first.)txt";

const std::string_view kReportSeparator = "--- REPORT ---";

namespace {

constexpr std::string_view kItemsHeading = "--- ITEMS, largest first ---";
// The list stops before the text would reach 3940 characters. That leaves 60 for the closing count
// line, which is at most 58 characters even with a twenty-digit count, before the whole is cut to
// 4000.
constexpr std::size_t kVantrelMaxChars = 4000;
constexpr std::size_t kVantrelListLimit = 3940;

std::string report_prompt(std::string_view instructions, std::string_view report_json) {
  std::string out;
  // The reserve is exact: two newlines after the instructions, one after the separator and one
  // after the report make the 4.
  out.reserve(instructions.size() + report_json.size() + kReportSeparator.size() + 4);
  out.append(instructions).append("\n\n").append(kReportSeparator).append("\n");
  out.append(report_json).append("\n");
  return out;
}

}  // namespace

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "é" as C3 A9 counts once, an
// invalid lead byte counts as one, and a lone continuation byte counts as none.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Returns the bytes before the lead byte of character n+1, so the nth character keeps its
// continuation bytes and none is split. Text of n characters or fewer comes back whole. Example:
// "aéb" with n 2 stops at "b" and returns the three bytes of "aé".
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::string export_prompt(std::string_view report_json) { return report_prompt(kPlanInstructions, report_json); }

std::string web_prompt(std::string_view report_json) {
  std::string out(kChatPreamble);
  out += "\n\n";
  // The preamble comes first, then a blank line, then the same plan prompt export_prompt gives.
  out += export_prompt(report_json);
  return out;
}

std::string why_prompt(std::string_view report_json) { return report_prompt(kWhyInstructions, report_json); }

std::string security_prompt(std::string_view report_json) {
  return report_prompt(kSecurityInstructions, report_json);
}

Result<std::string> explain_prompt(const Report& report, std::string_view item_id, bool hide,
                                   const std::filesystem::path& home) {
  // Fails when the id is not in the scan. With hide set, only items of a hidden kind swap their
  // name and path for fixed wording; their note and regeneration text are still redacted and sent.
  const Item* it = find_item(report, item_id);
  if (!it) return fail("That item is not in the current scan.");
  const bool hidden = hide && is_hidden_kind(*it);
  // Only the item's own texts are redacted: our wording and the true/false
  // answer stay readable whatever the user is called.
  const std::string name = hidden ? std::string("a large folder (name hidden by privacy setting)") : redact(it->name, home);
  const std::string path = hidden ? std::string("(hidden)") : redact(it->path, home);
  std::string out(kExplainInstructions);
  out += "\n\n";
  out += "Folder name: " + name + "\n";
  out += "Location: " + path + "\n";
  // The size is given in raw bytes, unlike the rounded size_text used in the vantrel list.
  out += "Size: " + std::to_string(it->size_bytes) + " bytes\n";
  out += "Last changed: " + std::to_string(it->age_days) + " days ago\n";
  out += "Dravelle's note: " + redact(it->explain, home) + "\n";
  out += "If removed: " + redact(it->regen_cost, home) + "\n";
  out += std::string("Known to a rule: ") + (it->rule == kUnknownRule ? "false" : "true") + "\n";
  return out;
}

// folder appears twice, so prompt.txt is read from it and plan.json written into it. The full
// prompt follows for a reply that is pasted back instead.
std::string file_prompt(std::string_view folder, std::string_view prompt) {
  std::string out = "I use Dravelle, a Mac disk cleaner. If you can read and write files on my Mac: read ";
  out.append(folder);
  out += "/prompt.txt (it explains everything), then save your answer ONLY as ";
  out.append(folder);
  out +=
      "/plan.json. Do not touch any other file. Dravelle is open and will pick the plan up by itself; I approve every "
      "item there.\n\nIf you cannot read my files, use the text below instead and reply with only the JSON, then I "
      "will paste it back.\n\n";
  out.append(prompt);
  return out;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes >= 1'000'000'000ULL) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return buf;
  }
  return std::to_string(std::max<std::uint64_t>(bytes / 1'000'000ULL, 1)) + " MB";
}

Result<std::string> vantrel_prompt(std::string_view kind, const Report& report,
                                   const std::optional<std::string>& item_id, bool hide,
                                   const std::filesystem::path& home) {
  // explain reuses explain_prompt cut to 4000 characters. It fails with "Choose an item first."
  // when no id is given, and passes on explain_prompt's own failure.
  if (kind == "explain") {
    if (!item_id) return fail("Choose an item first.");
    auto p = explain_prompt(report, *item_id, hide, home);
    if (!p) return p;
    return first_chars(*p, kVantrelMaxChars);
  }
  // Any kind other than explain, security, why or plan fails.
  std::string_view header;
  if (kind == "security") header = kVantrelSecurity;
  else if (kind == "why") header = kVantrelWhy;
  else if (kind == "plan") header = kVantrelPlan;
  else return fail("Unknown question.");

  struct Line {
    std::uint64_t size;
    std::string built;  // as built, which is what the list's limit weighs
    std::string sent;   // with the item's own texts redacted one by one
  };
  std::vector<Line> lines;
  lines.reserve(report.items.size());
  std::size_t k = 0;
  for (const auto& it : report.items) {
    std::string id = it.id, name = it.name;
    if (hide && is_hidden_kind(it)) {
      // k counts hidden items in report order, before the sort, so alias #k is the kth hidden item
      // of the full report.
      ++k;
      id = alias_id(k);
      name = alias_name(k);
    }
    // For example, an item of 2,500,000 bytes last changed 30 days ago gives " | 2 MB | 30d | ",
    // followed by its verdict and " | clean:no" when it is not selectable.
    const std::string tail = " | " + size_text(it.size_bytes) + " | " + std::to_string(it.age_days) + "d | ";
    const std::string mark = std::string(" | clean:") + (it.selectable ? "yes" : "no");
    // Only the texts are redacted, so that the separators and the "clean:"
    // marks stay as written whatever the user is called; the id exactly as
    // the report text writes it, so that one table reads replies to both.
    lines.push_back(Line{it.size_bytes, id + " | " + name + tail + it.verdict + mark,
                         redact_value(id, home) + " | " + redact(name, home) + tail + redact(it.verdict, home) + mark});
  }
  // Sorts largest first. The sort is stable, so items of equal size keep report order.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.size > b.size; });

  std::string text(header);
  text += "\n\n";
  text.append(kItemsHeading);
  text += "\n";
  std::size_t used = 0;
  std::size_t chars = char_count(text);
  for (const auto& line : lines) {
    // The text so far is counted as it will be sent.
    if (chars + char_count(line.built) >= kVantrelListLimit) break;
    text += line.sent;
    text += "\n";
    chars += char_count(line.sent) + 1;
    ++used;
  }
  // Says how many items were left out so the AI knows the list is partial. first_chars then
  // enforces the 4000-character cap on the whole text.
  if (used < lines.size()) text += "(" + std::to_string(lines.size() - used) + " more, smaller items are not shown.)\n";
  return first_chars(text, kVantrelMaxChars);
}

}  // namespace dravelle::ai
