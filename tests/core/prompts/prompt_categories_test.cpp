// The built-in category tree and the placement of category labels of every
// source into it.
#include "core/prompts/prompt_categories.h"

#include <gtest/gtest.h>

#include <set>

namespace tovi {
namespace {

TEST(PromptCategoryTree, FifteenRootsWithTheirSortsAndChildren) {
  // Fatal on purpose: the loop below indexes the tree by position and must not run past a shorter
  // one.
  ASSERT_EQ(PROMPT_CATEGORY_TREE.size(), 15u);
  // Names in tree order with the number of their children, 92 in all. Adding or removing a child
  // means changing its count here.
  const std::pair<std::string_view, size_t> expected[] = {
      {"影视与艺术风格", 11}, {"角色与表演", 5},     {"摄影与构图", 10}, {"光影与氛围", 3},
      {"美术资产", 4},        {"动画", 5},           {"故事与分镜", 3},  {"后期与特效", 2},
      {"专业基础与制作", 12}, {"全球文化与语境", 4}, {"文本", 5},        {"音乐", 5},
      {"人声配音", 1},        {"声音音效", 4},       {"游戏设计", 18},
  };
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(PROMPT_CATEGORY_TREE[i].name, expected[i].first);
    // Sort values go up in steps of ten from the position: the first root has 10 and the fifteenth
    // 150.
    EXPECT_EQ(PROMPT_CATEGORY_TREE[i].sort, int64_t(i + 1) * 10);
    EXPECT_EQ(PROMPT_CATEGORY_TREE[i].children.size(), expected[i].second) << expected[i].first;
  }
  const PromptCategoryRoot* games = find_prompt_category_root("游戏设计");
  ASSERT_NE(games, nullptr);
  EXPECT_EQ(games->children.back(), "游戏·交互方案");
  // The separator is U+00B7 MIDDLE DOT, not a look-alike.
  EXPECT_EQ(games->children.back(), "\xE6\xB8\xB8\xE6\x88\x8F\xC2\xB7\xE4\xBA\xA4\xE4\xBA\x92\xE6\x96\xB9\xE6\xA1\x88");
  // Positions count from 1, so the last of 18 children is at 18 and not 17.
  EXPECT_EQ(prompt_child_position(*games, "游戏·交互方案"), 18);
  // A root's own name is not one of its children unless it is listed as such, as it is not here.
  EXPECT_EQ(prompt_child_position(*games, "游戏设计"), std::nullopt);
  // Roots are found by their whole name; the leading part of one is not enough.
  EXPECT_EQ(find_prompt_category_root("游戏"), nullptr);
  // Two roots hold a child of their own name; no other name repeats.
  std::set<std::string_view> names;
  size_t total = 0;
  for (const PromptCategoryRoot& root : PROMPT_CATEGORY_TREE)
    for (std::string_view child : root.children) names.insert(child), ++total;
  // The set drops repeats while the total counts each child, so equal numbers prove that a child
  // name belongs to a single root. Placement by child name alone depends on that, or the root
  // would be ambiguous.
  EXPECT_EQ(names.size(), total);
  EXPECT_TRUE(names.contains("美术资产") && names.contains("文本"));
}

// A suffix goes only when digits and commas are all that follows the last "·", and the label is
// trimmed as well. "A · B · 12" loses one part and keeps "A · B", "光影·12a" stays whole because of
// its letter, and "光影 · " keeps its dot because no digits follow.
TEST(PromptCategoryLabels, CleaningDropsOnlyACountSuffix) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"风格 · 1,234", "风格"},    {"A · B · 12", "A · B"}, {"人物·肖像", "人物·肖像"}, {"·12", ""},
      {"  光影 · 1,204 ", "光影"}, {"光影 · ", "光影 ·"},   {"光影·12a", "光影·12a"},   {"", ""},
  };
  for (const auto& [label, cleaned] : cases) EXPECT_EQ(clean_category_label(label), cleaned) << label;
}

TEST(PromptCategoryLabels, Placement) {
  // The views point at string literals, which outlive the table.
  struct Case {
    // The first two are the labels a source gives, the last two the expected placement. An empty
    // child means that the prompt sits directly in the root.
    std::string_view parent, category, root, child;
  };
  // The groups show which rule wins. An exact child beats an unknown parent, so "Tools" with "文本"
  // lands in the built-in tree. A split label drops its parent even when both halves are empty, as
  // "/" does. Only the word before the first "·" selects a group, so "未知·游戏·X" stays a root of its
  // own. Film names must match in case, unlike the English ones, so "KODAK" is not recognised.
  const Case cases[] = {
      // Exact children, of the category or of the parent taken as one.
      {"", "微表情", "角色与表演", "微表情"},
      {"摄影技法", "", "摄影与构图", "摄影技法"},
      {"", "光影 · 1,204", "光影与氛围", "光影"},
      {"Tools", "文本", "文本", "文本"},
      {"", "美术资产", "美术资产", "美术资产"},
      {"镜头特性", "无名", "摄影与构图", "镜头特性"},
      // A "/" or "›" split ignores the given parent.
      {"x", "影视与艺术风格/胶片", "影视与艺术风格", "胶片"},
      {"x", "动画 › 手绘", "动画", "手绘"},
      {"x", "/", "TOVI 同步", ""},
      // Group words before the first "·" (table A).
      {"", "视觉·霓虹城市", "影视与艺术风格", "视觉·霓虹城市"},
      {"", "CG·粒子", "美术资产", "CG·粒子"},
      {"", "建筑·桥梁", "美术资产", "建筑·桥梁"},
      {"", "材质·金属", "美术资产", "材质·金属"},
      {"", "影视·广告", "影视与艺术风格", "影视·广告"},
      {"", "绘画·水墨", "影视与艺术风格", "绘画·水墨"},
      {"", "设计·包装", "影视与艺术风格", "设计·包装"},
      {"", "风格·复古", "影视与艺术风格", "风格·复古"},
      {"", "角色·机甲", "角色与表演", "角色·机甲"},
      {"", "摄影·夜景", "摄影与构图", "摄影·夜景"},
      {"", "动画·定格", "动画", "动画·定格"},
      {"", "故事·悬疑", "故事与分镜", "故事·悬疑"},
      {"", "专业·调色", "专业基础与制作", "专业·调色"},
      {"", "全球·乐器", "全球文化与语境", "全球·乐器"},
      {"", "文本·诗歌", "文本", "文本·诗歌"},
      {"", "音乐·爵士", "音乐", "音乐·爵士"},
      {"", "人声·旁白", "人声配音", "人声·旁白"},
      {"", "声音·风声", "声音音效", "声音·风声"},
      {"", "游戏·卡牌", "游戏设计", "游戏·卡牌"},
      {"游戏·卡牌", "无名", "游戏设计", "游戏·卡牌"},
      {"", "未知·X", "未知·X", ""},
      {"", "未知·游戏·X", "未知·游戏·X", ""},
      // Roots by parent or by name.
      {"动画", "循环片段", "动画", "循环片段"},
      {"动画", "动画", "动画", "动画·形式"},
      {"", "音乐", "音乐", "音乐·曲风"},
      // Older Chinese names (table B) and film names (table C).
      {"", "资产", "美术资产", "美术资产"},
      {"", "打斗", "角色与表演", "动作打斗"},
      {"", "角色设定", "美术资产", "美术资产"},
      {"", "场景设定", "美术资产", "美术资产"},
      {"", "道具设定", "美术资产", "美术资产"},
      {"", "类型风格", "影视与艺术风格", "类型与风格"},
      {"", "赛博朋克", "影视与艺术风格", "视觉·未来与网络美学"},
      {"", "未来科幻", "影视与艺术风格", "视觉·未来与网络美学"},
      {"", "暗黑惊悚", "影视与艺术风格", "类型与风格"},
      {"", "唯美插画", "影视与艺术风格", "绘画·插画风格"},
      {"", "东方国风", "影视与艺术风格", "视觉·未来与网络美学"},
      {"", "通用创作资产", "美术资产", "美术资产"},
      {"", "精选风格预设", "影视与艺术风格", "类型与风格"},
      {"", "3D 动画与定格", "动画", "动画·形式"},
      {"", "经典胶片模拟", "影视与艺术风格", "胶片"},
      {"", "柯达 Kodak", "影视与艺术风格", "胶片"},
      {"", "富士 Fujifilm", "影视与艺术风格", "胶片"},
      {"", "哈苏 Hasselblad", "影视与艺术风格", "胶片"},
      {"", "胶片 Film Stocks", "影视与艺术风格", "胶片"},
      {"", "KODAK", "KODAK", ""},
      // English names (table D), ASCII case ignored.
      {"", "Text", "文本", "文本"},
      {"", "ASSETS", "美术资产", "美术资产"},
      {"", "Art Assets", "美术资产", "美术资产"},
      {"", "Lenses", "摄影与构图", "镜头特性"},
      {"", "Camera Work", "摄影与构图", "摄影技法"},
      {"", "Composition", "摄影与构图", "构图"},
      {"", "Camera Bodies", "摄影与构图", "相机机型"},
      {"", "Editing", "后期与特效", "剪辑"},
      {"", "Visual Effects", "后期与特效", "视觉特效"},
      {"", "Visual Effects & Promptable FX", "后期与特效", "视觉特效"},
      {"", "Lighting", "光影与氛围", "光影"},
      {"", "Atmosphere", "光影与氛围", "氛围"},
      {"", "Aesthetic Modifiers", "光影与氛围", "美学修饰"},
      {"", "Film Stocks", "影视与艺术风格", "胶片"},
      {"", "Genres & Styles", "影视与艺术风格", "类型与风格"},
      {"", "Storytelling", "故事与分镜", "叙事"},
      {"", "Fight Choreography", "角色与表演", "动作打斗"},
      // Nothing recognised.
      {"", "", "TOVI 同步", ""},
      {" · 12", "", "TOVI 同步", ""},
      {"Tools", "Tools", "Tools", ""},
      {"Tools", "Brushes", "Tools", "Brushes"},
      {"", "Brushes", "Brushes", ""},
  };
  for (const Case& c : cases) {
    // Two examples: "光影 · 1,204" is first cleaned to "光影" and then found as a child of "光影与氛围".
    // "Tools" with "Brushes" matches no rule, so both labels are kept as root and child, whereas
    // "Brushes" alone becomes the root.
    const CategoryPlacement place = place_prompt_category(c.parent, c.category);
    // Both labels are printed on failure, since the same category can appear in several rows with
    // different parents.
    EXPECT_EQ(place.root, c.root) << c.parent << " | " << c.category;
    EXPECT_EQ(place.child, c.child) << c.parent << " | " << c.category;
  }
}

}  // namespace
}  // namespace tovi
