/*
 * Pins the stored JSON of the clean results: the exact text with fixed key order and a null
 * refused_all, and which keys each reader requires, defaults or rejects. Also checks that journal
 * entries round-trip with and without the device and inode identity.
 */
#include "clean.h"

#include <gtest/gtest.h>

namespace dravelle {
namespace {

// The whole dumped string is compared, so any change in key order or in the null form fails here.
TEST(Clean, JsonFormsKeepKeyOrderAndNullForNoRefusal) {
  RunResult r;
  r.outcomes.push_back({"free|~/a", "moved", "1 moved, 0 skipped", 4096});
  // Brace-initialised with four fields, dev and ino stay absent, so the text has no identity keys.
  r.journal.push_back({"~/a", "free|~/a", "/h/.Trash/a", 4096});
  r.bytes_moved = 4096;
  EXPECT_EQ(jsonr::dump(nlohmann::ordered_json(r)),
            R"({"outcomes":[{"item_id":"free|~/a","status":"moved","detail":"1 moved, 0 skipped","bytes":4096}],)"
            R"("journal":[{"original":"~/a","item_id":"free|~/a","trashed":"/h/.Trash/a","bytes":4096}],)"
            R"("refused_all":null,"bytes_moved":4096})");
  r = RunResult{};
  r.refused_all = "over the safety cap: confirm to continue";
  EXPECT_EQ(jsonr::dump(nlohmann::ordered_json(r)),
            R"({"outcomes":[],"journal":[],"refused_all":"over the safety cap: confirm to continue","bytes_moved":0})");
  // ExecProgress keys come in field order too: done, total, item_id, name, status.
  EXPECT_EQ(jsonr::dump(nlohmann::ordered_json(ExecProgress{1, 2, "i", "n", "moved"})),
            R"({"done":1,"total":2,"item_id":"i","name":"n","status":"moved"})");
}

TEST(Clean, ReadersRequireTheirKeysAndDefaultTheRest) {
  struct Row {
    const char* label;
    const char* text;
    const char* error;  // nullptr when it reads
  };
  // An unknown key is ignored. A repeated key, a negative bytes value or a non-object each fail,
  // with the field name or "a map" in the error text.
  const std::vector<Row> outcome_rows = {
      {"all keys", R"({"item_id":"i","status":"moved","detail":"d","bytes":7})", nullptr},
      {"bytes absent, unknown key", R"({"item_id":"i","status":"moved","detail":"d","extra":[1]})", nullptr},
      {"no detail", R"({"item_id":"i","status":"moved"})", "missing field `detail`"},
      {"no status", R"({"item_id":"i","detail":"d"})", "missing field `status`"},
      {"repeated status", R"({"item_id":"i","status":"a","status":"b","detail":"d"})", "duplicate field `status`"},
      {"negative bytes", R"({"item_id":"i","status":"moved","detail":"d","bytes":-1})", "bytes"},
      {"not an object", R"([1])", "a map"},
  };
  for (const Row& row : outcome_rows) {
    SCOPED_TRACE(row.label);
    auto v = jsonr::parse(row.text);
    ASSERT_TRUE(v.ok());
    Outcome o;
    auto r = read_json(*v, o);
    if (!row.error) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(o.item_id, "i");
      EXPECT_EQ(o.detail, "d");
      // Only the "all keys" row gives bytes; every other successful row must read the default 0.
      EXPECT_EQ(o.bytes, std::string(row.label) == "all keys" ? 7u : 0u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(row.error), std::string::npos) << r.error();
    }
  }

  // trashed given as a number is rejected, not turned into text.
  const std::vector<Row> entry_rows = {
      {"all keys", R"({"original":"~/a","item_id":"i","trashed":"/t/a","bytes":3})", nullptr},
      {"only required", R"({"original":"~/a","item_id":"i"})", nullptr},
      {"no original", R"({"item_id":"i","trashed":"/t/a"})", "missing field `original`"},
      {"no item_id", R"({"original":"~/a"})", "missing field `item_id`"},
      {"trashed not text", R"({"original":"~/a","item_id":"i","trashed":5})", "trashed"},
  };
  for (const Row& row : entry_rows) {
    SCOPED_TRACE(row.label);
    auto v = jsonr::parse(row.text);
    ASSERT_TRUE(v.ok());
    JournalEntry e;
    auto r = read_json(*v, e);
    if (!row.error) {
      ASSERT_TRUE(r.ok()) << r.error();
      const bool full = std::string(row.label) == "all keys";
      EXPECT_EQ(e.original, "~/a");
      EXPECT_EQ(e.trashed, full ? "/t/a" : "");
      EXPECT_EQ(e.bytes, full ? 3u : 0u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(row.error), std::string::npos) << r.error();
    }
  }

  // What the history writes reads back the same.
  const JournalEntry src{"~/x", "free|~/x", "/h/.Trash/x 2", 512};
  // Dumped with an indent of 2, as the history stores it, so the reader must not depend on compact
  // layout.
  auto v = jsonr::parse(jsonr::dump(nlohmann::ordered_json(src), 2));
  ASSERT_TRUE(v.ok());
  JournalEntry back;
  ASSERT_TRUE(read_json(*v, back).ok());
  EXPECT_EQ(back.original, src.original);
  EXPECT_EQ(back.item_id, src.item_id);
  EXPECT_EQ(back.trashed, src.trashed);
  EXPECT_EQ(back.bytes, src.bytes);
  // The identity keys were never written, so they read back absent, not as zeros.
  EXPECT_FALSE(back.dev || back.ino);  // records from before identities were kept

  // The identity of what moved is written and read back when it is known.
  JournalEntry with_id = src;
  with_id.dev = 66306;
  // The largest 64-bit value must survive the round trip without loss through a floating-point
  // form.
  with_id.ino = 18446744073709551615u;
  // Indent -1 gives the compact form, so the exact text, including the order of dev then ino, can
  // be compared.
  const std::string text = jsonr::dump(nlohmann::ordered_json(with_id), -1);
  EXPECT_EQ(text,
            R"({"original":"~/x","item_id":"free|~/x","trashed":"/h/.Trash/x 2","bytes":512,"dev":66306,)"
            R"("ino":18446744073709551615})");
  auto w = jsonr::parse(text);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(read_json(*w, back).ok());
  EXPECT_EQ(back.dev, with_id.dev);
  EXPECT_EQ(back.ino, with_id.ino);
}

}  // namespace
}  // namespace dravelle
