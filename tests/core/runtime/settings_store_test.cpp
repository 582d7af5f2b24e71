// The settings accessor on a real library file: plain text kept as given,
// and the write that only a job still holding its ticket may make; and the
// registry of the keys their owners guard.
#include <gtest/gtest.h>

#include "core/runtime/json_rows.h"
#include "core/runtime/settings_store.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

// key -> [value, typeof(value)] of every row.
Json stored_rows(AppState& state) {
  // typeof() reports the type SQLite stored, so a stamp kept as a number would differ from the
  // same digits kept as text.
  auto rows = query_json_rows(state, "SELECT key,value,typeof(value) AS type FROM settings ORDER BY key", {});
  EXPECT_TRUE(rows) << rows.error().joined();
  // A failed query is reported here and yields an empty object, so a caller expecting rows fails
  // its own comparison too.
  Json out = Json::object();
  if (rows) {
    for (const Json& row : *rows) out[row["key"].get<std::string>()] = Json::array({row["value"], row["type"]});
  }
  return out;
}

TEST(SettingsStore, PlainTextIsStoredAsGivenAndReplacesTheRow) {
  TempDir dir;
  AppState state = open_test_library(dir / "data");
  // Rows already in the new library would show up in the whole-table comparison below, so the test
  // starts from none.
  ASSERT_TRUE(exec_batch(state.db, "DELETE FROM settings"));
  // Each value is one that parsing or re-encoding as JSON would change or refuse: bare digits, a
  // bare word, nothing at all, broken JSON, and text with quotes and a line break.
  const std::pair<const char*, std::string> cases[] = {
      {"stamp", "1797502493216"}, {"flag", "false"}, {"empty", ""}, {"broken", "{not json"}, {"words", "资料 \"a\"\n"},
  };
  for (const auto& [key, text] : cases) {
    // Writing "before" first makes the second write meet an existing row, so the replacing path is
    // tested and not just the insert.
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

// The write works as a compare-and-set: the key and the stored ticket must both match, and the
// returned row count tells the caller whether it still owned the row.
TEST(SettingsStore, TicketedWriteChangesOnlyTheRowThatStillHoldsTheTicket) {
  struct Case {
    const char* label;
    std::optional<std::string> stored;  // none: no row
    std::string ticket;
    int64_t changed;
  };
  // The type counts as well as the digits: a stored number 5 does not match the ticket "5". An
  // empty ticket is an ordinary value and matches a stored empty string.
  const Case cases[] = {
      {"the ticket held", R"({"done":false,"ticket":"t1"})", "t1", 1},
      {"a newer ticket", R"({"done":false,"ticket":"t2"})", "t1", 0},
      {"no ticket member", R"({"done":false})", "t1", 0},
      {"a number, not the text", R"({"ticket":5})", "5", 0},
      {"an empty ticket held", R"({"ticket":""})", "", 1},
      {"no row", std::nullopt, "t1", 0},
  };
  // The new value brings its own ticket. In the empty-ticket case the row therefore ends with
  // "t1", because the whole text is replaced and not merged with the old one.
  const Json next = {{"done", true}, {"error", nullptr}, {"ticket", "t1"}};
  for (const Case& c : cases) {
    TempDir dir;
    AppState state = open_test_library(dir / "data");
    if (c.stored) {
      ASSERT_TRUE(replace_setting_text(state.db, "gatewayStats:c1", *c.stored));
    }
    // A second row holds the same ticket under another key; it would change if the update matched
    // on the ticket alone.
    ASSERT_TRUE(replace_setting_text(state.db, "other", R"({"ticket":"t1"})"));

    auto changed = update_setting_json_if_ticket(state.db, "gatewayStats:c1", c.ticket, next);
    // Losing the ticket is not an error: the call succeeds and reports 0 changed rows.
    ASSERT_TRUE(changed) << c.label << ": " << changed.error().joined();
    EXPECT_EQ(*changed, c.changed) << c.label;
    const auto text = read_setting_text(state.db, "gatewayStats:c1").value();
    if (c.changed == 1) {
      EXPECT_EQ(text, R"({"done":true,"error":null,"ticket":"t1"})") << c.label;
    } else {
      // Both sides are optionals, so the "no row" case compares none with none: a refused write
      // must not insert a row either.
      EXPECT_EQ(text, c.stored) << c.label;
    }
    EXPECT_EQ(read_setting_text(state.db, "other").value(), R"({"ticket":"t1"})") << c.label;
  }
}

// The colon belongs to the prefix, so "test-guarded:1" is in the family and "test-guarded" is not.
bool is_test_guarded(std::string_view key) { return key.starts_with("test-guarded:"); }

TEST(SettingsStore, GuardedKeysAreFoundByTheirFamily) {
  register_guarded_setting_keys({.matches = is_test_guarded, .refusal = "受保护", .secret_members = {"key", "tokens"}});
  // The same family again, as a second start-up would: the first stays.
  register_guarded_setting_keys({.matches = is_test_guarded, .refusal = "其他", .never_read = true});

  const auto found = guarded_setting_keys("test-guarded:1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->refusal, "受保护");
  // The first registration leaves never_read at its default and the second sets it, so false here
  // shows that the second was not merged in.
  EXPECT_FALSE(found->never_read);
  EXPECT_EQ(found->secret_members, (std::vector<std::string>{"key", "tokens"}));
  EXPECT_FALSE(guarded_setting_keys("test-guarded").has_value());
  EXPECT_FALSE(guarded_setting_keys("").has_value());
}

// Start-up (install_core_methods, run by the test environment as by every
// door) registers the keys of the gateways and of the model downloads.
TEST(SettingsStore, StartUpRegistersTheOwnersKeys) {
  const std::string managed = "此配置需通过连接服务界面管理";
  struct Case {
    const char* key;
    std::optional<std::string> refusal;  // none: not guarded
    bool never_read;
    std::vector<std::string> secret_members;
  };
  // The near misses mark the edges of each family: "c12" is guarded but "c12a" is not, "gateway:"
  // is guarded even with nothing after the colon, and "HfToken" differs from "hfToken" only in
  // case.
  const Case cases[] = {
      {"hfToken", "当前模型下载不使用用户令牌", true, {}},
      {"libtv", managed, false, {"key", "tokens"}},
      {"neowow", managed, false, {"key", "tokens"}},
      {"workrally", managed, false, {"key", "tokens"}},
      {"prompt_mcp", managed, false, {"key", "tokens"}},
      {"c12", managed, false, {"key", "tokens"}},
      {"cli_custom", managed, false, {}},
      {"cli_custom_seq", managed, false, {}},
      {"gateway:c12", managed, false, {}},
      {"gateway:", managed, false, {}},
      {"gatewayStats:c12", std::nullopt, false, {}},
      {"c12a", std::nullopt, false, {}},
      {"HfToken", std::nullopt, false, {}},
      {"theme", std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    const auto found = guarded_setting_keys(c.key);
    // Once both sides agree, a found entry implies that c.refusal is set, which the dereference
    // below relies on.
    ASSERT_EQ(found.has_value(), c.refusal.has_value()) << c.key;
    if (!found) continue;
    EXPECT_EQ(found->refusal, *c.refusal) << c.key;
    EXPECT_EQ(found->never_read, c.never_read) << c.key;
    EXPECT_EQ(found->secret_members, c.secret_members) << c.key;
  }
}

}  // namespace
}  // namespace tovi::test
