// The harvest of prompts that assets and gateway file tables already hold,
// and how a harvested prompt is titled and placed.
#include "core/prompts/prompt_harvest.h"

#include <gtest/gtest.h>

#include "core/runtime/json_rows.h"
#include "tests/support/library_service.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

using test::LibraryService;
using test::TempDir;

TEST(PromptHarvest, Titles) {
  std::string long_prompt;
  // Each of these characters takes three bytes in UTF-8, so the prompt is 40 characters but 120
  // bytes. The limits below are in characters, hence the factor 3 in every substr.
  for (int i = 0; i < 40; ++i) long_prompt += "长";
  std::string long_name;
  for (int i = 0; i < 70; ++i) long_name += "名";
  // Each row is name, prompt and title. A name that looks like a hash, with or without dashes,
  // gives way to the prompt's first phrase, and 16 hex digits are enough for that. A phrase over
  // 32 characters is cut and gets "…", while one of exactly 32 stays whole. A name is cut at 60
  // without a mark. If the first phrase is empty, a fixed title is used.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"0123456789abcdef.png", "红色跑车，夜晚街道", "红色跑车"},
      {"abcdef0123456789", "a, b", "a"},
      {"deadbeef-0000-1111-2222-333344445555.webp", "line one\nline two", "line one"},
      {"abcdef012345678.png", "x", "abcdef012345678"},  // 15 bytes: not hash-like
      {"zzzzzzzzzzzzzzzzzzzz.png", "x", "zzzzzzzzzzzzzzzzzzzz"},
      {"photo.final.png", "x", "photo.final"},
      {"  .png", "第一句。第二句", "第一句"},
      {"", " ，后面", "本地提取提示词"},
      {"", long_prompt, long_prompt.substr(0, 32 * 3) + "…"},
      {"", long_prompt.substr(0, 32 * 3), long_prompt.substr(0, 32 * 3)},
      {long_name + ".png", "x", long_name.substr(0, 60 * 3)},
  };
  for (const auto& [name, prompt, title] : cases)
    EXPECT_EQ(harvest_title(name, prompt), title) << name << " | " << prompt;
}

TEST(PromptHarvest, Categories) {
  // Each row is asset type, prompt, root and child. A known type, trimmed first, decides alone:
  // "人物" with "kodak" stays a portrait. Only an empty or unknown type lets film names in the
  // prompt count, in any case, and without one the prompt goes to the general assets.
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"人物", "", "角色与表演", "肖像大师"},
      {" 角色 ", "", "角色与表演", "肖像大师"},
      {"场景", "", "美术资产", "建筑·空间风格"},
      {"道具", "", "美术资产", "美术资产"},
      {"参考", "", "美术资产", "美术资产"},
      {"分镜", "", "故事与分镜", "故事·分镜"},
      {"音乐", "", "音乐", "音乐·曲风"},
      {"配音", "", "人声配音", "人声·AI配音"},
      {"音效", "", "声音音效", "声音·环境声"},
      {"", "shot on KODAK gold", "影视与艺术风格", "胶片"},
      {"其他", "CineStill 800T", "影视与艺术风格", "胶片"},
      {"", "Vision3 night", "影视与艺术风格", "胶片"},
      {"", "fujifilm", "影视与艺术风格", "胶片"},
      {"", "Hasselblad", "影视与艺术风格", "胶片"},
      {"人物", "kodak", "角色与表演", "肖像大师"},
      {"", "a red car", "美术资产", "美术资产"},
  };
  for (const auto& [type, prompt, root, child] : cases) {
    const CategoryPlacement place = harvest_category(type, "标题", prompt);
    EXPECT_EQ(place.root, root) << type << " | " << prompt;
    EXPECT_EQ(place.child, child) << type << " | " << prompt;
  }
}

TEST(PromptHarvest, AssetsAndGatewayTablesAreFiledOnce) {
  TempDir dir;
  LibraryService lib(dir / "data");
  // A new library may already hold prompts, so the counts below are compared with this number and
  // not with zero.
  const int64_t before = lib.count("SELECT count(*) FROM prompts");
  // Row 1 has a hash for a name, row 2 names a film, and row 3 is a watermark. Row 4 is picked and
  // has spaces around its text and type, row 5 is marked missing, and row 6 is blank.
  lib.exec(R"sql(INSERT INTO assets(id,path,name,prompt,model,atype,pick,missing) VALUES
    (1,'/x/1.png','0123456789abcdef.png','红色跑车，夜晚街道，霓虹灯',NULL,'',0,0),
    (2,'/x/2.png','角色设定稿.jpg','a girl with a kodak portra look','SDXL',NULL,0,0),
    (3,'/x/3.png','aigc.png',' aigc={"Label":1}','',NULL,0,0),
    (4,'/x/4.png','hero.png','  共享的提示词 ','',' 人物',1,0),
    (5,'/x/5.png','gone.png','回收站里的提示词','',NULL,0,3),
    (6,'/x/6.png','blank.png','   ','',NULL,0,0))sql");
  lib.exec(
      "CREATE TABLE demo_files(url TEXT PRIMARY KEY, path TEXT, session TEXT, node TEXT, prompt TEXT, model TEXT, "
      "upload TEXT, at INTEGER)");
  // The first row repeats the text of asset 4 once that is trimmed, so it must not be filed twice.
  // The second is new, and the third has no prompt.
  lib.exec(
      "INSERT INTO demo_files(url,session,node,prompt,model) VALUES"
      "('u1',NULL,'节点A','共享的提示词',NULL),('u2','会话1','节点B','网关里的新提示词，第二句','gw-model'),"
      "('u3','会话2',NULL,NULL,NULL)");
  // Tables that are not read: no prompt column, a name the filter refuses.
  lib.exec("CREATE TABLE plain_files(url TEXT, path TEXT)");
  // The hyphen is what sets this name apart; the table has the needed columns and a prompt that
  // would otherwise be filed.
  lib.exec("CREATE TABLE \"we-ird_files\"(session TEXT, node TEXT, prompt TEXT, model TEXT)");
  lib.exec("INSERT INTO \"we-ird_files\" VALUES('s',NULL,'不该收的提示词','')");
  // In a LIKE pattern "_" stands for any one character, so an unescaped "_files" would match this
  // name as well.
  lib.exec("CREATE TABLE demoXfiles(session TEXT, node TEXT, prompt TEXT, model TEXT)");
  lib.exec("INSERT INTO demoXfiles VALUES('s',NULL,'也不该收的提示词','')");

  // Four are added: assets 1, 2 and 4 and the second gateway row. The watermark is reported on its
  // own.
  EXPECT_EQ(lib.result("promptHarvestLocal", Json::array()),
            (Json{{"ok", true}, {"added", 4}, {"updated", 0}, {"totalScanned", 5}, {"skippedWatermark", 1}}));
  // The newest four rows in the order they were filed. The picked asset comes first, then the
  // other assets by id, then the gateway row, which is titled by its session and has no asset. A
  // missing or empty model becomes the fixed local label.
  EXPECT_EQ(lib.rows("SELECT p.title,p.text,p.model,coalesce(r.name,'') AS root,c.name,p.asset_id FROM prompts p "
                     "JOIN prompt_cats c ON c.id=p.cat_id LEFT JOIN prompt_cats r ON r.id=c.parent_id "
                     "WHERE p.id>(SELECT max(id)-4 FROM prompts) ORDER BY p.id"),
            (std::vector<Json>{{{"title", "hero"},
                                {"text", "共享的提示词"},
                                {"model", "本地素材提取"},
                                {"root", "角色与表演"},
                                {"name", "肖像大师"},
                                {"asset_id", 4}},
                               {{"title", "红色跑车"},
                                {"text", "红色跑车，夜晚街道，霓虹灯"},
                                {"model", "本地素材提取"},
                                {"root", "美术资产"},
                                {"name", "美术资产"},
                                {"asset_id", 1}},
                               {{"title", "角色设定稿"},
                                {"text", "a girl with a kodak portra look"},
                                {"model", "SDXL"},
                                {"root", "影视与艺术风格"},
                                {"name", "胶片"},
                                {"asset_id", 2}},
                               {{"title", "会话1"},
                                {"text", "网关里的新提示词，第二句"},
                                {"model", "gw-model"},
                                {"root", "美术资产"},
                                {"name", "美术资产"},
                                {"asset_id", nullptr}}}));
  EXPECT_EQ(lib.count("SELECT count(*) FROM prompts"), before + 4);

  // The second run meets the same sources again but adds and updates nothing, so a harvest can be
  // repeated freely.
  EXPECT_EQ(lib.result("promptHarvestLocal", Json::array()),
            (Json{{"ok", true}, {"added", 0}, {"updated", 0}, {"totalScanned", 5}, {"skippedWatermark", 1}}));
  EXPECT_EQ(lib.count("SELECT count(*) FROM prompts"), before + 4);
}

TEST(PromptHarvest, AFailureKeepsNothing) {
  TempDir dir;
  LibraryService lib(dir / "data");
  const int64_t before = lib.count("SELECT count(*) FROM prompts");
  // Both prompts are new and would be filed if nothing interfered.
  lib.exec(
      "INSERT INTO assets(id,path,name,prompt) "
      "VALUES(1,'/x/1.png','one.png','第一条'),(2,'/x/2.png','two.png','第二条')");
  // A trigger of the library's own file refuses the second prompt.
  lib.exec(
      "CREATE TRIGGER refuse_two BEFORE INSERT ON prompts WHEN NEW.text='第二条' BEGIN "
      "SELECT RAISE(ABORT,'refused'); END");
  EXPECT_NE(lib.error("promptHarvestLocal", Json::array()).find("refused"), std::string::npos);
  // The harvest is all or nothing: the prompt that the trigger accepts is not kept either.
  EXPECT_EQ(lib.count("SELECT count(*) FROM prompts"), before);
  lib.exec("DROP TRIGGER refuse_two");
  // Both are added now, so the failed run left nothing behind that would make the first one count
  // as already filed.
  EXPECT_EQ(lib.result("promptHarvestLocal", Json::array())["added"], 2);
}

}  // namespace
}  // namespace tovi
