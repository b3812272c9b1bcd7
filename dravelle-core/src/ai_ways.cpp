/*
 * Holds the six ways of asking or sending with their page texts, writes each way as a JSON object,
 * and cleans an answer before the app shows it. Invalid UTF-8 is replaced, control characters
 * other than the line feed are dropped, the ends are trimmed, and the key is hidden while the text
 * is cut to length.
 */
#include "ai_ways.h"

#include "llm_api.h"
#include "llm_cli.h"
#include "process.h"
#include "wspace.h"

namespace dravelle::ai {

// ordered_json keeps insertion order, so the keys always come out in this order; a test compares
// the dumped text.
void to_json(nlohmann::ordered_json& j, const Way& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["label"] = v.label;
  j["subtext"] = v.subtext;
  j["tooltip"] = v.tooltip;
  j["answer_in_app"] = v.answer_in_app;
  j["opens_browser"] = v.opens_browser;
}

const std::vector<Way>& ways() {
  // Built once on the first call and never changed, so the returned reference stays valid for the
  // whole run. Only the first three ways answer in the app, and only send_claude opens a browser.
  static const std::vector<Way> list = {
      {"ask_claude", "Ask my Claude",
       "Runs the Claude on this Mac in the background and shows the answer here in this app. Nothing opens. Uses "
       "your own Claude plan.",
       "Asks the Claude already installed on this Mac. The answer appears in this app. No browser, no copy and "
       "paste.",
       true, false},
      {"ask_vantrel", "Ask Vantrel",
       "Asks Vantrel on this Mac and shows the answer here in this app. Nothing opens. Needs Vantrel to be running.",
       "Asks Vantrel, which runs your Claude agents on this Mac. The answer appears in this app.", true, false},
      {"ask_api", "Ask with my API key",
       "Sends the question straight to Anthropic with your own API key and shows the answer here in this app. "
       "Anthropic bills your account.",
       "Uses your own API key from the Keychain. The answer appears in this app. Anthropic bills your account for "
       "it.",
       true, false},
      {"send_claude", "Send to Claude",
       "Opens Claude in your web browser and copies the prompt. You paste it there, chat, and bring the reply back "
       "to this app.",
       "Opens Claude in your browser and copies the prompt. The answer shows up in the browser, not in this app.",
       false, true},
      {"send_vantrel", "Send to Vantrel",
       "Opens Vantrel and copies the prompt. You paste it into a chat there and bring the reply back to this app, "
       "or an agent saves a plan file that this app picks up.",
       "Opens Vantrel and copies the prompt. The answer shows up in Vantrel, not in this app.", false, false},
      {"send_other", "Copy for any AI",
       "Copies a plain prompt for any other AI (ChatGPT, Gemini or a local model). You paste it into that chat and "
       "bring the reply back to this app.",
       "Copies the prompt to your clipboard. Nothing opens and nothing is sent. Paste it into any AI.", false,
       false},
  };
  return list;
}

std::string clean_answer(std::string_view answer, std::string_view key) {
  // After this the text is valid UTF-8, so a 0xC2 lead byte is always followed by a continuation
  // byte, and the check below picks exactly U+0080 to U+009F.
  const std::string text = proc::lossy_utf8(answer);
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes below 0x80 never occur inside a multi-byte sequence, so dropping them one byte at a
    // time cannot break a character: "a\tb\r\nc" becomes "ab\nc".
    if ((c < 0x20 && c != '\n') || c == 0x7F) continue;
    // U+0080..U+009F, the second block of control characters.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    kept.push_back(text[i]);
  }
  // Taking the controls out can join a key that they split.
  return llm::hidden_first_chars(trim_white_space(kept), key, kMaxAnswerChars);
}

}  // namespace dravelle::ai
