// The texts given to Claude or an agent: plan, why, security and explain prompts, the hand-off pointer and the compact Vantrel prompt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "scan.h"

namespace dravelle::ai {

extern const std::string_view kPlanInstructions;
extern const std::string_view kChatPreamble;
extern const std::string_view kWhyInstructions;
extern const std::string_view kSecurityInstructions;
extern const std::string_view kExplainInstructions;
extern const std::string_view kReportSeparator;  // "--- REPORT ---"

// Each of these embeds the AI report text unchanged.
std::string export_prompt(std::string_view report_json);    // the cleanup-plan prompt
std::string web_prompt(std::string_view report_json);       // the same for an outside chat
std::string why_prompt(std::string_view report_json);       // why is the disk full
std::string security_prompt(std::string_view report_json);  // security review

// The prompt about one item of `report`, redacted against `home`.
// Error: "That item is not in the current scan."
Result<std::string> explain_prompt(const Report& report, std::string_view item_id, bool hide,
                                   const std::filesystem::path& home);

// The text that sends an agent to `folder` ("~/<hand-off folder>"), then `prompt` unchanged.
std::string file_prompt(std::string_view folder, std::string_view prompt);

// The compact prompt for Vantrel (at most 4,000 characters) of kind "why", "plan",
// "security" or "explain". Errors: "Choose an item first.", "Unknown question.",
// and those of explain_prompt.
Result<std::string> vantrel_prompt(std::string_view kind, const Report& report,
                                   const std::optional<std::string>& item_id, bool hide,
                                   const std::filesystem::path& home);

// The size as the compact list shows it: "1.2 GB" from 10^9 bytes up, else whole MB (at least 1).
std::string size_text(std::uint64_t bytes);

// The first `n` characters (Unicode scalar values) of UTF-8 `text`.
std::string first_chars(std::string_view text, std::size_t n);
// The number of characters of UTF-8 `text`.
std::size_t char_count(std::string_view text);

}  // namespace dravelle::ai
