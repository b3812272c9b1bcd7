// Asking Claude from inside the app: ai_ask over the three transports, the consents, what is available, the ways to ask, opening the web chat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai_plan.h"
#include "ai_security.h"
#include "ai_ways.h"
#include "dispatch.h"
#include "vantrel.h"

namespace dravelle::app {

// The Claude web chat's new-conversation page (opened by open_claude).
inline constexpr const char* kClaudeNewChat = "https://claude.ai/new";

// The answer of ai_ask.
struct AiAnswer {
  std::string kind;
  std::string text;  // plan: the first 20,000 characters of the answer; security: ""; else the cleaned answer
  std::optional<ai::PlanReview> review;    // kind "plan" only
  std::optional<ai::SecReview> security;   // kind "security" only
};

// The answer of ai_transports: what can be used and what was agreed.
struct Transports {
  bool cli_found = false;
  bool api_enabled = false;
  bool api_key_saved = false;
  std::string model;
  bool consent_cli = false;
  bool consent_api = false;
  bool consent_vantrel = false;
  vantrel::VantrelStatus vantrel;
  std::string privacy;
  std::uint32_t remind_days = 0;
};

// The answer of ai_ways.
struct WaysOut {
  std::vector<ai::Way> ways;
  std::string first_run_hint;
  std::string group_ask;
  std::string group_send;
};

void to_json(nlohmann::ordered_json& j, const AiAnswer& v);
void to_json(nlohmann::ordered_json& j, const Transports& v);
void to_json(nlohmann::ordered_json& j, const WaysOut& v);

// "transport" ("cli", "api", "vantrel"), "kind", "itemId" (optional): composes
// the prompt, checks consent (and API mode), asks under the busy guard on the
// blocking pool, then reviews a plan (and stamps the snapshot), reads a
// security review (and keeps its flagged ids) or cleans the answer. AiAnswer.
Answer ai_ask(Context& ctx, const Args& args);
// "transport", "yes": stores the consent for that transport. Null.
Answer ai_consent(Context& ctx, const Args& args);
// Transports; may wait up to 400 ms for Vantrel's port. Changes nothing.
Answer ai_transports(Context& ctx, const Args& args);
// WaysOut.
Answer ai_ways(Context& ctx, const Args& args);
// Opens the Claude web chat. Null, or the system's text when `open` cannot start.
Answer open_claude(Context& ctx, const Args& args);

}  // namespace dravelle::app
