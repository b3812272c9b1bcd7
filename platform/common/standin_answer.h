// The offline answers the Claude tool and Vantrel stand-ins give to Dravelle's prompts.
#pragma once

#include <string>
#include <string_view>

namespace standin {

enum class PromptKind { plan, review, plain };

// What a prompt asks for, told from its instructions (the text before the
// report or item list): a cleanup plan, a security review, or anything else.
PromptKind prompt_kind(std::string_view prompt);

// The answer of the stand-in for `who` (e.g. "the Claude tool") to `prompt`: for a plan, a compact "dravelle-plan/1" object that
// proposes moving to the Trash, largest first, each item the prompt's report
// or compact list gives a safe verdict ("safe-rebuilds", "safe-stale") and
// marks cleanable (with the report's report_id when it has one); for a review, a
// "dravelle-review/1" object flagging nothing; otherwise one plain line saying
// this is the local stand-in, echoing the prompt's first line.
std::string answer(std::string_view prompt, std::string_view who);

}  // namespace standin
