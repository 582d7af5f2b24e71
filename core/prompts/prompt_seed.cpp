/*
 * Brings the built-in part of the prompt library up to the current seed version. Clean-up of
 * labels, older built-in prompts and older categories comes first, then the category tree, the
 * samples and the last root merges, all adding to one set of counters inside one transaction. The
 * version stamp is written in that same transaction, so a run that fails before the commit does
 * not record itself as done. ensure_prompt_seed compares the stamp to decide whether to run, and
 * reset_prompt_library empties the tables before seeding again.
 */
#include "core/prompts/prompt_seed.h"

#include <vector>

#include "core/library/fts.h"
#include "core/media/aigc_labels.h"
#include "core/prompts/prompt_categories.h"
#include "core/prompts/prompt_credentials.h"
#include "core/prompts/prompt_endpoints.h"
#include "core/prompts/prompt_store.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/settings_store.h"

namespace tovi {
namespace {

// The model labels here must stay different from those in kOlderModelLabels: purge_older_labels
// deletes by label on every seeding and would remove the samples too. Square brackets mark the
// parts of a prompt to be filled in.
constexpr PromptSeedItem kSeedItems[] = {
    {"美术资产", "美术资产", "人物资产参考板｜固定1:2三视图", "TOVI 官方体系 · 美术资产",
     "角色设计参考板，纯白背景，左侧为[角色名称、年龄与服装结构]的正面、侧面、背面三视图，人物按固定1:2比例等高排列，"
     "右侧附面部特写与手部、鞋子、配饰细节，统一平光照明，线条清晰，便于保持角色一致性 --ar 16:9"},
    {"美术资产", "美术资产", "一键表情图", "TOVI 官方体系 · 美术资产",
     "角色表情设定表，同一角色[角色外貌与发型特征]的九宫格头像，依次为开心、愤怒、惊讶、悲伤、害羞、得意、疲惫、困惑、"
     "坚定，脸型与五官比例保持一致，浅灰背景，柔和正面光，干净线稿配平涂上色 --ar 16:9"},
    {"美术资产", "建筑·空间风格", "世界观主视觉场景气氛图", "TOVI 官方体系 · 美术资产",
     "世界观主视觉概念图，宏大远景展现[世界观设定与地标建筑]，前景有小小的人物剪影提供尺度，中景层叠的建筑群与道路，"
     "远景云雾与山脉，体积光穿过云层，色彩分层明确，电影级气氛与空间纵深 --ar 21:9"},
    {"影视与艺术风格", "胶片", "Vision3 500T (5219/7219)", "TOVI 官方体系 · 胶片",
     "以柯达 Vision3 500T 电影胶片拍摄的夜景，[场景与人物动作]，钨丝灯下的暖色皮肤与冷青色阴影形成对比，"
     "高光处有红色光晕，细腻颗粒，宽容度高，暗部保留细节，变形宽银幕镜头的椭圆焦外 --ar 21:9"},
    {"影视与艺术风格", "胶片", "Kodak Portra 400", "TOVI 官方体系 · 胶片",
     "柯达 Portra 400 胶片人像，[人物身份与穿着]站在窗边自然光下，肤色温润细腻，饱和度克制，高光柔和过渡，"
     "轻微胶片颗粒，85mm 镜头浅景深，背景奶油般虚化，整体色调温暖而真实 --ar 4:5"},
    {"影视与艺术风格", "胶片", "Fujifilm ETERNA 500T", "TOVI 官方体系 · 胶片",
     "富士 ETERNA 500T 电影胶片质感，[城市夜景与主角状态]，低饱和的青绿色调，对比柔和，阴影偏冷而不死黑，"
     "霓虹与路灯形成点状光源，细腻颗粒，安静克制的电影叙事氛围 --ar 16:9"},
    {"影视与艺术风格", "类型与风格", "Film Noir（黑色电影风格）", "TOVI 官方体系 · 类型与风格",
     "黑色电影风格画面，[人物与所处场景]，强烈的明暗对比，百叶窗投下条纹阴影，烟雾在光束中缓缓飘散，低角度仰拍，"
     "高反差黑白影调，湿漉漉的街道反射路灯，悬疑而宿命的气氛 --ar 21:9"},
    {"影视与艺术风格", "视觉·未来与网络美学", "霓虹雨夜高科低生赛博街头", "TOVI 官方体系 · 视觉美学",
     "霓虹雨夜的赛博朋克街头，[主角造型与正在做的事]，高楼间挂满全息广告与中文招牌，雨水在地面形成彩色倒影，"
     "拥挤的小摊与蒸汽，品红与青色的霓虹主导画面，高科技低生活的质感 --ar 16:9"},
    {"摄影与构图", "摄影技法", "空中俯拍叙事长镜头", "TOVI 官方体系 · 摄影与构图",
     "空中俯拍的叙事长镜头，无人机从高空缓缓下降，跟随[人物或车辆的移动路线]"
     "穿过复杂地形，画面展示环境全貌与人物的渺小，"
     "黄金时刻侧逆光，长阴影勾勒地貌，稳定流畅的运动轨迹 --ar 21:9"},
    {"角色与表演", "肖像大师", "伦勃朗光电影人物特写", "TOVI 官方体系 · 角色与表演",
     "伦勃朗光电影人物特写，[人物年龄、神态与服饰]，单侧主光在暗侧脸颊形成倒三角光斑，深色背景，皮肤质感真实，"
     "眼神有故事感，浅景深，低调布光，油画般的厚重色彩 --ar 3:4"},
    {"动画", "动画·形式", "二维逐帧手绘动画概念帧", "TOVI 官方体系 · 动画",
     "二维逐帧手绘动画的概念帧，[角色动作与场景]"
     "，线条有手绘的轻微抖动感，平涂色块配少量阴影，背景为水彩质感的手绘美术，"
     "画面构图留出动作方向的空间，温暖怀旧的色彩 --ar 16:9"},
    {"游戏设计", "游戏·关卡设计", "箱庭关卡核心动线与视点引导", "TOVI 官方体系 · 游戏设计",
     "箱庭式关卡的俯视概念图，[关卡主题与核心玩法]，清晰标出主动线、支线与回环捷径，用地标建筑与光源引导玩家视线，"
     "高低差构成层次，安全区与战斗区分明，等距视角，示意图般清晰 --ar 16:9"},
};

// Model labels of earlier built-in prompts, replaced by the samples above.
constexpr const char* kOlderModelLabels[] = {"TOVI AIGC · 资产", "TOVI AIGC · 类型风格", "TOVI AIGC · 胶片"};

// Category names earlier versions created, at any level; their prompts are
// filed again. 胶片 is listed separately: only a root of that name is old.
constexpr const char* kOlderCategoryNames[] = {
    "资产",
    "角色设定",
    "场景设定",
    "道具设定",
    "类型风格",
    "赛博朋克",
    "未来科幻",
    "暗黑惊悚",
    "唯美插画",
    "3D 动画与定格",
    "东方国风",
    "柯达 Kodak",
    "富士 Fujifilm",
    "哈苏 Hasselblad",
    "本地素材提取",
    "TOVI MCP 同步",
    "Assets",
    "Art Assets",
    "Camera Work",
    "Camera Bodies",
    "Lenses",
    "Composition",
    "Lighting",
    "Atmosphere",
    "Aesthetic Modifiers",
    "Genres & Styles",
    "Editing",
    "Visual Effects",
    "Visual Effects & Promptable FX",
    "Storytelling",
    "Text",
    "Fight Choreography",
    "Film Stocks",
    "胶片 Film Stocks",
    "打斗",
};

// old_root is matched among root categories only; root and child name the place its prompts move
// to.
struct RootMerge {
  const char* old_root;
  const char* root;
  const char* child;
};
// Catches what refile_older_categories leaves behind. A root 胶片 whose child has a name not listed
// as old still holds that child's prompts, so it survives the refiling and is emptied and removed
// by the merge.
constexpr RootMerge kRootMerges[] = {{"资产", "美术资产", "美术资产"}, {"胶片", "影视与艺术风格", "胶片"}};

// Passed through the steps of one seeding and reported at its end; cats grows in several of them,
// as any step may create a category it needs.
struct SeedCounters {
  int64_t added = 0;
  int64_t cats = 0;
  int64_t purged = 0;
};

// The ids a query answers in its "id" column.
Result<std::vector<int64_t>> query_ids(AppState& state, const std::string& sql, const JsonArgs& params = {}) {
  auto rows = query_json_rows(state, sql, params);
  if (!rows) return std::move(rows).error();
  std::vector<int64_t> ids;
  // The query must therefore answer an integer column named exactly "id".
  for (const Json& row : *rows) ids.push_back(row["id"].get<int64_t>());
  return ids;
}

// The label test is a C++ function, not SQL, so every prompt's text is read and tested here. The
// rows are fetched in full before the first deletion.
Status purge_aigc_prompts(AppState& state, SeedCounters& counters) {
  auto prompts = query_json_rows(state, "SELECT id,coalesce(text,'') AS text FROM prompts", {});
  if (!prompts) return std::move(prompts).error();
  for (const Json& prompt : *prompts) {
    if (!is_aigc_label(prompt["text"].get<std::string>())) continue;
    auto removed = execute_json(state, "DELETE FROM prompts WHERE id=?", {prompt["id"]});
    if (!removed) return std::move(removed).error();
    counters.purged += *removed;
  }
  return {};
}

// Prompts whose source is '手动' (manual) are kept, by a condition in both the query and the update.
// Each cleared asset is reindexed after its update so that the search index follows the new value.
// A failure on one asset is ignored and the loop goes on.
Status clear_aigc_asset_prompts(AppState& state) {
  // LIKE ignores ASCII case, as the label keys are matched elsewhere.
  auto ids = query_ids(state,
                       "SELECT id FROM assets WHERE coalesce(prompt_src,'')<>'手动' AND ("
                       "trim(prompt,' '||char(9,10,13)) LIKE 'aigc={%' OR prompt LIKE '%\"TC260PG\"%' OR "
                       "(prompt LIKE '%\"ContentProducer\"%' AND prompt LIKE '%\"SecurityData\"%'))");
  if (!ids) return std::move(ids).error();
  for (int64_t id : *ids) {
    (void)execute_json(
        state, "UPDATE assets SET prompt=NULL, prompt_src=NULL WHERE id=? AND coalesce(prompt_src,'')<>'手动'", {id});
    (void)reindex_asset_fts(state.db, id);
  }
  return {};
}

// Matches the whole model label exactly, and removes such prompts from whatever category they are
// in.
Status purge_older_labels(AppState& state, SeedCounters& counters) {
  for (const char* label : kOlderModelLabels) {
    auto removed = execute_json(state, "DELETE FROM prompts WHERE model=?", {label});
    if (!removed) return std::move(removed).error();
    counters.purged += *removed;
  }
  return {};
}

// Works in two passes: first prompts move out of the old categories, then the emptied categories
// are deleted. The list is read once beforehand, so categories created on the way are not treated
// as old.
Status refile_older_categories(AppState& state, SeedCounters& counters) {
  std::string sql = "SELECT id,name FROM prompt_cats WHERE (parent_id IS NULL AND name='胶片') OR name IN (";
  JsonArgs names;
  for (const char* name : kOlderCategoryNames) {
    // Must be tested before the name is appended: the first name gives "?", each later one ",?",
    // which keeps placeholders and arguments equal in number.
    sql += names.empty() ? "?" : ",?";
    names.emplace_back(name);
  }
  auto older = query_json_rows(state, sql + ")", names);
  if (!older) return std::move(older).error();

  for (const Json& category : *older) {
    const std::string name = category["name"].get<std::string>();
    const CategoryPlacement place = place_prompt_category("", name);
    // The placement answers the category's own name as root, so the name is still current and its
    // prompts stay where they are.
    if (place.root == name) continue;
    auto target = ensure_prompt_category_path(state.db, place.root, place.child, counters.cats);
    if (!target) return std::move(target).error();
    // Moves only prompts filed directly in this category. A child with an old name has its own
    // entry in the list; a child with any other name keeps its prompts.
    auto moved = execute_json(state, "UPDATE prompts SET cat_id=? WHERE cat_id=?", {*target, category["id"]});
    if (!moved) return std::move(moved).error();
  }
  // Runs after all moves, so a category is judged by what is left in it, not by what it held at
  // the start.
  for (auto it = older->rbegin(); it != older->rend(); ++it) {
    const Json& id = (*it)["id"];
    // The count includes direct children because the deletion below takes them too: an old root
    // with no prompts of its own but 3 in a child counts 3 and stays.
    auto held = query_json_rows(state,
                                "SELECT COUNT(*) AS n FROM prompts WHERE cat_id=?1 OR cat_id IN "
                                "(SELECT id FROM prompt_cats WHERE parent_id=?1)",
                                {id});
    const int64_t count = held && !held->empty() ? (*held)[0]["n"].get<int64_t>() : 0;
    // A category skipped by the first pass can also go here when empty; ensure_category_tree runs
    // next and creates it again if it belongs to the built-in tree.
    if (count == 0) (void)execute_json(state, "DELETE FROM prompt_cats WHERE id=?1 OR parent_id=?1", {id});
  }
  return {};
}

// Goes root by root because a child needs the id of its root's row. Only rows reported as created
// are counted, so a complete tree adds nothing to cats.
Status ensure_category_tree(Connection& db, SeedCounters& counters) {
  for (const PromptCategoryRoot& root : PROMPT_CATEGORY_TREE) {
    auto root_row = ensure_prompt_category(db, root.name, std::nullopt, root.sort);
    if (!root_row) return std::move(root_row).error();
    if (root_row->created) ++counters.cats;
    for (size_t i = 0; i < root.children.size(); ++i) {
      // Children sort by position within a block of their root: under a root with sort 3 they get
      // 301, 302 and so on.
      auto child = ensure_prompt_category(db, root.children[i], root_row->id, root.sort * 100 + int64_t(i) + 1);
      if (!child) return std::move(child).error();
      if (child->created) ++counters.cats;
    }
  }
  return {};
}

Status insert_sample_prompts(Connection& db, SeedCounters& counters) {
  for (const PromptSeedItem& item : kSeedItems) {
    auto category = ensure_prompt_category_path(db, item.root, item.child, counters.cats);
    if (!category) return std::move(category).error();
    auto outcome = upsert_prompt(db, item.title, item.text, item.model, *category, false);
    if (!outcome) return std::move(outcome).error();
    // A sample the upsert does not report as added leaves the count unchanged.
    if (outcome->added) ++counters.added;
  }
  return {};
}

// No root in kRootMerges is merged into a root of the same name, so the target is never among the
// categories deleted here.
Status merge_older_roots(AppState& state, SeedCounters& counters) {
  for (const RootMerge& merge : kRootMerges) {
    auto old_ids = query_ids(state, "SELECT id FROM prompt_cats WHERE parent_id IS NULL AND name=?1", {merge.old_root});
    if (!old_ids) return std::move(old_ids).error();
    // Skips before the target path is ensured, so a library without the old root gets no category
    // created on its account.
    if (old_ids->empty()) continue;
    auto target = ensure_prompt_category_path(state.db, merge.root, merge.child, counters.cats);
    if (!target) return std::move(target).error();
    // Several roots may share the name, and each is merged. Within one, prompts move first because
    // their children are found through parent_id, then the children go, then the root itself.
    for (int64_t old_id : *old_ids) {
      (void)execute_json(state,
                         "UPDATE prompts SET cat_id=?2 WHERE cat_id=?1 OR cat_id IN "
                         "(SELECT id FROM prompt_cats WHERE parent_id=?1)",
                         {old_id, *target});
      (void)execute_json(state, "DELETE FROM prompt_cats WHERE parent_id=?1", {old_id});
      (void)execute_json(state, "DELETE FROM prompt_cats WHERE id=?1", {old_id});
    }
  }
  return {};
}

void move_site_thumbnails(AppState& state) {
  // The site's own picture path moved to the CDN; lower() folds ASCII only,
  // as the origin is compared.
  const std::string from = official_site_origin() + "/tovi-v3/";
  // Both prefixes end in the same path, so only the origin changes and the rest of the address
  // keeps its letter case. The slash after the origin also keeps a longer host that merely begins
  // with the same text from matching.
  const std::string to = thumbnail_cdn_origin() + "/tovi-v3/";
  (void)execute_json(state,
                     "UPDATE prompt_thumbs SET thumb_url=?2||substr(thumb_url,length(?1)+1)"
                     " WHERE lower(substr(thumb_url,1,length(?1)))=lower(?1)",
                     {from, to});
}

// A sync state left "syncing", "login" or "error", or claiming a credential,
// while no usable credential is stored for its service reads as public.
Status reset_orphaned_sync_state(AppState& state) {
  auto stored = read_setting_json(state.db, "prompt_mcp", Json());
  // A missing, unreadable or non-object setting leaves nothing to reset and does not stop the
  // seeding.
  if (!stored || !stored->is_object()) return {};
  Json sync = *stored;
  const Json& url_value = json_member(sync, "url");
  // Credentials are stored per service URL, so the lookup needs a URL even when the setting has
  // none or an empty one.
  const std::string url = url_value.is_string() && !url_value.get<std::string>().empty() ? url_value.get<std::string>()
                                                                                         : default_prompt_service_url();
  // A credential that cannot be read comes back as an empty object and counts as absent. The reset
  // below then changes the setting only, not the credential store.
  if (is_usable_credential(load_prompt_mcp_credential(state.data_dir, url))) return {};
  const Json& flag = json_member(sync, "hasCredential");
  const Json& phase = json_member(sync, "state");
  // The type is checked first, so a text such as "true" is not taken as a claim.
  const bool claims_credential = flag.is_boolean() && flag.get<bool>();
  const bool busy = phase.is_string() && (phase == "login" || phase == "error" || phase == "syncing");
  // A state that is already neutral is not written again.
  if (!claims_credential && !busy) return {};
  // Works on a copy of the stored object, so members not named here, such as "url", are kept.
  sync["state"] = "idle";
  sync["ticket"] = "";
  sync["msg"] = "";
  sync["hasCredential"] = false;
  sync["needAuth"] = false;
  sync["authMode"] = "public";
  return write_setting_json(state.db, "prompt_mcp", sync);
}

}  // namespace

// Gives other files the samples without their array size; the array has static storage, so the
// span never outlives it.
const std::span<const PromptSeedItem> kPromptSeedItems = kSeedItems;

Result<Json> seed_prompt_library(AppState& state) {
  // The same connection as state.db, so steps that take `state` and steps that take `db` all work
  // inside this transaction.
  Connection& db = state.db;
  auto tx = begin_immediate(db);
  if (!tx) return std::move(tx).error();
  SeedCounters counters;
  TOVI_TRY(purge_aigc_prompts(state, counters));
  TOVI_TRY(clear_aigc_asset_prompts(state));
  TOVI_TRY(purge_older_labels(state, counters));
  TOVI_TRY(refile_older_categories(state, counters));
  TOVI_TRY(ensure_category_tree(db, counters));
  TOVI_TRY(insert_sample_prompts(db, counters));
  TOVI_TRY(merge_older_roots(state, counters));
  // The harvest root sorts after the built-in tree.
  (void)execute_json(state, "UPDATE prompt_cats SET sort=900 WHERE parent_id IS NULL AND name='本地素材提取'", {});
  move_site_thumbnails(state);
  TOVI_TRY(reset_orphaned_sync_state(state));
  // Committed together with the changes it stands for. Written in a transaction of its own, it
  // could mark a seeding as done that was never saved.
  TOVI_TRY(write_setting_json(db, kPromptSeedKey, kPromptSeedVersion));
  TOVI_TRY(tx->commit());
  return Json{{"ok", true}, {"added", counters.added}, {"cats", counters.cats}, {"purged", counters.purged}};
}

Status ensure_prompt_seed(AppState& state) {
  auto stamp = read_setting_json(state.db, kPromptSeedKey, Json());
  // A stamp that cannot be read counts as outdated and leads to a seeding, as does any value other
  // than the current version.
  if (stamp && *stamp == Json(kPromptSeedVersion)) return {};
  auto seeded = seed_prompt_library(state);
  if (!seeded) return std::move(seeded).error();
  return {};
}

// Uses two transactions, so the emptying is already saved when the seeding starts and is not
// undone if the seeding fails. All prompts and categories go, not just the built-in ones.
Result<Json> reset_prompt_library(AppState& state) {
  {
    // The block closes this transaction before seed_prompt_library begins its own, as SQLite does
    // not nest BEGIN.
    auto tx = begin_immediate(state.db);
    if (!tx) return std::move(tx).error();
    // The schema's trigger removes the thumbnail rows with their prompts;
    // the cached files stay for a later sync to find again.
    TOVI_TRY(exec_batch(state.db, "DELETE FROM prompts; DELETE FROM prompt_cats;"));
    // Clears the stamp together with the tables: should the seeding below fail, the next
    // ensure_prompt_seed finds no current version and seeds again.
    TOVI_TRY(write_setting_json(state.db, kPromptSeedKey, ""));
    TOVI_TRY(tx->commit());
  }
  return seed_prompt_library(state);
}

}  // namespace tovi
