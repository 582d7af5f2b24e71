// Settings values: setPaused through the real service (the stored text, and
// the pause the import queue reports), and the reading of one stored value
// as text and as JSON.
#include <gtest/gtest.h>

#include "core/runtime/settings_store.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// Checks that setPaused leaves one settings row with the expected text and that nativeProgress
// then answers the matching pause; after that, rows inserted by plain SQL are read back as text
// and parsed. The first test runs its cases over one library, so each call must replace the value
// stored before it, as when true gives way to false.
TEST(LibrarySettings, SetPausedStoresTheJsonTextThatTheImportQueueReads) {
  TempDir dir;
  LibraryService lib(dir / "data");
  struct Case {
    Json args;
    std::string stored;
    bool paused;
  };
  const Case cases[] = {
      {Json::array({true}), "true", true},
      {Json::array({false}), "false", false},
      {Json::array({"true"}), "\"true\"", false},  // a text is not the pause
      {Json::array({{{"a", 1}}}), "{\"a\":1}", false},
      {Json::array({1}), "1", false},
      {Json::array(), "null", false},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(lib.result("setPaused", c.args).is_null()) << c.args;
    EXPECT_EQ(lib.rows("SELECT value FROM settings WHERE key='nativePause'"),
              (std::vector<Json>{{{"value", c.stored}}}))
        << c.args;
    EXPECT_EQ(lib.result("nativeProgress", Json::array())["paused"], c.paused) << c.args;
  }
}

TEST(LibrarySettings, StoredTextAndItsJson) {
  TempDir dir;
  AppState state = open_test_library(dir / "data");
  ASSERT_TRUE(exec_batch(state.db,
                         "INSERT INTO settings VALUES('text','\"ab\"'),('broken','{x'),('none',NULL),"
                         "('number','12')"));
  struct Case {
    std::string key;
    std::optional<std::string> text;
    std::optional<Json> json;
  };
  const Case cases[] = {
      {"text", "\"ab\"", Json("ab")},          {"number", "12", Json(12)},
      {"broken", "{x", std::nullopt},          {"none", std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto text = read_setting_text(state.db, c.key);
    // Two layers are checked: the outer result says whether the read worked, the inner optional
    // whether it found a text. A NULL value and an absent key both count as a successful read
    // without text.
    ASSERT_TRUE(text) << c.key << ": " << text.error().joined();
    EXPECT_EQ(*text, c.text) << c.key;
    if (*text) {
      EXPECT_EQ(parse_setting_json(**text), c.json) << c.key;
    }
  }
  EXPECT_EQ(parse_setting_json(""), std::nullopt);
  // A stored null parses to a JSON null, which is a value and not the nullopt that {x gives.
  EXPECT_EQ(parse_setting_json(" null "), Json());
}

}  // namespace
}  // namespace tovi::test
