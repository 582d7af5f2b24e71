// The settings accessor on a real library file: plain text kept as given,
// and the write that only a job still holding its ticket may make.
#include <gtest/gtest.h>

#include "core/runtime/json_rows.h"
#include "core/runtime/settings_store.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

// key -> [value, typeof(value)] of every row.
Json stored_rows(AppState& state) {
  auto rows = query_json_rows(state, "SELECT key,value,typeof(value) AS type FROM settings ORDER BY key", {});
  EXPECT_TRUE(rows) << rows.error().joined();
  Json out = Json::object();
  if (rows) {
    for (const Json& row : *rows) out[row["key"].get<std::string>()] = Json::array({row["value"], row["type"]});
  }
  return out;
}

TEST(SettingsStore, PlainTextIsStoredAsGivenAndReplacesTheRow) {
  TempDir dir;
  AppState state = open_test_library(dir / "data");
  ASSERT_TRUE(exec_batch(state.db, "DELETE FROM settings"));
  const std::pair<const char*, std::string> cases[] = {
      {"stamp", "1797502493216"}, {"flag", "false"}, {"empty", ""},
      {"broken", "{not json"},    {"words", "资料 \"a\"\n"},
  };
  for (const auto& [key, text] : cases) {
    ASSERT_TRUE(replace_setting_text(state.db, key, "before"));
    ASSERT_TRUE(replace_setting_text(state.db, key, text));
    EXPECT_EQ(read_setting_text(state.db, key).value(), text) << key;
  }
  EXPECT_EQ(stored_rows(state), (Json{{"broken", {"{not json", "text"}},
                                      {"empty", {"", "text"}},
                                      {"flag", {"false", "text"}},
                                      {"stamp", {"1797502493216", "text"}},
                                      {"words", {"资料 \"a\"\n", "text"}}}));
}

TEST(SettingsStore, TicketedWriteChangesOnlyTheRowThatStillHoldsTheTicket) {
  struct Case {
    const char* label;
    std::optional<std::string> stored;  // none: no row
    std::string ticket;
    int64_t changed;
  };
  const Case cases[] = {
      {"the ticket held", R"({"done":false,"ticket":"t1"})", "t1", 1},
      {"a newer ticket", R"({"done":false,"ticket":"t2"})", "t1", 0},
      {"no ticket member", R"({"done":false})", "t1", 0},
      {"a number, not the text", R"({"ticket":5})", "5", 0},
      {"an empty ticket held", R"({"ticket":""})", "", 1},
      {"no row", std::nullopt, "t1", 0},
  };
  const Json next = {{"done", true}, {"error", nullptr}, {"ticket", "t1"}};
  for (const Case& c : cases) {
    TempDir dir;
    AppState state = open_test_library(dir / "data");
    if (c.stored) {
      ASSERT_TRUE(replace_setting_text(state.db, "gatewayStats:c1", *c.stored));
    }
    ASSERT_TRUE(replace_setting_text(state.db, "other", R"({"ticket":"t1"})"));

    auto changed = update_setting_json_if_ticket(state.db, "gatewayStats:c1", c.ticket, next);
    ASSERT_TRUE(changed) << c.label << ": " << changed.error().joined();
    EXPECT_EQ(*changed, c.changed) << c.label;
    const auto text = read_setting_text(state.db, "gatewayStats:c1").value();
    if (c.changed == 1) {
      EXPECT_EQ(text, R"({"done":true,"error":null,"ticket":"t1"})") << c.label;
    } else {
      EXPECT_EQ(text, c.stored) << c.label;
    }
    EXPECT_EQ(read_setting_text(state.db, "other").value(), R"({"ticket":"t1"})") << c.label;
  }
}

}  // namespace
}  // namespace tovi::test
