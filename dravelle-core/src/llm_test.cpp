/*
 * Checks, through tables, that valid_model accepts names of 3 to 80 bytes after trimming and
 * refuses inner spaces, slashes and non-ASCII letters, and that the white-space helpers know each
 * listed White_Space code point, ignore a cut UTF-8 sequence and trim only the ends.
 */
#include "llm.h"

#include <gtest/gtest.h>

#include <string>

#include "wspace.h"

namespace {

TEST(Llm, ValidModelChecksLengthAndCharacters) {
  struct Row {
    const char* label;
    std::string name;
    bool ok;
  };
  // Trimming comes before measuring: "  ab\t" is 2 bytes once trimmed and fails, while " \tabc\n"
  // leaves 3 and passes; the no-break-space row shows that multi-byte white space is trimmed too.
  const Row rows[] = {
      {"plain", "claude-sonnet-4-5", true},
      {"dots and underscores", "my_model.v2", true},
      {"three bytes", "abc", true},
      {"two bytes", "ab", false},
      {"eighty bytes", std::string(80, 'a'), true},
      {"eighty-one bytes", std::string(81, 'a'), false},
      {"trimmed before measuring", "  ab\t", false},
      {"trimmed ends pass", " \tabc\n", true},
      {"no-break space at the ends is trimmed", "\xC2\xA0" "abc" "\xC2\xA0", true},
      {"space inside", "my model", false},
      {"slash", "a/b/c", false},
      {"non-ASCII letter", "mod\xC3\xA9l", false},
      {"empty", "", false},
  };
  for (const auto& r : rows) {
    // All rows share one EXPECT, so the label is what names a failing row in the output.
    SCOPED_TRACE(r.label);
    EXPECT_EQ(dravelle::llm::valid_model(r.name), r.ok);
  }
}

TEST(WhiteSpace, FindsEveryKindAndTrimsOnlyTheEnds) {
  // Every White_Space code point is found inside text.
  const char32_t all[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                          0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : all) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(dravelle::is_white_space(c));
  }
  EXPECT_FALSE(dravelle::is_white_space(0x200B));  // zero-width space is not White_Space
  EXPECT_TRUE(dravelle::has_white_space("a\xE3\x80\x80" "b"));   // U+3000
  EXPECT_TRUE(dravelle::has_white_space("a\xE2\x80\xAF" "b"));   // U+202F
  EXPECT_FALSE(dravelle::has_white_space("a\xE2\x80\x8B" "b"));  // U+200B
  EXPECT_FALSE(dravelle::has_white_space("\xC2"));               // cut sequence
  // Multi-byte white space goes from both ends, but the space inside "a b" stays.
  EXPECT_EQ(dravelle::trim_white_space("\xE2\x80\xA8 a b\xC2\x85"), "a b");
  // Text made only of white space trims to the empty string.
  EXPECT_EQ(dravelle::trim_white_space(" \t "), "");
}

}  // namespace
