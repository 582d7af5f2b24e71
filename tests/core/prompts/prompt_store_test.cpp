// Categories, single prompts and catalogue batches written into a real
// library.db, and synced skills written into a temporary skills home.
#include "core/prompts/prompt_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/runtime/json_rows.h"
#include "shared/hash.h"
#include "tests/support/test_support.h"

namespace tovi::prompt_store_test {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A prompt body made up of nothing but this JSON object. The tests pass it to upsert_prompt and
// put it in a catalogue batch; both times it has to be treated like an empty text, leaving no
// prompt row and raising no error.
constexpr const char* kLabel = R"({"AIGC":{"Label":"1","ContentProducer":"001191","ProduceID":"abc"}})";

// Each test gets a library of its own. dir is declared before app because the library is opened
// inside it, and members are destroyed in reverse order, so app goes first and its directory after
// it.
class PromptStore : public ::testing::Test {
 protected:
  TempDir dir;
  AppState app = test::open_test_library(dir / "data");

  // Gives one JSON object per row, keyed by column name or alias. A failing query is recorded but
  // doesn't stop the test; the empty vector returned then lets callers compare or check the size
  // without touching a missing value.
  std::vector<Json> rows(const std::string& sql, const JsonArgs& params = {}) {
    auto r = query_json_rows(app, sql, params);
    EXPECT_TRUE(r.ok()) << sql;
    return r ? *r : std::vector<Json>();
  }
  // Reads one integer, so it also serves for single values such as a sort or a timestamp. The
  // result is dereferenced unchecked: the SQL has to be valid and yield a number.
  int64_t count(const std::string& sql) { return *query_count(app.db, sql); }
  // A failed ASSERT leaves only this helper. The test is marked as failed but carries on with its
  // next line.
  void exec(const std::string& sql) { ASSERT_TRUE(exec_batch(app.db, sql)) << sql; }
};

// The model is always "M", so a batch stored again has no missing model to fill, and an update it
// reports comes from a changed text. Thumbnail and skill fields keep their defaults until a test
// sets them.
CatalogItem item(std::string root, std::string child, std::string title, std::string text) {
  CatalogItem out;
  out.root = std::move(root);
  out.child = std::move(child);
  out.title = std::move(title);
  out.text = std::move(text);
  out.model = "M";
  return out;
}

TEST_F(PromptStore, CategorySortFollowsTheCaller) {
  auto first = ensure_prompt_category(app.db, "根", std::nullopt, 5);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  // The same name at the top level finds the existing row, but its sort is overwritten: 5 becomes
  // 7.
  auto again = ensure_prompt_category(app.db, "根", std::nullopt, 7);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(count("SELECT sort FROM prompt_cats WHERE name='根'"), 7);
  // A child is told apart by its parent; names are compared byte for byte.
  auto child = ensure_prompt_category(app.db, "根", first->id, 1);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->created);
  EXPECT_NE(child->id, first->id);
  // The trailing space makes this a third category: names are not trimmed here, whereas
  // upsert_prompt trims titles.
  auto spaced = ensure_prompt_category(app.db, "根 ", std::nullopt, 1);
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(spaced->created);
}

TEST_F(PromptStore, CategoryPathsAndTheirSorts) {
  struct Case {
    std::string root, child;
    int64_t root_sort;
    std::optional<int64_t> child_sort;  // none: the root is answered
  };
  // Under the roots sorted 10, 150, 120 and 110 the child's sort is the root's times 100 plus a
  // small number: 150 * 100 + 18 = 15018. Tools/Brushes with 2000 stands outside that pattern. An
  // empty child answers the root, and so does Tools/Tools, yet 文本/文本 stays a real child named like
  // its root.
  const Case cases[] = {
      {"影视与艺术风格", "电影风格", 10, 1001},
      {"游戏设计", "游戏·交互方案", 150, 15018},
      {"音乐", "爵士", 120, 12099},
      {"Tools", "Brushes", 200, 2000},
      {"文本", "文本", 110, 11001},
      {"Tools", "Tools", 200, std::nullopt},
      {"音乐", "", 120, std::nullopt},
  };
  for (const Case& c : cases) {
    int64_t created = 0;
    auto id = ensure_prompt_category_path(app.db, c.root, c.child, created);
    ASSERT_TRUE(id) << c.root << "/" << c.child;
    // The LEFT JOIN matters for the cases that answer a root: its parent_id is NULL, and an inner
    // join would return no row for it.
    const auto row = rows(
        "SELECT c.name,c.sort,c.parent_id,r.name AS root,r.sort AS root_sort FROM prompt_cats c "
        "LEFT JOIN prompt_cats r ON r.id=c.parent_id WHERE c.id=?",
        {*id});
    ASSERT_EQ(row.size(), 1u);
    if (c.child_sort) {
      EXPECT_EQ(row[0]["name"], c.child);
      EXPECT_EQ(row[0]["sort"], *c.child_sort) << c.root << "/" << c.child;
      EXPECT_EQ(row[0]["root"], c.root);
      EXPECT_EQ(row[0]["root_sort"], c.root_sort);
    } else {
      EXPECT_EQ(row[0]["name"], c.root);
      EXPECT_TRUE(row[0]["parent_id"].is_null());
      EXPECT_EQ(row[0]["sort"], c.root_sort);
    }
    // The second call has to find both levels again; a nonzero count would mean that a repeated
    // sync piles up duplicate categories.
    int64_t again = 0;
    ASSERT_TRUE(ensure_prompt_category_path(app.db, c.root, c.child, again));
    EXPECT_EQ(again, 0) << c.root << "/" << c.child;
  }
  int64_t created = 0;
  ASSERT_TRUE(ensure_prompt_category_path(app.db, "新根", "新子", created));
  // One for the root and one for the child.
  EXPECT_EQ(created, 2);
}

TEST_F(PromptStore, UpsertSkipsBlankAndLabelTexts) {
  const std::pair<std::string, std::string> skipped[] = {{" ", "text"}, {"title", " \n"}, {"title", kLabel}};
  for (const auto& [title, text] : skipped) {
    auto outcome = upsert_prompt(app.db, title, text, "M", 1, true);
    ASSERT_TRUE(outcome);
    // A skipped prompt is a successful outcome with id 0, not an error, so callers have to look at
    // the id before using it.
    EXPECT_EQ(outcome->id, 0);
    EXPECT_FALSE(outcome->added || outcome->updated);
  }
  EXPECT_EQ(count("SELECT count(*) FROM prompts"), 0);
}

TEST_F(PromptStore, UpsertNeverAddsTheSameTextTwice) {
  // Title and text are trimmed, including the full-width space U+3000, and a model of blanks is
  // stored as an empty string.
  auto first = upsert_prompt(app.db, "  标题 ", "\u3000文本 ", " ", 1, false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->added);
  EXPECT_EQ(rows("SELECT title,text,model,cat_id FROM prompts"),
            (std::vector<Json>{{{"title", "标题"}, {"text", "文本"}, {"model", ""}, {"cat_id", 1}}}));
  // created_at is in milliseconds: a value in seconds would be around 1.7e9 and fail here.
  EXPECT_GT(count("SELECT created_at FROM prompts"), 1600000000000);

  // Without fill the row stays as it is.
  auto plain = upsert_prompt(app.db, "别的", "文本", "M", 2, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, first->id);
  EXPECT_FALSE(plain->added || plain->updated);
  // With fill a missing model is filled in; the category it has stays.
  auto filled = upsert_prompt(app.db, "别的", "文本", "M", 2, true);
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->id, first->id);
  EXPECT_TRUE(filled->updated);
  EXPECT_EQ(rows("SELECT model,cat_id FROM prompts"), (std::vector<Json>{{{"model", "M"}, {"cat_id", 1}}}));
  // A match by text only fills gaps: the stored "M" is not replaced by "N".
  auto nothing_lacking = upsert_prompt(app.db, "别的", "文本", "N", 2, true);
  ASSERT_TRUE(nothing_lacking);
  EXPECT_FALSE(nothing_lacking->updated);
  // A row without category receives the given one.
  exec("UPDATE prompts SET cat_id=NULL");
  auto placed = upsert_prompt(app.db, "别的", "文本", "", 3, true);
  ASSERT_TRUE(placed);
  EXPECT_TRUE(placed->updated);
  EXPECT_EQ(rows("SELECT model,cat_id FROM prompts"), (std::vector<Json>{{{"model", "M"}, {"cat_id", 3}}}));
  EXPECT_EQ(count("SELECT count(*) FROM prompts"), 1);
}

TEST_F(PromptStore, UpsertUpdatesTheSameTitleInTheSameCategory) {
  auto first = upsert_prompt(app.db, "标题", "旧文本", "", 1, true);
  ASSERT_TRUE(first);
  struct Step {
    std::string text, model;
    bool fill;
    bool updated;
    std::string stored_text, stored_model;
  };
  // The steps build on each other, each starting from the row the previous one left, so their
  // order can't be changed. In the last one "N" replaces "M" because the text changes too; with an
  // unchanged text a stored model would stay.
  const Step steps[] = {
      {"新文本", "", false, false, "旧文本", ""}, {"新文本", "", true, true, "新文本", ""},
      {"新文本", "M", true, true, "新文本", "M"},  // the same text: the missing model is filled
      {"第三版", "", true, true, "第三版", "M"},   // an empty model keeps the old one
      {"第四版", "N", true, true, "第四版", "N"},  // a new model replaces it
  };
  for (const Step& s : steps) {
    auto outcome = upsert_prompt(app.db, "标题", s.text, s.model, 1, s.fill);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->id, first->id) << s.text;
    EXPECT_FALSE(outcome->added);
    EXPECT_EQ(outcome->updated, s.updated) << s.text << " " << s.model;
    EXPECT_EQ(rows("SELECT text,model FROM prompts"),
              (std::vector<Json>{{{"text", s.stored_text}, {"model", s.stored_model}}}));
  }
  // The same title in another category is a prompt of its own.
  auto other = upsert_prompt(app.db, "标题", "另一个", "", 2, true);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->added);
}

TEST_F(PromptStore, CatalogBatchesKeepTheFirstItemOfAKeyAndCountTheRest) {
  // The key is root, child and title together, so the third item, with the same title directly
  // under the root, is separate from the first. Of the six items the second (repeated key) and the
  // fifth (label text) drop out, which leaves four.
  std::vector<CatalogItem> items = {
      item("影视与艺术风格", "胶片", "A", "第一段文本"),
      item("影视与艺术风格", "胶片", "A", "同一键的第二段"),  // the first of a key wins
      item("影视与艺术风格", "", "A", "同名但在根下"),
      item("音乐", "音乐·曲风", "B", "音乐文本"),
      item("Tools", "Brushes", "C", kLabel),
      item("Tools", "Brushes", "D", "工具文本"),
  };
  auto stored = store_catalog_items(app, items, {}, false);
  ASSERT_TRUE(stored) << stored.error().joined();
  EXPECT_EQ(stored->added, 4u);
  EXPECT_EQ(stored->updated, 0u);
  // Neither the repeated key nor the label text counts as skipped; that number is for items whose
  // root was not asked for, as the second run shows.
  EXPECT_EQ(stored->skipped, 0u);
  EXPECT_EQ(rows("SELECT p.title,p.text,c.name FROM prompts p JOIN prompt_cats c ON c.id=p.cat_id ORDER BY p.id"),
            (std::vector<Json>{{{"title", "A"}, {"text", "第一段文本"}, {"name", "胶片"}},
                               {{"title", "A"}, {"text", "同名但在根下"}, {"name", "影视与艺术风格"}},
                               {{"title", "B"}, {"text", "音乐文本"}, {"name", "音乐·曲风"}},
                               {{"title", "D"}, {"text", "工具文本"}, {"name", "Brushes"}}}));

  // Again, with a changed text and only some roots wanted.
  items[0].text = "改过的文本";
  // An empty list of roots, as in the first call, means all of them. The second item still carries
  // the same key and must be dropped again, or its text would overwrite the changed one.
  auto again = store_catalog_items(app, items, {"影视与艺术风格", "Tools"}, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->added, 0u);
  EXPECT_EQ(again->updated, 1u);
  EXPECT_EQ(again->skipped, 1u);  // the 音乐 item
  EXPECT_EQ(count("SELECT count(*) FROM prompts WHERE text='改过的文本'"), 1);
  // Three roots with one child each.
  EXPECT_EQ(count("SELECT count(*) FROM prompt_cats"), 6);
}

TEST_F(PromptStore, ThumbnailAddressesKeepTheCachedPictureOnlyWhileUnchanged) {
  CatalogItem a = item("动画", "动画·形式", "A", "文本A");
  a.thumb_url = "https://cdn.example/a.png";
  CatalogItem b = item("动画", "动画·形式", "B", "文本B");
  b.thumb_url = "https://cdn.example/b.png";
  CatalogItem none = item("动画", "动画·形式", "C", "文本C");
  none.thumb_url = "";
  ASSERT_TRUE(store_catalog_items(app, {a, b, none}, {}, false));
  // The item with an empty address gets no row. An empty local_rel means that no picture has been
  // cached yet.
  EXPECT_EQ(count("SELECT count(*) FROM prompt_thumbs WHERE local_rel='' AND updated_at>0"), 2);
  // Pretends that both pictures were downloaded. The value 5 is a marker: any later write to the
  // row by the store would replace it with a real time.
  exec("UPDATE prompt_thumbs SET local_rel='p'||prompt_id||'.png', updated_at=5");

  b.thumb_url = "https://cdn.example/b2.png";
  ASSERT_TRUE(store_catalog_items(app, {a, b, none}, {}, false));
  // SQLite comparisons yield 1 or 0. A's row is untouched, while B's new address clears the cached
  // file name and renews the time, so the old picture can't be shown for the new address.
  EXPECT_EQ(
      rows("SELECT p.title,t.thumb_url,t.local_rel<>'' AS cached,t.updated_at=5 AS kept FROM prompt_thumbs t "
           "JOIN prompts p ON p.id=t.prompt_id ORDER BY p.title"),
      (std::vector<Json>{{{"title", "A"}, {"thumb_url", "https://cdn.example/a.png"}, {"cached", 1}, {"kept", 1}},
                         {{"title", "B"}, {"thumb_url", "https://cdn.example/b2.png"}, {"cached", 0}, {"kept", 0}}}));
}

TEST_F(PromptStore, AFailingPromptInsertKeepsNothingOfTheBatch) {
  // RAISE(ABORT) undoes only the failing statement and leaves an open transaction open. The empty
  // tables and the closed transaction checked below therefore depend on the store rolling back by
  // itself. A TEMP trigger exists only on this connection.
  exec(
      "CREATE TEMP TRIGGER refuse_one BEFORE INSERT ON prompts WHEN NEW.title='坏' BEGIN "
      "SELECT RAISE(ABORT,'refused'); END");
  CatalogItem first = item("新根", "新子", "好", "文本一");
  first.thumb_url = "https://cdn.example/1.png";
  // The good item comes first, so that categories, a prompt and a thumbnail address are there to
  // be undone when the second one fails.
  auto stored = store_catalog_items(app, {first, item("音乐", "", "坏", "文本二")}, {}, false);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().joined().find("refused"), std::string::npos) << stored.error().joined();
  EXPECT_EQ(count("SELECT count(*) FROM prompts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM prompt_cats"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM prompt_thumbs"), 0);
  EXPECT_FALSE(in_transaction(app.db));
}

// Points the default skills folder into a temporary home. The base class opens the library before
// the variable is set, so the store has to look it up later; home precedes the members that use
// its path.
class SyncedSkills : public PromptStore {
 protected:
  TempDir home;
  ScopedEnv skills_home{"TOVI_SKILLS_HOME", home.path().c_str()};
  fs::path library = home.path() / ".agents" / "skills";

  // The prompt's title gets a prefix, so a folder named after the title instead of skill_name
  // would show up. The title is built from name before name is moved away.
  CatalogItem skill(std::string name, std::string text) {
    CatalogItem out = item("文本", "", "技能 " + name, std::move(text));
    out.skill_name = std::move(name);
    out.is_skill = true;
    return out;
  }
};

TEST_F(SyncedSkills, FoldersAreNamedAndFilledAsTheirItemsSay) {
  const std::string chinese_hash = sha256_hex("画面润色").substr(0, 8);
  // One item for each way to a folder name: "Tone Mapper" is lowercased and hyphenated, a name
  // without usable ASCII letters becomes tovi-skill- plus eight hex digits of its SHA-256, and a
  // name: line at the start of the text takes precedence over the item's own name.
  const std::vector<CatalogItem> items = {
      skill("Tone Mapper", "  调整色调。  "),
      skill("画面润色", "润色画面。"),
      skill("分镜助手", "name: \"storyboard-helper\"\n说明"),
      skill("ready-made", "\n\n  ---\nname: ready-made\n---\n正文\n"),
      skill("引号\"名", "正文"),
  };
  auto stored = store_catalog_items(app, items, {}, true);
  ASSERT_TRUE(stored) << stored.error().joined();
  EXPECT_EQ(stored->skills, 5u);
  std::vector<std::string> folders = {"ready-made", "storyboard-helper", "tone-mapper", "tovi-skill-" + chinese_hash,
                                      "tovi-skill-" + sha256_hex("引号\"名").substr(0, 8)};
  // Where the two hashed folders fall depends on their digits, so the expected list is sorted
  // rather than written in order.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(test::names_in(library), folders);
  EXPECT_EQ(test::read_file(library / "tone-mapper" / "SKILL.md"),
            "---\nname: \"Tone Mapper\"\ndescription: \"TOVI 同步技能 · 文本\"\n---\n\n调整色调。\n");
  // The quote is escaped only in the header; the folder's hash is taken over the raw name.
  EXPECT_EQ(test::read_file(library / ("tovi-skill-" + sha256_hex("引号\"名").substr(0, 8)) / "SKILL.md"),
            "---\nname: \"引号\\\"名\"\ndescription: \"TOVI 同步技能 · 文本\"\n---\n\n正文\n");
  // A text that already has a front matter block, even after blank lines, is written byte for
  // byte, without trimming or a second header.
  EXPECT_EQ(test::read_file(library / "ready-made" / "SKILL.md"), items[3].text);
  EXPECT_EQ(test::names_in(library / "tone-mapper"), (std::vector<std::string>{".tovi-synced", "SKILL.md"}));
  // Skills are prompts as well.
  EXPECT_EQ(count("SELECT count(*) FROM prompts"), 5);

  // The same skills again: unchanged files are not rewritten nor counted;
  // a changed one is replaced.
  auto changed = items;
  changed[0].text = "新的说明";
  auto again = store_catalog_items(app, changed, {}, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->skills, 1u);
  EXPECT_EQ(test::read_file(library / "tone-mapper" / "SKILL.md"),
            "---\nname: \"Tone Mapper\"\ndescription: \"TOVI 同步技能 · 文本\"\n---\n\n新的说明\n");
  // Replacing the file leaves no temporary or backup file behind.
  EXPECT_EQ(test::names_in(library / "tone-mapper"), (std::vector<std::string>{".tovi-synced", "SKILL.md"}));
}

TEST_F(SyncedSkills, AUsersOwnFolderOfTheSameNameIsLeftAlone) {
  fs::create_directories(library / "tone-mapper");
  test::write_file(library / "tone-mapper" / "SKILL.md", "my own work\n");
  // Even an empty folder counts as the user's: without the .tovi-synced marker the sync doesn't
  // write into it. Both items are still added as prompts.
  fs::create_directories(library / "empty-one");
  auto stored = store_catalog_items(app, {skill("Tone Mapper", "同步的说明"), skill("Empty One", "x")}, {}, true);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->skills, 0u);
  EXPECT_EQ(stored->added, 2u);
  EXPECT_EQ(test::read_file(library / "tone-mapper" / "SKILL.md"), "my own work\n");
  EXPECT_EQ(test::names_in(library / "tone-mapper"), (std::vector<std::string>{"SKILL.md"}));
  EXPECT_TRUE(test::names_in(library / "empty-one").empty());
}

TEST_F(SyncedSkills, NothingIsWrittenWithoutTheFlagOrAGivenFolderIsUsed) {
  ASSERT_TRUE(store_catalog_items(app, {skill("Tone Mapper", "说明")}, {}, false));
  EXPECT_FALSE(fs::exists(library));
  const fs::path given = dir / "given";
  // A given folder takes the place of the default one and receives the skill directly, with no
  // .agents/skills below it.
  auto stored = store_catalog_items(app, {skill("Other", "说明")}, {}, true, given);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->skills, 1u);
  EXPECT_TRUE(fs::exists(given / "other" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(library));
  // A skills folder that cannot be made writes no skill and fails nothing.
  test::write_file(dir / "a-file", "x");
  // a-file is a regular file, so no directory can be created beneath it. The prompt is stored all
  // the same.
  auto blocked = store_catalog_items(app, {skill("Third", "第三个说明")}, {}, true, dir / "a-file" / "skills");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->skills, 0u);
  EXPECT_EQ(blocked->added, 1u);
}

}  // namespace
}  // namespace tovi::prompt_store_test
