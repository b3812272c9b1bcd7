// The AI commands that act on what an AI answered: plan review, moving flagged folders, and the hand-off folder.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai_plan.h"
#include "clean.h"
#include "dispatch.h"

namespace dravelle::app {

// The answer of `security_trash`.
struct SecTrashOut {
  std::optional<std::string> cleanup_id;  // none when nothing was recorded
  RunResult result;
  bool dry_run = false;  // always false
  ai::PlanReview review;
};

// The answer of `ai_handoff_save`.
struct Handoff {
  std::string folder;     // the hand-off folder's path
  std::string clipboard;  // what the person pastes into an agent that can read files
  std::string plain;      // the prompt for an outside chat
};

void to_json(nlohmann::ordered_json& j, const SecTrashOut& v);
void to_json(nlohmann::ordered_json& j, const Handoff& v);

// Commands (see command_table.cpp for how each runs).
Answer ai_review(Context& ctx, const Args& args);       // ai::PlanReview; stamps the plan on the last snapshot
Answer security_trash(Context& ctx, const Args& args);  // SecTrashOut
Answer ai_handoff_save(Context& ctx, const Args& args); // Handoff; clears the plan stamp
Answer ai_handoff_plan(Context& ctx, const Args& args); // the plan file's text
Answer ai_handoff_open(Context& ctx, const Args& args); // null
Answer ai_plan_poll(Context& ctx, const Args& args);    // ai::PlanPoll

}  // namespace dravelle::app
