// The catalogue walk over loosely shaped JSON, and the text and URL helpers
// the catalogue readers share.
#include "core/prompts/catalog_walk.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/prompts/prompt_categories.h"

namespace tovi::catalog_walk_test {
namespace {

// JSON text used as the value of a prompt key. It is long enough to pass for a prompt, so only its
// content can tell the walk to reject it.
constexpr const char* kLabel = R"({"AIGC":{"Label":"1","ContentProducer":"001191","ProduceID":"abc"}})";
// The base has no trailing slash, so resolving a relative reference has to add one. The false flag
// means that plain http to this machine is refused.
const CatalogSource kSite{"https://site.test", false};

// Starts each walk with an empty collector, so the counts in a test belong to one value only. The
// inherited text is the category handed down from an enclosing level.
CatalogCollector walk(const Json& value, const std::string& inherited = "", const CatalogSource& source = kSite) {
  CatalogCollector out;
  walk_catalog_value(value, inherited, out, source);
  return out;
}

TEST(CatalogWalk, ObjectsBecomeItemsOrReferences) {
  struct Case {
    const char* name;
    Json value;
    size_t items;
    size_t refs;
  };
  // A text that is too short does not count as a prompt: 5 characters are rejected and the 9 of "a
  // cat, 4k" pass. What happens then depends on the id: with one the entry becomes a reference
  // that can be completed later, without one it is dropped. An entry with a container array is
  // only a wrapper and gives no reference even with title and id, but the key must really hold an
  // array.
  const Case cases[] = {
      {"title and text", {{"title", "Cat"}, {"prompt", "a cat, 4k"}}, 1, 0},
      {"text of 3 characters and no id", {{"title", "Cat"}, {"prompt", "cat"}}, 0, 0},
      {"text of 5 characters with an id", {{"title", "Cat"}, {"prompt", "cat 4"}, {"id", "c1"}}, 0, 1},
      {"id but no title", {{"material_id", 12}}, 0, 0},
      {"AIGC label without id", {{"title", "L"}, {"prompt", kLabel}}, 0, 0},
      {"AIGC label with id", {{"title", "L"}, {"prompt", kLabel}, {"uuid", "u"}}, 0, 1},
      {"container gives no reference", {{"title", "Box"}, {"id", "b"}, {"items", Json::array()}}, 0, 0},
      {"a container key holding a string", {{"title", "Box"}, {"id", "b"}, {"items", "x"}}, 0, 1},
  };
  for (const Case& c : cases) {
    CatalogCollector out = walk(c.value);
    EXPECT_EQ(out.items.size(), c.items) << c.name;
    EXPECT_EQ(out.refs.size(), c.refs) << c.name;
  }
}

TEST(CatalogWalk, ItemFieldsFollowTheKeyLists) {
  const Json value = {{"name", "cat-en"},
                      {"_titles", {{"en", "Cat"}, {"zh", " 猫 "}}},
                      {"promptEn", "a sleeping cat"},
                      {"parentCategory", "摄影与构图"},
                      {"model", std::string(70, 'm')},
                      {"slug", "cat-slug"},
                      {"thumbnail", "img/cat.png"}};
  CatalogCollector out = walk(value);
  ASSERT_EQ(out.items.size(), 1u);
  const CatalogItem& item = out.items[0];
  // The zh entry of _titles wins over both the en entry and name, and is trimmed.
  EXPECT_EQ(item.title, "猫");
  EXPECT_EQ(item.text, "a sleeping cat");
  // The 70 characters given are cut to 60.
  EXPECT_EQ(item.model, std::string(60, 'm'));
  EXPECT_EQ(item.root, "摄影与构图");
  EXPECT_EQ(item.skill_name, "cat-slug");
  // The stored address is already absolute; the relative reference was resolved against the source
  // during the walk.
  EXPECT_EQ(item.thumb_url, "https://site.test/img/cat.png");
  EXPECT_FALSE(item.is_skill);

  // No model key: the root names the model; the inherited category files it.
  CatalogCollector inherited = walk(Json{{"title", "Noir"}, {"prompt", "黑白高反差的街头夜景"}}, "胶片");
  ASSERT_EQ(inherited.items.size(), 1u);
  EXPECT_EQ(inherited.items[0].root, "影视与艺术风格");
  // The inherited name is placed in the category tree: 胶片 becomes the child, and its root is
  // looked up rather than handed in.
  EXPECT_EQ(inherited.items[0].child, "胶片");
  EXPECT_EQ(inherited.items[0].model, "TOVI · 影视与艺术风格");
}

TEST(CatalogWalk, SkillMarks) {
  struct Case {
    const char* name;
    Json value;
    bool skill;
  };
  // The first four rows each add one mark to the plain entry of the last row, so a failure points
  // to a single rule. For skill_md the presence of the key is enough, since its value here is
  // null. Upper and lower case do not matter in the title ending.
  const Case cases[] = {
      {"kind Skill", {{"title", "Board"}, {"prompt", "storyboard steps"}, {"type", "Skill"}}, true},
      {"skill_md key", {{"title", "Board"}, {"prompt", "storyboard steps"}, {"skill_md", nullptr}}, true},
      {"front matter", {{"title", "Board"}, {"prompt", "---\nname: board\n---\nsteps"}}, true},
      {"title ending in skill", {{"title", "Story SKILL"}, {"prompt", "storyboard steps"}}, true},
      {"plain prompt", {{"title", "Board"}, {"prompt", "storyboard steps"}}, false},
  };
  for (const Case& c : cases) {
    CatalogCollector out = walk(c.value);
    ASSERT_EQ(out.items.size(), 1u) << c.name;
    EXPECT_EQ(out.items[0].is_skill, c.skill) << c.name;
  }
  // The kind also serves as the sub-category label when no earlier key gives one.
  CatalogCollector typed = walk(Json{{"title", "Board"}, {"prompt", "storyboard steps"}, {"type", "Skill"}});
  // The expected root is computed with the same placing function, so this check compares the label
  // that was passed in and does not depend on where the tree puts it.
  EXPECT_EQ(typed.items[0].root, place_prompt_category("", "Skill").root);
}

TEST(CatalogWalk, NestingReferencesAndEmbeddedJson) {
  // There is no prompt text, so this can only become a reference. The numeric id is kept as the
  // text "12", and category and model go along with it so that they are known when the entry is
  // completed.
  const Json ref = {{"title", "Twelve"}, {"material_id", 12}, {"category", "胶片"}, {"model", "M"}};
  CatalogCollector top = walk(ref);
  ASSERT_EQ(top.refs.size(), 1u);
  EXPECT_EQ(top.refs[0].id, "12");
  EXPECT_EQ(top.refs[0].category, "胶片");
  EXPECT_EQ(top.refs[0].model, "M");

  // Each wrapping object and its items array take two levels: depth 6 is
  // still visited, depth 8 is not.
  auto wrapped = [&](int times) {
    Json value = ref;
    // Adds one wrapper around the value so far, so the reference object ends up at level 2 ×
    // times.
    for (int i = 0; i < times; ++i) value = Json{{"items", Json::array({value})}};
    return value;
  };
  EXPECT_EQ(walk(wrapped(3)).refs.size(), 1u);
  // The reference at level 8 is dropped silently: no error and no partial entry reports that the
  // limit was reached.
  EXPECT_EQ(walk(wrapped(4)).refs.size(), 0u);

  // JSON text inside a string is walked one level down.
  const Json embedded = {{"data", Json(Json{{"items", {{{"title", "猫"}, {"prompt", "一只橘猫在窗台打盹"}}}}}.dump())}};
  // The value of data is a string here, so nothing would be found if the walk only followed real
  // objects and arrays.
  EXPECT_EQ(walk(embedded).items.size(), 1u);
}

TEST(CatalogWalk, CategoriesAreCollectedAndWalked) {
  // Of the four names two remain. The 33-character one is too long, the blank one is dropped, and
  // the count after the dot in the third is cut off before it is stored.
  const Json value = {{"categories", {"胶片", std::string(33, 'x'), "角色与表演 · 1,024", "   "}}};
  CatalogCollector out = walk(value);
  EXPECT_EQ(out.categories, (std::vector<std::string>{"胶片", "角色与表演"}));
  EXPECT_TRUE(out.items.empty());

  std::vector<std::string> names;
  // Names come out parent first, then its children, before the next sibling. label, title and slug
  // all serve as a name, children and subCategories both nest, and the bare number 3 is skipped.
  collect_category_names(
      Json::parse(R"([{"label":"A","children":[{"slug":"a1"},"a2"]},{"title":"B","subCategories":["b1"]},3])"), names);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a1", "a2", "B", "b1"}));
}

TEST(CatalogWalk, ToolResultWalksStructuredContentTextsAndTheWhole) {
  // Each prompt is long enough to be an item without an id, so an entry that is missed shows up as
  // a missing title.
  auto entry = [](const char* title, const char* prompt) { return Json{{"title", title}, {"prompt", prompt}}; };
  const Json result = {{"structuredContent", {{"items", {entry("猫", "一只橘猫在窗台打盹")}}}},
                       {"content",
                        {{{"type", "text"}, {"text", Json{{"items", {entry("狗", "一只柯基在草地奔跑")}}}.dump()}},
                         {{"type", "text"}, {"text", "plain prose"}}}},
                       {"items", {entry("兔", "一只白兔在雪地跳跃")}}};
  CatalogCollector out;
  walk_tool_result(result, "", out, kSite);
  std::vector<std::string> titles;
  for (const CatalogItem& i : out.items) titles.push_back(i.title);
  // The order shows the sequence of the passes: structured content, then JSON found in the content
  // texts, then the rest of the result. Each title occurs once, and the prose text adds nothing.
  EXPECT_EQ(titles, (std::vector<std::string>{"猫", "狗", "兔"}));
}

TEST(CatalogText, FirstIdText) {
  struct Case {
    Json object;
    std::string id;
  };
  // Whole numbers become decimal text over the full unsigned 64-bit range; going through a signed
  // integer or a double would spoil the third row. Fractions, booleans, null and blank texts are
  // passed over and the next key is tried. An empty result means that no key gave an id.
  const Case cases[] = {
      {{{"id", 42}}, "42"},
      {{{"id", -7}}, "-7"},
      {{{"id", std::numeric_limits<uint64_t>::max()}}, "18446744073709551615"},
      {{{"id", 3.5}, {"slug", " s "}}, "s"},
      {{{"id", "  "}, {"slug", true}, {"key", "k"}}, "k"},
      {{{"id", nullptr}}, ""},
  };
  // The order of the keys in the list decides, not their order in the object.
  for (const Case& c : cases) EXPECT_EQ(first_id_text(c.object, {"id", "slug", "key"}), c.id) << c.object.dump();
}

TEST(CatalogUrls, ResolveThumbnailReferences) {
  struct Case {
    CatalogSource source;
    const char* reference;
    const char* url;
  };
  // This base has a path and a trailing slash: img.png must land below /tovi-v3/ without a double
  // slash.
  const CatalogSource nested{"https://site.test/tovi-v3/", false};
  const CatalogSource local{"https://site.test", true};
  // A reference starting with // takes https, and leading ./ parts are removed however often they
  // repeat. An empty result means refused or nothing to resolve. The rule applies to the finished
  // address, so even a relative reference is refused when the base is a local http address and the
  // flag is false.
  const Case cases[] = {
      {kSite, "//cdn.test/a.png", "https://cdn.test/a.png"},
      {kSite, "img/a.png", "https://site.test/img/a.png"},
      {kSite, "././img/a.png", "https://site.test/img/a.png"},
      {kSite, "/img/a.png", "https://site.test/img/a.png"},
      {kSite, "/tovi-v3/assets/a.png", "https://site.test/tovi-v3/assets/a.png"},
      {nested, "img.png", "https://site.test/tovi-v3/img.png"},
      {kSite, "  https://cdn.test/b.png ", "https://cdn.test/b.png"},
      {kSite, "http://cdn.test/b.png", ""},
      {kSite, "", ""},
      // Plain http to this machine only from a document served by it.
      {kSite, "http://127.0.0.1:8080/t.png", ""},
      {local, "http://127.0.0.1:8080/t.png", "http://127.0.0.1:8080/t.png"},
      {CatalogSource{"http://127.0.0.1:9", false}, "/tovi-v3/a.png", ""},
      {CatalogSource{"http://127.0.0.1:9", true}, "/tovi-v3/a.png", "http://127.0.0.1:9/tovi-v3/a.png"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_thumbnail_url(c.source, c.reference), c.url) << c.source.base << " + " << c.reference;
}

TEST(CatalogUrls, FirstThumbnailKeyDecides) {
  // The first key with a non-blank value decides. Its http address is refused, and the usable
  // https address under cover is not tried instead.
  const Json refused = {{"thumb_url", "http://cdn.test/a.png"}, {"cover", "https://cdn.test/b.png"}};
  EXPECT_EQ(item_thumbnail_url(refused, kSite), "");
  EXPECT_EQ(item_thumbnail_url(Json{{"cover", " "}, {"image", "b.png"}}, kSite), "https://site.test/b.png");
  // No thumbnail key at all gives nullopt, while a refused address gives an empty string; the
  // caller can tell the two apart.
  EXPECT_EQ(item_thumbnail_url(Json{{"title", "x"}}, kSite), std::nullopt);
}

TEST(CatalogText, PageAttributePushUniqueAndShardIds) {
  // Attribute names match in any case, with spaces around the equals sign and either kind of
  // quote.
  EXPECT_EQ(page_attribute("<div DATA-X = 'v'>", "data-x"), "v");
  EXPECT_EQ(page_attribute("<div data.y=\"w\">", "data.y"), "w");
  // The dot in the name stands for itself; used unescaped in a pattern it would match the x here.
  EXPECT_EQ(page_attribute("<div dataxy=\"w\">", "data.y"), std::nullopt);
  EXPECT_EQ(page_attribute("<div data-x=\"  \">", "data-x"), std::nullopt);

  std::vector<std::string> list;
  for (const char* text : {"a", "", "b", "a"}) push_unique_text(list, text);
  // The empty text and the second "a" are dropped, and the order of first appearance is kept.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));

  // Without an id of its own the entry is named by its position, 3 giving "#3". In the next check
  // code supplies the id, so position 0 is not used.
  EXPECT_EQ(shard_entry_with_id(3, Json{{"title", "t"}})->first, "#3");
  EXPECT_EQ(shard_entry_with_id(0, Json{{"code", 9}})->first, "9");
  EXPECT_FALSE(shard_entry_with_id(1, Json("text")));
}

}  // namespace
}  // namespace tovi::catalog_walk_test
