/*
 * Checks clean_answer against a table of inputs and expected outputs. Also checks that ways()
 * returns six ways in page order, with their kinds and one exact JSON form.
 */
#include "ai_ways.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace dravelle::ai {
namespace {

TEST(CleanAnswer, KeepsOnlyLineFeedsAmongControlsTrimsAndCuts) {
  struct Row {
    const char* label;
    std::string in;
    std::string expected;
  };
  std::string long_text;
  // Each two-byte "é" counts as one character, so 4,001 characters are 8,002 bytes, and the
  // expected cut keeps 4,000 characters.
  for (int i = 0; i < 4001; ++i) long_text += "\xc3\xa9";  // 4,001 characters
  std::string cut;
  for (int i = 0; i < 4000; ++i) cut += "\xc3\xa9";
  // The explicit length 14 keeps the NUL and the v after it. Of the escape sequence only the ESC
  // byte goes, so "[0m" stays. The leading C2 A0 lies just above the C1 block, so the filter keeps
  // it and only the trim removes it.
  const Row rows[] = {
      {"tab, carriage return, line feed", "a\tb\r\nc", "ab\nc"},
      {"other controls", std::string("x\x01y\x1b[0m\x7fz\xc2\x85w\0v", 14), "xy[0mzwv"},
      {"white space trimmed after the controls go", "\t \n  answer \n\u3000", "answer"},
      {"inner blank lines kept", "one\n\n two", "one\n\n two"},
      {"cut by characters", long_text, cut},
      {"invalid bytes replaced", "ok\xff", "ok\xef\xbf\xbd"},
      {"latin letters beside the C1 block kept", "\xc2\xa0x\xc2\xa9", "x\xc2\xa9"},
      {"empty", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(clean_answer(r.in), r.expected);
  }
}

TEST(Ways, SixInThePagesOrderWithTheirKinds) {
  const auto& list = ways();
  ASSERT_EQ(list.size(), 6u);
  const char* ids[] = {"ask_claude", "ask_vantrel", "ask_api", "send_claude", "send_vantrel", "send_other"};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(list[i].id, ids[i]);
    // The first three are the ask ways; only index 3, send_claude, opens a browser.
    EXPECT_EQ(list[i].answer_in_app, i < 3);
    EXPECT_EQ(list[i].opens_browser, i == 3);
  }
  EXPECT_EQ(nlohmann::ordered_json(list[5]).dump(),
            R"({"id":"send_other","label":"Copy for any AI","subtext":"Copies a plain prompt for any other AI )"
            R"((ChatGPT, Gemini or a local model). You paste it into that chat and bring the reply back to this )"
            R"(app.","tooltip":"Copies the prompt to your clipboard. Nothing opens and nothing is sent. Paste it )"
            R"(into any AI.","answer_in_app":false,"opens_browser":false})");
}

}  // namespace
}  // namespace dravelle::ai
