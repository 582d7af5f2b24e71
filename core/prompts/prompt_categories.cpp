/*
 * Holds the category tree as constant tables and finds a root and child for labels that come in
 * other forms. place_prompt_category cleans both labels, splits a combined one and tries the
 * lookups in a fixed order, returning at the first hit, so that order decides when a label fits
 * several tables. The alias tables refer to the tree by text alone, so renaming a category means
 * changing them too. The tables are constant and nothing is remembered between calls.
 */
#include "core/prompts/prompt_categories.h"

#include <array>

#include "shared/text.h"

namespace tovi {
namespace {

using namespace std::string_view_literals;

// Both separators are longer than one byte in UTF-8 (two and three), so code that steps over one
// adds its size(), not 1.
constexpr std::string_view kMiddleDot = "\xC2\xB7";       // U+00B7
constexpr std::string_view kAngleQuote = "\xE2\x80\xBA";  // U+203A

// Order matters in the child lists: it gives each child its position, and the first entry receives
// prompts filed under the bare root. "胶片" is third under sort 10, so it sorts at 10 × 100 + 3 =
// 1003; inserting a name above it shifts it and those after it.
constexpr std::array kFilmAndArt = {"电影风格"sv,        "艺术风格大师"sv,        "胶片"sv,
                                    "类型与风格"sv,      "电影感组合器"sv,        "影视·视觉风格"sv,
                                    "绘画·插画风格"sv,   "设计·平面与界面风格"sv, "视觉·未来与网络美学"sv,
                                    "视觉·抽象与色彩"sv, "风格·个性化代码"sv};
constexpr std::array kCharacters = {"肖像大师"sv, "数字人创作"sv, "微表情"sv, "动作打斗"sv, "角色·动漫风格"sv};
constexpr std::array kPhotography = {"摄影技法"sv,        "相机机型"sv,        "镜头特性"sv,  "构图"sv,
                                     "摄影·机位与构图"sv, "摄影·镜头与景深"sv, "摄影·光线"sv, "摄影·色彩与组织"sv,
                                     "摄影·光学与合成"sv, "摄影·风格参考"sv};
constexpr std::array kLight = {"光影"sv, "氛围"sv, "美学修饰"sv};
constexpr std::array kArtAssets = {"美术资产"sv, "建筑·空间风格"sv, "材质·工艺风格"sv, "CG·视觉风格"sv};
constexpr std::array kAnimation = {"动画·形式"sv, "动画·动作表演"sv, "动画·动态分镜"sv, "动画·循环"sv,
                                   "动画·视觉风格"sv};
constexpr std::array kStory = {"叙事"sv, "故事·写作"sv, "故事·分镜"sv};
constexpr std::array kPost = {"剪辑"sv, "视觉特效"sv};
constexpr std::array kCraft = {"专业·摄影任务"sv,     "专业·灯光基础"sv, "专业·视频与剪辑"sv,
                               "专业·色彩与后期"sv,   "专业·动画制作"sv, "专业·3D资产"sv,
                               "专业·声音制作"sv,     "专业·音乐制作"sv, "专业·人声与数字人"sv,
                               "专业·编剧与非虚构"sv, "专业·游戏系统"sv, "专业·设计与可视化"sv};
constexpr std::array kCulture = {"全球·音乐传统"sv, "全球·音律与节奏"sv, "全球·视觉工艺"sv, "全球·语言与口音"sv};
constexpr std::array kText = {"文本"sv, "文本·编剧通用"sv, "文本·作品形式"sv, "文本·故事类型"sv, "文本·创作任务"sv};
constexpr std::array kMusic = {"音乐·曲风"sv, "音乐·语言"sv, "音乐·人声"sv, "音乐·乐器技法"sv, "音乐·曲式结构"sv};
constexpr std::array kVoice = {"人声·AI配音"sv};
constexpr std::array kSound = {"声音·环境声"sv, "声音·拟音"sv, "声音·设计音效"sv, "声音·空间与同步"sv};
constexpr std::array kGames = {"游戏·动作"sv,
                               "游戏·射击"sv,
                               "游戏·格斗"sv,
                               "游戏·冒险"sv,
                               "游戏·角色扮演"sv,
                               "游戏·策略"sv,
                               "游戏·模拟与经营"sv,
                               "游戏·生存与生存竞技"sv,
                               "游戏·解谜"sv,
                               "游戏·体育与竞速"sv,
                               "游戏·音乐、节奏与舞蹈"sv,
                               "游戏·派对与社交"sv,
                               "游戏·叙事与关系"sv,
                               "游戏·休闲与规则玩法"sv,
                               "游戏·角色资产"sv,
                               "游戏·场景道具"sv,
                               "游戏·关卡设计"sv,
                               "游戏·交互方案"sv};

// Each row views one of the arrays above without copying it. No list may be empty, because
// place_prompt_category takes front() of the chosen root's children.
constexpr PromptCategoryRoot kTree[] = {
    {"影视与艺术风格", 10, kFilmAndArt},
    {"角色与表演", 20, kCharacters},
    {"摄影与构图", 30, kPhotography},
    {"光影与氛围", 40, kLight},
    {"美术资产", 50, kArtAssets},
    {"动画", 60, kAnimation},
    {"故事与分镜", 70, kStory},
    {"后期与特效", 80, kPost},
    {"专业基础与制作", 90, kCraft},
    {"全球文化与语境", 100, kCulture},
    {"文本", 110, kText},
    {"音乐", 120, kMusic},
    {"人声配音", 130, kVoice},
    {"声音音效", 140, kSound},
    {"游戏设计", 150, kGames},
};

struct NameToRoot {
  std::string_view name;
  std::string_view root;
};
// Root and child must be spelled exactly as in the tree: by_older_name returns them without
// looking them up there, so a typo would create a new category.
struct NameToPlace {
  std::string_view name;
  std::string_view root;
  std::string_view child;
};

// Group words before "·" and the root their labels belong to.
constexpr NameToRoot kGroupPrefixes[] = {
    {"CG", "美术资产"},         {"影视", "影视与艺术风格"}, {"绘画", "影视与艺术风格"}, {"设计", "影视与艺术风格"},
    {"视觉", "影视与艺术风格"}, {"风格", "影视与艺术风格"}, {"角色", "角色与表演"},     {"摄影", "摄影与构图"},
    {"建筑", "美术资产"},       {"材质", "美术资产"},       {"动画", "动画"},           {"故事", "故事与分镜"},
    {"专业", "专业基础与制作"}, {"全球", "全球文化与语境"}, {"文本", "文本"},           {"音乐", "音乐"},
    {"人声", "人声配音"},       {"声音", "声音音效"},       {"游戏", "游戏设计"},
};

// Category names of older libraries and film-stock names, compared exactly.
constexpr NameToPlace kOlderNames[] = {
    {"资产", "美术资产", "美术资产"},
    {"胶片", "影视与艺术风格", "胶片"},
    {"打斗", "角色与表演", "动作打斗"},
    {"角色设定", "美术资产", "美术资产"},
    {"场景设定", "美术资产", "美术资产"},
    {"道具设定", "美术资产", "美术资产"},
    {"类型风格", "影视与艺术风格", "类型与风格"},
    {"赛博朋克", "影视与艺术风格", "视觉·未来与网络美学"},
    {"未来科幻", "影视与艺术风格", "视觉·未来与网络美学"},
    {"暗黑惊悚", "影视与艺术风格", "类型与风格"},
    {"唯美插画", "影视与艺术风格", "绘画·插画风格"},
    {"东方国风", "影视与艺术风格", "视觉·未来与网络美学"},
    {"通用创作资产", "美术资产", "美术资产"},
    {"精选风格预设", "影视与艺术风格", "类型与风格"},
    {"3D 动画与定格", "动画", "动画·形式"},
    {"经典胶片模拟", "影视与艺术风格", "胶片"},
    {"柯达 Kodak", "影视与艺术风格", "胶片"},
    {"富士 Fujifilm", "影视与艺术风格", "胶片"},
    {"哈苏 Hasselblad", "影视与艺术风格", "胶片"},
    {"胶片 Film Stocks", "影视与艺术风格", "胶片"},
};

// English names, compared with the label lower-cased in ASCII.
constexpr NameToPlace kEnglishNames[] = {
    {"text", "文本", "文本"},
    {"assets", "美术资产", "美术资产"},
    {"art assets", "美术资产", "美术资产"},
    {"lenses", "摄影与构图", "镜头特性"},
    {"camera work", "摄影与构图", "摄影技法"},
    {"composition", "摄影与构图", "构图"},
    {"camera bodies", "摄影与构图", "相机机型"},
    {"editing", "后期与特效", "剪辑"},
    {"visual effects", "后期与特效", "视觉特效"},
    {"visual effects & promptable fx", "后期与特效", "视觉特效"},
    {"lighting", "光影与氛围", "光影"},
    {"atmosphere", "光影与氛围", "氛围"},
    {"aesthetic modifiers", "光影与氛围", "美学修饰"},
    {"film stocks", "影视与艺术风格", "胶片"},
    {"genres & styles", "影视与艺术风格", "类型与风格"},
    {"storytelling", "故事与分镜", "叙事"},
    {"fight choreography", "角色与表演", "动作打斗"},
};

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space_view(text)); }

// The first child of that exact name, roots in order.
std::optional<CategoryPlacement> exact_child(std::string_view name) {
  for (const PromptCategoryRoot& root : PROMPT_CATEGORY_TREE)
    if (prompt_child_position(root, name)) return CategoryPlacement{std::string(root.name), std::string(name)};
  return std::nullopt;
}

// Only the group word before the first "·" is tried.
std::optional<CategoryPlacement> by_group_prefix(const std::string& label) {
  // The whole label is kept as the child even when the tree does not list it: "摄影·夜景" goes under
  // "摄影与构图" as "摄影·夜景". A label without the dot does not match, even if it equals a group word.
  const size_t dot = label.find(kMiddleDot);
  if (dot == std::string::npos) return std::nullopt;
  const std::string prefix = trimmed(std::string_view(label).substr(0, dot));
  for (const NameToRoot& group : kGroupPrefixes)
    if (group.name == prefix) return CategoryPlacement{std::string(group.root), label};
  return std::nullopt;
}

std::optional<CategoryPlacement> by_older_name(const std::string& cat) {
  for (const NameToPlace& entry : kOlderNames)
    if (entry.name == cat) return CategoryPlacement{std::string(entry.root), std::string(entry.child)};
  // Rows of kEnglishNames must be in lower case, or they can never match. "Film Stocks" is lowered
  // to "film stocks" and placed under "胶片".
  const std::string lowered = ascii_lower(cat);
  for (const NameToPlace& entry : kEnglishNames)
    if (entry.name == lowered) return CategoryPlacement{std::string(entry.root), std::string(entry.child)};
  return std::nullopt;
}

}  // namespace

// The table is constexpr, so the span is set before any dynamic initialiser runs and can be used
// from one.
const std::span<const PromptCategoryRoot> PROMPT_CATEGORY_TREE = kTree;

const PromptCategoryRoot* find_prompt_category_root(std::string_view name) {
  // The pointer leads into the constant table, so it stays valid for the whole run and is not the
  // caller's to free.
  for (const PromptCategoryRoot& root : PROMPT_CATEGORY_TREE)
    if (root.name == name) return &root;
  return nullptr;
}

std::optional<int64_t> prompt_child_position(const PromptCategoryRoot& root, std::string_view child) {
  for (size_t i = 0; i < root.children.size(); ++i)
    if (root.children[i] == child) return static_cast<int64_t>(i + 1);
  return std::nullopt;
}

std::string clean_category_label(std::string_view label) {
  const std::string text = trimmed(label);
  // Only the last dot counts, and only one suffix is removed. "摄影·光线·1,204" becomes "摄影·光线", which
  // is then kept because "光线" is not a number. A label that ends in the dot is left alone, and
  // "·12" becomes empty.
  const size_t dot = text.rfind(kMiddleDot);
  if (dot == std::string::npos) return text;
  const std::string_view after = trim_unicode_space_view(std::string_view(text).substr(dot + kMiddleDot.size()));
  if (after.empty() || after.find_first_not_of("0123456789,") != std::string_view::npos) return text;
  return trimmed(std::string_view(text).substr(0, dot));
}

CategoryPlacement place_prompt_category(std::string_view parent_label, std::string_view category_label) {
  const std::string parent = clean_category_label(parent_label);
  const std::string category = clean_category_label(category_label);
  std::string par = parent, cat = category;
  // With no category the parent label takes its place, so the steps below find a lone label in cat
  // whichever argument held it.
  if (category.empty()) {
    cat = parent;
    par.clear();
  } else {
    // "/" is tried first, even when "›" stands earlier in the text, and only its first occurrence
    // splits: "动画/循环/慢" gives "动画" and "循环/慢". The left part replaces the parent label that was
    // passed in.
    for (std::string_view separator : {std::string_view("/"), kAngleQuote}) {
      const size_t at = category.find(separator);
      if (at == std::string::npos) continue;
      par = trimmed(std::string_view(category).substr(0, at));
      cat = trimmed(std::string_view(category).substr(at + separator.size()));
      break;
    }
  }

  // The category goes before the parent because it is the more specific of the two. If only the
  // parent names a child, the category text is dropped: parent "构图" with category "三分法" ends at
  // "摄影与构图", "构图".
  if (!cat.empty())
    if (auto hit = exact_child(cat)) return *hit;
  if (!par.empty())
    if (auto hit = exact_child(par)) return *hit;
  // Empty labels need no test here, since they contain no dot. A match on the parent again drops
  // the category.
  for (const std::string* label : {&cat, &par})
    if (auto hit = by_group_prefix(*label)) return *hit;

  // A parent that names a root wins over the category. Older names are tried only when neither
  // label is a root, so parent "动画" with category "editing" stays under "动画" as "editing" instead
  // of moving to "后期与特效".
  const PromptCategoryRoot* chosen = find_prompt_category_root(par);
  if (!chosen) chosen = find_prompt_category_root(cat);
  if (!chosen)
    if (auto hit = by_older_name(cat)) return *hit;
  if (chosen) {
    // A bare root goes to its first child: "游戏设计" alone gives "游戏·动作". When the root was found
    // through the category, an unrecognised parent is dropped here as well.
    if (cat.empty() || cat == chosen->name) return {std::string(chosen->name), std::string(chosen->children.front())};
    return {std::string(chosen->name), cat};
  }

  // No table knows the labels, so the parent becomes a root and the category its child. Two equal
  // labels give one root with an empty child, not a category nested in itself.
  if (!par.empty()) return {par, cat == par ? std::string() : cat};
  if (!cat.empty()) return {cat, std::string()};
  // Reached when both labels end up empty, for example with a category of just "/".
  return {"TOVI 同步", std::string()};
}

}  // namespace tovi
