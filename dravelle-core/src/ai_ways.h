// The ways of asking Claude as the page shows them, and the clean-up of an answer shown in the app.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dravelle::ai {

// One way to ask or send; written as {"id", "label", "subtext", "tooltip", "answer_in_app", "opens_browser"}.
struct Way {
  std::string id;
  std::string label;
  std::string subtext;
  std::string tooltip;
  bool answer_in_app = false;  // the answer comes back into the app
  bool opens_browser = false;
};
void to_json(nlohmann::ordered_json& j, const Way& v);

// The six ways, asking ones first, in the page's order.
const std::vector<Way>& ways();

inline constexpr const char* kFirstRunHint =
    "Two kinds of buttons. Ask buttons answer right here in this app, nothing opens. Send buttons open another "
    "window (Claude in your browser, or Vantrel): you paste the prompt there and bring the reply back here.";
inline constexpr const char* kGroupAsk = "Ask here: the answer comes back into this app";
inline constexpr const char* kGroupSend = "Send elsewhere: opens another window, you paste and bring the reply back";

// The most characters of an answer shown in the app.
inline constexpr std::size_t kMaxAnswerChars = 4000;

// The answer without control characters other than the line feed (tabs and
// carriage returns go too), trimmed of white space at both ends, with `key`
// hidden (llm::hide_key), cut to its first 4,000 characters. Invalid UTF-8 is
// replaced first.
std::string clean_answer(std::string_view answer, std::string_view key = {});

}  // namespace dravelle::ai
