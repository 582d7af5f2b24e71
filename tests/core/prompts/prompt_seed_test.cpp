// The built-in seed: on a new library through a real service start, on an
// older library through `--call promptSeedTovi`, the reset command, and
// the sync state kept while its credential is usable.
#include "core/prompts/prompt_seed.h"

#include <gtest/gtest.h>

#include "core/prompts/prompt_categories.h"
#include "core/prompts/prompt_credentials.h"
#include "core/prompts/prompt_sync_state.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/settings_store.h"
#include "tests/support/library_service.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::LibraryService;
using test::TempDir;

// A prompt text that is nothing but a content label. The older library holds it as prompt 4, which
// the seed deletes instead of moving to a new category.
constexpr const char* kLabel = R"({"AIGC":{"Label":"1","ContentProducer":"001191","ProduceID":"abc"}})";

// Categories in the built-in tree, roots and their children, counted from the table so that the
// expectations below follow when it changes.
size_t tree_size() {
  size_t n = 0;
  for (const PromptCategoryRoot& root : PROMPT_CATEGORY_TREE) n += 1 + root.children.size();
  return n;
}

// The flags stand in the order of the items, so moving an item means moving its flag too. Lengths
// are in bytes: a Chinese character takes three in UTF-8, so 230 to 310 bytes is roughly 77 to 103
// characters.
TEST(PromptSeedItems, AreChineseImagePromptsWithOnePlaceholderAndTheirAspectFlag) {
  const char* const flags[] = {"--ar 16:9", "--ar 16:9", "--ar 21:9", "--ar 21:9", "--ar 4:5",  "--ar 16:9",
                               "--ar 21:9", "--ar 16:9", "--ar 21:9", "--ar 3:4",  "--ar 16:9", "--ar 16:9"};
  // Must stop the test on a mismatch, since the loop indexes both arrays up to 12.
  ASSERT_EQ(kPromptSeedItems.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    const std::string text = kPromptSeedItems[i].text;
    EXPECT_GE(text.size(), 230u) << i;
    EXPECT_LE(text.size(), 310u) << i;
    EXPECT_TRUE(text.ends_with(flags[i])) << i;
    const size_t open = text.find('['), close = text.find(']');
    ASSERT_NE(open, std::string::npos) << i;
    EXPECT_LT(open, close);
    // Searching from one past the first bracket finds a second placeholder. Searching by byte is
    // sound here, because an ASCII byte never occurs inside a longer UTF-8 character.
    EXPECT_EQ(text.find('[', open + 1), std::string::npos) << i;
    EXPECT_EQ(text.find(']', close + 1), std::string::npos) << i;
    // Their categories are children of the tree.
    const PromptCategoryRoot* root = find_prompt_category_root(kPromptSeedItems[i].root);
    ASSERT_NE(root, nullptr) << i;
    EXPECT_TRUE(prompt_child_position(*root, kPromptSeedItems[i].child)) << i;
  }
}

// The first start fills the library and writes the stamp; the second finds the stamp and adds
// nothing, even where built-in rows were deleted. Only the command brings those back.
TEST(PromptSeedService, ANewLibraryIsSeededOnceAtStart) {
  TempDir dir;
  const fs::path data = dir / "data";
  {
    // Lives in its own block so that the first service is finished before a second one opens the
    // same data directory.
    LibraryService lib(data);
    // The value is stored as JSON text, hence the quotes inside the string.
    EXPECT_EQ(lib.rows("SELECT value FROM settings WHERE key='toviPromptLibrarySeed'"),
              (std::vector<Json>{{{"value", "\"v6\""}}}));
    EXPECT_EQ(lib.count("SELECT count(*) FROM prompt_cats"), int64_t(tree_size()));
    EXPECT_EQ(lib.rows("SELECT name,sort FROM prompt_cats WHERE parent_id IS NULL ORDER BY sort LIMIT 2"),
              (std::vector<Json>{{{"name", "影视与艺术风格"}, {"sort", 10}}, {{"name", "角色与表演"}, {"sort", 20}}}));
    EXPECT_EQ(lib.rows("SELECT c.name,c.sort FROM prompt_cats c JOIN prompt_cats r ON r.id=c.parent_id "
                       "WHERE r.name='游戏设计' ORDER BY c.sort DESC LIMIT 1"),
              (std::vector<Json>{{{"name", "游戏·交互方案"}, {"sort", 15018}}}));
    // A child may bear the name of its root, so the query tells them apart through the parent, not
    // by name.
    EXPECT_EQ(lib.count("SELECT count(*) FROM prompt_cats c JOIN prompt_cats r ON r.id=c.parent_id "
                        "WHERE c.name='文本' AND r.name='文本' AND c.sort=11001"),
              1);
    EXPECT_EQ(lib.count("SELECT count(*) FROM prompts"), 12);
    EXPECT_EQ(
        lib.rows("SELECT p.title,p.model,c.name FROM prompts p JOIN prompt_cats c ON c.id=p.cat_id "
                 "WHERE p.title='Kodak Portra 400'"),
        (std::vector<Json>{{{"title", "Kodak Portra 400"}, {"model", "TOVI 官方体系 · 胶片"}, {"name", "胶片"}}}));
    // What a second start would have to bring back.
    lib.exec("DELETE FROM prompts WHERE title='一键表情图'");
    lib.exec("DELETE FROM prompt_cats WHERE name='动画·循环'");
    EXPECT_EQ(lib.core.finish().exit_code, 0);
  }
  LibraryService again(data);
  EXPECT_EQ(again.count("SELECT count(*) FROM prompts"), 11);
  EXPECT_EQ(again.count("SELECT count(*) FROM prompt_cats"), int64_t(tree_size()) - 1);
  // The command runs the seed whatever the stamp says.
  const Json seeded = again.result("promptSeedTovi", Json::array());
  // Exactly the prompt and the category deleted above come back. The second run finds nothing to
  // add, so the command can be repeated without making duplicates.
  EXPECT_EQ(seeded, (Json{{"ok", true}, {"added", 1}, {"cats", 1}, {"purged", 0}}));
  EXPECT_EQ(again.result("promptSeedTovi", Json::array()),
            (Json{{"ok", true}, {"added", 0}, {"cats", 0}, {"purged", 0}}));
}

// A library as older versions left it, written directly.
void write_older_library(const fs::path& data, const std::string& site) {
  // Closed when the function returns, before the seed opens the library in another process.
  AppState old = test::open_test_library(data);
  const std::string sql = R"sql(
INSERT INTO prompt_cats(id,name,parent_id,sort) VALUES
  (1,'胶片',NULL,3),(2,'柯达 Kodak',1,1),(3,'Lighting',NULL,4),(4,'赛博朋克',NULL,5),
  (5,'资产',NULL,6),(6,'角色设定',5,1),(7,'本地素材提取',NULL,7),(8,'我的分类',NULL,8),(9,'TOVI MCP 同步',NULL,9);
INSERT INTO prompts(id,title,text,model,cat_id) VALUES
  (1,'老胶片','胶片老文本','',1),(2,'柯达','柯达老文本','',2),(3,'灯光','灯光老文本','',3),
  (4,'标签',')sql" + std::string(kLabel) +
                          R"sql(','',8),(5,'旧资产','旧资产文本','TOVI AIGC · 资产',6),
  (6,'角色','角色设定文本','',6),(7,'提取','提取文本','',7),(8,'我的','我的文本','',8),
  (9,'一键表情图','我改过的表情图','TOVI 官方体系 · 美术资产',6);
INSERT INTO prompt_thumbs(prompt_id,thumb_url,local_rel) VALUES
  (1,')sql" + site + R"sql(/tovi-v3/img/a.png','a.png'),(2,'HTTPS://SITE.TEST/TOVI-V3/b.png',''),
  (3,'https://elsewhere.test/tovi-v3/c.png','');
INSERT INTO assets(id,path,name,prompt,prompt_src) VALUES
  (1,'/x/a.png','a.png',' aigc={"Label":1}','meta'),(2,'/x/b.png','b.png','{"TC260PG":"x"}','手动'),
  (3,'/x/c.png','c.png','普通的提示词','meta');
INSERT INTO settings VALUES('prompt_mcp','{"url":"https://prompts.test/mcp","state":"syncing","ticket":"t","msg":"同步中","hasCredential":true,"authMode":"oauth"}');
)sql";
  ASSERT_TRUE(exec_batch(old.db, sql)) << sql;
}

TEST(PromptSeedService, AnOlderLibraryIsBroughtToTheBuiltInState) {
  TempDir dir;
  const fs::path data = dir / "data";
  const std::string site = "https://site.test";
  write_older_library(data, site);
  // The site origin is the one written into the old thumbnails. The address on another host must
  // stay unchanged.
  const test::EnvChanges env = {{"TOVI_TEST_OFFICIAL_SITE_ORIGIN", site},
                                {"TOVI_TEST_THUMBNAIL_CDN_ORIGIN", "https://cdn.test"}};
  // The seed runs in a separate process, which has exited by the time the library is opened again
  // below.
  const auto run = test::run_core(data, {"--call", "promptSeedTovi"}, "", env);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto reply = parse_json(run.out);
  ASSERT_TRUE(reply) << run.out;
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["purged"], 2);  // the label prompt and the older built-in label
  // 12 built-in prompts less the one whose title is already there.
  EXPECT_EQ((*reply)["added"], 11);  // the user's 一键表情图 stays as it is

  AppState lib = test::open_test_library(data);
  // A failed query is reported and gives no rows, so the comparison that follows fails instead of
  // reading a missing result.
  auto rows = [&](const std::string& sql) {
    auto r = query_json_rows(lib, sql, {});
    EXPECT_TRUE(r.ok()) << sql;
    return r ? *r : std::vector<Json>();
  };
  // Every old prompt now sits where its category belongs.
  EXPECT_EQ(
      rows("SELECT p.title, coalesce(r.name,'') AS root, c.name FROM prompts p JOIN prompt_cats c ON c.id=p.cat_id "
           "LEFT JOIN prompt_cats r ON r.id=c.parent_id WHERE p.id<=9 ORDER BY p.id"),
      (std::vector<Json>{{{"title", "老胶片"}, {"root", "影视与艺术风格"}, {"name", "胶片"}},
                         {{"title", "柯达"}, {"root", "影视与艺术风格"}, {"name", "胶片"}},
                         {{"title", "灯光"}, {"root", "光影与氛围"}, {"name", "光影"}},
                         {{"title", "角色"}, {"root", "美术资产"}, {"name", "美术资产"}},
                         {{"title", "提取"}, {"root", ""}, {"name", "本地素材提取"}},
                         {{"title", "我的"}, {"root", ""}, {"name", "我的分类"}},
                         {{"title", "一键表情图"}, {"root", "美术资产"}, {"name", "美术资产"}}}));
  // The sample the user edited keeps the user's text and gets no copy.
  EXPECT_EQ(rows("SELECT text FROM prompts WHERE title='一键表情图'"),
            (std::vector<Json>{{{"text", "我改过的表情图"}}}));
  // The older categories are gone, except the harvest root that still holds
  // a prompt, now sorted last; the empty older sync root is removed.
  EXPECT_EQ(rows("SELECT name,sort FROM prompt_cats WHERE name IN ('胶片','柯达 Kodak','Lighting','赛博朋克','资产',"
                 "'角色设定','本地素材提取','我的分类','TOVI MCP 同步') AND parent_id IS NULL ORDER BY name"),
            (std::vector<Json>{{{"name", "我的分类"}, {"sort", 8}}, {{"name", "本地素材提取"}, {"sort", 900}}}));
  // The two beyond the tree are the user's own category and the harvest root. The total also shows
  // that no built-in category was made twice.
  EXPECT_EQ(*query_count(lib.db, "SELECT count(*) FROM prompt_cats"), int64_t(tree_size()) + 2);
  // The site's thumbnail path moved to the CDN; the cached picture stays.
  EXPECT_EQ(rows("SELECT prompt_id,thumb_url,local_rel FROM prompt_thumbs ORDER BY prompt_id"),
            (std::vector<Json>{
                {{"prompt_id", 1}, {"thumb_url", "https://cdn.test/tovi-v3/img/a.png"}, {"local_rel", "a.png"}},
                {{"prompt_id", 2}, {"thumb_url", "https://cdn.test/tovi-v3/b.png"}, {"local_rel", ""}},
                {{"prompt_id", 3}, {"thumb_url", "https://elsewhere.test/tovi-v3/c.png"}, {"local_rel", ""}}}));
  // The label asset prompt is cleared, the manual one never is.
  EXPECT_EQ(rows("SELECT id,prompt,prompt_src FROM assets ORDER BY id"),
            (std::vector<Json>{{{"id", 1}, {"prompt", nullptr}, {"prompt_src", nullptr}},
                               {{"id", 2}, {"prompt", "{\"TC260PG\":\"x\"}"}, {"prompt_src", "手动"}},
                               {{"id", 3}, {"prompt", "普通的提示词"}, {"prompt_src", "meta"}}}));
  // No credential is stored for the sync state's service.
  const Json state = *read_setting_json(lib.db, "prompt_mcp", Json());
  EXPECT_EQ(state, (Json{{"url", "https://prompts.test/mcp"},
                         {"state", "idle"},
                         {"ticket", ""},
                         {"msg", ""},
                         {"hasCredential", false},
                         {"needAuth", false},
                         {"authMode", "public"}}));
  EXPECT_EQ(*read_setting_json(lib.db, kPromptSeedKey, Json()), Json("v6"));
}

// The service has already seeded the library at start, so the rows added here stand beside the 12
// built-in prompts.
TEST(PromptSeedService, ResetLeavesOnlyTheBuiltInPromptsAndKeepsThumbnailFiles) {
  TempDir dir;
  const fs::path data = dir / "data";
  LibraryService lib(data);
  lib.exec("INSERT INTO prompt_cats(id,name,sort) VALUES(500,'我的',1)");
  // The second row shares a built-in title but has other text and no category. A normal seed would
  // leave such a prompt alone; the reset must replace it.
  lib.exec(
      "INSERT INTO prompts(id,title,text,cat_id) VALUES(500,'我的','我的提示词',500),(501,'一键表情图','改过的',NULL)");
  lib.exec("INSERT INTO prompt_thumbs(prompt_id,thumb_url,local_rel) VALUES(500,'https://cdn.test/x.png','500.png')");
  // The reset drops the thumbnail's row but leaves this file on disk, which is checked at the end.
  test::write_file(data / "prompt_thumbs" / "500.png", "picture");
  // The counts are those of a seed into an empty library, because everything was deleted first.
  // Rows removed by the reset aren't counted as purged.
  EXPECT_EQ(lib.result("promptResetTovi", Json::array()),
            (Json{{"ok", true}, {"added", 12}, {"cats", int64_t(tree_size())}, {"purged", 0}}));
  EXPECT_EQ(lib.count("SELECT count(*) FROM prompts"), 12);
  EXPECT_EQ(lib.count("SELECT count(*) FROM prompts WHERE text='改过的' OR title='我的'"), 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM prompt_cats"), int64_t(tree_size()));
  EXPECT_EQ(lib.count("SELECT count(*) FROM prompt_thumbs"), 0);
  EXPECT_EQ(test::read_file(data / "prompt_thumbs" / "500.png"), "picture");
  EXPECT_EQ(lib.rows("SELECT value FROM settings WHERE key='toviPromptLibrarySeed'"),
            (std::vector<Json>{{{"value", "\"v6\""}}}));
}

// Runs the seed in the test's own process, so that it sees the credential store held in memory
// and, through the shared connection, a temporary trigger.
class PromptSeedInProcess : public ::testing::Test {
 protected:
  TempDir dir;
  AppState app = test::open_test_library(dir / "data");
  test::ScopedMemoryStore keyring;
};

TEST_F(PromptSeedInProcess, ASyncStateWithAUsableCredentialIsKept) {
  const Json syncing = {{"url", "https://prompts.test/mcp"}, {"state", "syncing"}, {"hasCredential", true}};
  ASSERT_TRUE(write_setting_json(app.db, "prompt_mcp", syncing));
  // Saved for the same URL as the sync state. This is what separates the case from the older
  // library above, whose state also claimed a credential but had none stored.
  ASSERT_TRUE(save_prompt_mcp_credential(app.data_dir, "https://prompts.test/mcp", Json{{"key", "k"}}));
  ASSERT_TRUE(seed_prompt_library(app));
  EXPECT_EQ(*read_setting_json(app.db, "prompt_mcp", Json()), syncing);

  // Nothing to reset: an idle state without a credential, or no object.
  const Json idle = {{"url", "https://other.test/mcp"}, {"state", "idle"}, {"hasCredential", false}};
  // Both values must come back exactly as written: the idle object isn't filled up with the fields
  // it lacks, and a value that is no object is left as it is.
  for (const Json& value : {idle, Json("text")}) {
    ASSERT_TRUE(write_setting_json(app.db, "prompt_mcp", value));
    ASSERT_TRUE(seed_prompt_library(app));
    EXPECT_EQ(*read_setting_json(app.db, "prompt_mcp", Json()), value);
  }
}

// The trigger makes the seed fail when it inserts one of the built-in prompts. ABORT undoes only
// the failing statement, so the removal of everything else depends on the seed doing its work in
// one transaction: the label prompt is still there, no category remains and no stamp is written.
TEST_F(PromptSeedInProcess, AFailingStepKeepsNothingAndNoStamp) {
  ASSERT_TRUE(exec_batch(app.db,
                         "INSERT INTO prompts(title,text) VALUES('t','TOVI AIGC 旧'),('标签','aigc={x}');"
                         "CREATE TEMP TRIGGER refuse BEFORE INSERT ON prompts WHEN NEW.title='一键表情图' "
                         "BEGIN SELECT RAISE(ABORT,'refused'); END;"));
  auto seeded = seed_prompt_library(app);
  ASSERT_FALSE(seeded);
  EXPECT_EQ(*query_count(app.db, "SELECT count(*) FROM prompts"), 2);
  EXPECT_EQ(*query_count(app.db, "SELECT count(*) FROM prompt_cats"), 0);
  EXPECT_TRUE(read_setting_json(app.db, kPromptSeedKey, Json())->is_null());
  ASSERT_TRUE(exec_batch(app.db, "DROP TRIGGER refuse"));
  // With no stamp left behind, the next start tries again and succeeds.
  ASSERT_TRUE(ensure_prompt_seed(app));
  // The 12 built-in prompts and one of the two planted rows; the other was purged.
  EXPECT_EQ(*query_count(app.db, "SELECT count(*) FROM prompts"), 13);
  // Stamped: the next start does nothing, even with the tree gone.
  ASSERT_TRUE(exec_batch(app.db, "DELETE FROM prompt_cats"));
  ASSERT_TRUE(ensure_prompt_seed(app));
  // The stamp alone decides: the missing categories aren't noticed at start.
  EXPECT_EQ(*query_count(app.db, "SELECT count(*) FROM prompt_cats"), 0);
}

}  // namespace
}  // namespace tovi
