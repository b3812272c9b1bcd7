// The AI report command (ai_prepare) and the prompt composer behind ai_compose and ai_ask.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai_report.h"
#include "dispatch.h"
#include "result.h"
#include "scan.h"
#include "shared.h"

namespace dravelle::app {

// The answer of `ai_prepare`.
struct AiPrep {
  Report report;              // the fresh report with the large unknown folders, largest first
  std::string prompt;         // the cleanup-plan prompt
  std::string claude_prompt;  // the same for an outside chat
  std::string report_json;    // the AI report text, report id included
  std::uint64_t unknown_found = 0;
  std::string privacy;  // the privacy setting in force
};

void to_json(nlohmann::ordered_json& j, const AiPrep& v);

// The prompt for question `kind` ("why", "plan", "explain", "security") as it
// would be sent over `transport` ("" for none; only "vantrel" differs), from
// the stored AI report text, the AI report itself (the compact lists), the
// stored report (explain) and the settings.
// Errors: "Build the report first.", "Unknown question.", "Choose an item first.",
// "That item is not in the current scan." and the poisoned-lock text.
Result<std::string> compose(Shared& shared, const std::string& kind, const std::optional<std::string>& item_id,
                            const std::string& transport);

// A question as ai_ask sends it: the prompt, the stored report its answer is
// checked against and the table of the AI report it is read through.
struct Question {
  std::string prompt;
  Report report;
  ai::SentReport sent;
};

// compose(), with what the answer is read against: the table of the AI
// report, which every prompt made from it shows ids by. Errors: those of
// compose() and the poisoned-lock text.
Result<Question> question(Shared& shared, const std::string& kind, const std::optional<std::string>& item_id,
                          const std::string& transport);

// The table of the AI report that every reply is read through: its id, its
// aliases and its redacted ids. Error: the poisoned-lock text.
Result<ai::SentReport> sent_report(Shared& shared);

// Commands (see command_table.cpp for how each runs).
Answer ai_prepare(Context& ctx, const Args& args);  // AiPrep
Answer ai_compose(Context& ctx, const Args& args);  // the prompt as a JSON string

}  // namespace dravelle::app
