/*
 * Checks reading through the strict parser and the field helpers: required, optional, repeated and
 * wrongly typed fields of a small record; refusal of trailing text, bad UTF-8, empty text and NUL
 * bytes; marks for repeated keys that stay with the nested object holding them; and unsigned
 * reading of signed values built in code.
 */
#include "json_read.h"

#include <gtest/gtest.h>

namespace dravelle::jsonr {
namespace {

struct Rec {
  std::string name;
  std::uint32_t days = 0;
};

// The object check comes first, so a top-level array fails with "expected a map" before any field
// is looked at. A missing "days" keeps its 0.
Status read_rec(const json& v, Rec& out) {
  if (auto r = expect_object(v); !r) return r;
  if (auto r = required(v, "name", out.name); !r) return r;
  return optional(v, "days", out.days);
}

TEST(JsonRead, RecordCases) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;
  } cases[] = {
      {R"({"name":"a","days":7})", true, ""},
      {R"({"name":"a"})", true, ""},
      {R"({"name":"a","other":1,"other":2})", true, ""},  // unknown repeated keys are harmless
      {R"({"days":7})", false, "missing field `name`"},
      {R"({"name":"a","name":"b"})", false, "duplicate field `name`"},
      {R"({"name":"a","days":-1})", false, "days"},
      {R"({"name":"a","days":4294967296})", false, "days"},
      {R"({"name":"a","days":"7"})", false, "days"},
      {R"({"name":"a","days":1.5})", false, "days"},
      {R"({"name":null})", false, "name"},
      {R"([1])", false, "expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    // Every text here is valid JSON, so a failure at this point means parse() refused it, not the
    // record reader.
    ASSERT_TRUE(v.ok()) << v.error();
    Rec rec;
    auto r = read_rec(*v, rec);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      // Only a fragment of the message is checked, here the field name, so the wording around it
      // can change.
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

TEST(JsonRead, ParseRefusesTrailingTextAndBadUtf8) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string text;
    bool ok;
  } cases[] = {
      {"trailing word", R"({"a":1} x)", false},
      {"bad UTF-8 in a string", "{\"a\":\"\xff\"}", false},
      {"nothing", "", false},
      {"white space around", "  {\"a\":1}\n ", true},
      {"every kind of white space after", "[1]\t\r\n ", true},
      // A NUL byte must not end the text early: whatever follows it is unread.
      {"number then NUL", "123\0"s, false},
      {"object then NUL", "{}\0"s, false},
      {"array, blank, NUL, blank", "[] \0 "s, false},
      {"NUL then more JSON", "[1]\0[2]"s, false},
      {"NUL before the value", "\0[1]"s, false},
      {"NUL inside a string", "[\"a\0b\"]"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse(c.text).ok(), c.ok);
  }
}

// Only outer's "k" is marked as repeated, and it keeps its last value, 2. The top-level "k" stands
// once.
TEST(JsonRead, RepeatedKeyInNestedObjectStaysWithThatObject) {
  auto v = parse(R"({"outer":{"k":1,"k":2},"k":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(is_repeated((*v)["outer"], "k"));
  EXPECT_FALSE(is_repeated(*v, "k"));
  EXPECT_EQ((*v)["outer"]["k"], 2);
}

TEST(JsonRead, UnsignedAcceptsNonNegativeSignedValuesBuiltInCode) {
  std::uint32_t out = 0;
  // json(7) holds a signed integer, so this goes through the signed branch of the unsigned reader.
  EXPECT_TRUE(read(json(7), out).ok());
  EXPECT_EQ(out, 7u);
  EXPECT_FALSE(read(json(-1), out).ok());
  EXPECT_FALSE(read(json(std::int64_t{4294967296}), out).ok());
}

}  // namespace
}  // namespace dravelle::jsonr
