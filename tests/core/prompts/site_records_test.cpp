// Reading the public site's library files: shard names, records of any
// shard-like document, the images document, one record as an item, and
// base documents paired with their localized twins.
#include "core/prompts/site_records.h"

#include <gtest/gtest.h>

#include "core/prompts/prompt_categories.h"

namespace tovi {
namespace {

// Feeds small JSON documents to the readers of the site's library and compares what they extract.
// The first tests take the steps singly: shard ids, record ids, the map of pictures and the
// overlay of one object on another. The fixture then turns single records into items, using lookup
// maps for pictures and category names, and the last test pairs whole documents record by record.
// Small helpers parse the JSON text, so that a case is just its input and the expected result.
std::vector<std::string> shard_ids_of(const char* json) {
  std::vector<std::string> names;
  collect_shard_ids(Json::parse(json), names);
  return names;
}

TEST(CollectShardIds, ReadsListsKeysAndData) {
  // The cases mark the bounds: 500 is kept and 501 dropped, a name of 16 characters is kept and
  // one of 18 dropped. Names are trimmed, but a space inside rejects them. Duplicates are merged
  // even between number and text: "_chunk" 3 and "shard" "3" give a single "3".
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"shards":[0,1,2],"data":{"shards":[2,3]}})", {"0", "1", "2", "3"}},
      {R"([501, -1, 2.5, "7", [4]])", {}},
      {R"({"shard":" ab_-9 ","part":500,"s":"a b","chunk":"x23456789012345678","_chunk":501})", {"ab_-9", "500"}},
      {R"({"_chunk":3,"shard":"3","items":[{"shardId":"k"}],"data":[{"s":4},5]})", {"3", "k", "4", "5"}},
      {R"({"shardIndex":"0123456789abcdef","list":{"chunk":"x"}})", {"0123456789abcdef", "x"}},
      {R"("base-1")", {}},
  };
  for (const auto& [json, names] : cases) EXPECT_EQ(shard_ids_of(json), names) << json;
}

std::vector<std::string> record_ids_of(const char* json) {
  std::vector<std::string> ids;
  for (const ShardRecord& record : walk_shard_records(Json::parse(json))) ids.push_back(record.id);
  return ids;
}

TEST(WalkShardRecords, FindsRecordsWhereverTheyAre) {
  // An empty list does not end the search, so "entries" is still read after an empty "items". A
  // record without a usable id is named by its position: the blank key at index 1 gives "#1". In
  // an object of records the outer key wins, so "b" is not renamed to "inner". Members that are
  // not objects are passed over.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"items":[], "entries":[{"slug":"a"}]})", {"a"}},
      {R"([{"title":"x"}, 5, {"id":7}])", {"#0", "7"}},
      {R"({"games":{"g1":{"t":1},"g2":[1]}})", {"g1"}},
      {R"({"b":{"id":"inner"},"a":{},"n":3})", {"a", "b"}},
      {R"({"data":{"records":[{"code":"c"},{"key":" "}]}})", {"c", "#1"}},
      {R"("text")", {}},
  };
  for (const auto& [json, ids] : cases) EXPECT_EQ(record_ids_of(json), ids) << json;
}

TEST(ParseImagesManifest, MapsStemsAndNamesToPictures) {
  // The three responsive entries go from richest to poorest: a has both "v" and "s" and takes the
  // "v" picture, b has just "s", and c has neither and falls back to its own path.
  const Json images = Json::parse(R"({
    "toviArtistResponsiveImages": {
      "./img/a.hero.png": {"v": [["img/a-2x.webp", 2]], "s": "img/a-small.webp"},
      "/img/b.png": {"s": "./img/b-s.webp"},
      "img/c.png": {}
    },
    "cards": {"one": "img/a.hero.png", "two": "/img/z.webp", "n": 5},
    "more": {"one": "img/other.webp", "three": "http://remote.example/x.png"},
    "skip": "img/x.png"
  })");
  const TextMap map = parse_images_manifest(images, CatalogSource{"https://cdn.example/tovi-v3", false});
  // "a.hero.png" is filed under "a", the part before its first dot. Card "one" names that same
  // picture and so gets its responsive version, which the later "one" under "more" does not
  // replace. The remote http picture, the number and the top-level string leave no entry. Paths
  // starting with "./", "/" or neither all end up below tovi-v3.
  EXPECT_EQ(map, (TextMap{{"a", "https://cdn.example/tovi-v3/img/a-2x.webp"},
                          {"b", "https://cdn.example/tovi-v3/img/b-s.webp"},
                          {"c", "https://cdn.example/tovi-v3/img/c.png"},
                          {"one", "https://cdn.example/tovi-v3/img/a-2x.webp"},
                          {"two", "https://cdn.example/tovi-v3/img/z.webp"}}));
  // A document that is not an object gives an empty map, not an error.
  EXPECT_TRUE(parse_images_manifest(Json::array(), CatalogSource{"https://cdn.example", false}).empty());
}

TEST(OverlayNonemptyFields, CopiesOnlyWhatSaysSomething) {
  Json target = {{"a", "keep"}, {"b", "old"}, {"c", 1}};
  // Null and blank text, here with an ideographic space, leave the target alone. An empty list, an
  // empty object and false do count as values and are copied.
  overlay_nonempty_fields(target, Json::parse(R"({"a":" \u3000 ","b":"new","c":null,"d":[],"e":false,"f":{}})"));
  EXPECT_EQ(target, Json::parse(R"({"a":"keep","b":"new","c":1,"d":[],"e":false,"f":{}})"));
}

class NormalizeSiteRecord : public ::testing::Test {
 protected:
  TextMap images = {{"key-1", "https://cdn.example/by-key.webp"}, {"77", "https://cdn.example/by-id.webp"}};
  TextMap categories = {{"portrait", "人像摄影"}};
  TextMap articles = {{"文章标题", "https://cdn.example/article.webp"}};
  // Points at the three maps above, so they must live as long as it does. GoogleTest builds a new
  // fixture for each test, so a label set in one does not reach the next.
  ShardItemContext context{&images, &categories, &articles, CatalogSource{"https://cdn.example/tovi-v3", false}, ""};

  // Parses the texts and passes a null pointer for an overlay that is not given. The index comes
  // last here but goes before the base in the call.
  std::optional<CatalogItem> item(const std::string& key, const char* base, const char* localized = nullptr,
                                  const char* index = nullptr) {
    const Json b = Json::parse(base);
    const std::optional<Json> l = localized ? std::optional<Json>(Json::parse(localized)) : std::nullopt;
    const std::optional<Json> i = index ? std::optional<Json>(Json::parse(index)) : std::nullopt;
    return normalize_site_record(context, key, i ? &*i : nullptr, b, l ? &*l : nullptr);
  }
};

TEST_F(NormalizeSiteRecord, ReadsTitleAndTextByPreference) {
  struct Case {
    const char* name;
    const char* base;
    const char* localized;
    std::string title;  // "" : no item
    std::string text;
  };
  // Localized fields are preferred, yet a localized record without title or text, such as
  // {"other":1}, does not hide those of the base. The first two cases fix the shortest accepted
  // prompt at six characters.
  const Case cases[] = {
      {"five characters are too few", R"({"title":"T","prompt":"12345"})", nullptr, "", ""},
      {"six are enough", R"({"title":"T","prompt":"123456"})", nullptr, "T", "123456"},
      {"no title, no item", R"({"prompt":"long enough text"})", nullptr, "", ""},
      {"the localized title and text win", R"({"title":"Base","zhPrompt":"base prompt text"})",
       R"({"name":"本地","content":"本地化的提示词"})", "本地", "本地化的提示词"},
      {"the merged record fills in", R"({"enTitle":"En","detailPrompt":"detailed base text"})", R"({"other":1})", "En",
       "detailed base text"},
      {"titles object and slug", R"({"_titles":{"en":"English"},"enPrompt":"english prompt"})", nullptr, "English",
       "english prompt"},
      {"slug as the last title", R"({"slug":"the-slug","en":"english text"})", nullptr, "the-slug", "english text"},
      {"an AIGC label is no prompt", R"({"title":"T","prompt":"AIGC={\"Label\":1}"})", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    auto made = item("k", c.base, c.localized);
    ASSERT_EQ(made.has_value(), !c.title.empty()) << c.name;
    // A refused record has no fields to compare; the assertion above has already confirmed that
    // refusal was expected.
    if (!made) continue;
    EXPECT_EQ(made->title, c.title) << c.name;
    EXPECT_EQ(made->text, c.text) << c.name;
    EXPECT_EQ(made->skill_name, "k") << c.name;
    EXPECT_FALSE(made->is_skill) << c.name;
  }
}

TEST_F(NormalizeSiteRecord, FilesCategoriesAndModels) {
  auto plain = item("k", R"({"title":"T","prompt":"提示词正文内容"})");
  ASSERT_TRUE(plain);
  context.label = "游戏设计";
  auto games = item("k", R"({"title":"T","prompt":"提示词正文内容"})");
  ASSERT_TRUE(games);
  EXPECT_EQ(games->root, "游戏设计");
  // With no usage in the record, the label fills the second half of the model.
  EXPECT_EQ(games->model, "TOVI · 游戏设计");
  EXPECT_NE(plain->root, games->root);

  const std::string usage(60, 'u');
  auto mapped =
      item("k", (R"({"title":"T","prompt":"提示词正文内容","category":"portrait","usage":")" + usage + "\"}").c_str());
  ASSERT_TRUE(mapped);
  // Usage takes precedence over the label, which is still set here, and is cut to 48 of its 60
  // characters.
  EXPECT_EQ(mapped->model, "TOVI · " + usage.substr(0, 48));
  // The code became its display name before placement.
  const CategoryPlacement expected = place_prompt_category("游戏设计", "人像摄影");
  // The expected placement comes from the placement function itself, so this checks which label
  // and category are passed to it and not the folder names.
  EXPECT_EQ(mapped->root, expected.root);
  EXPECT_EQ(mapped->child, expected.child);
}

TEST_F(NormalizeSiteRecord, FindsThumbnailsInOrder) {
  // Each case drops the source that won before it: the record's own cover, the key, the id, the
  // article title, then nothing. The second would also match by id and title, so it shows that the
  // key goes first. The numeric id 77 is looked up as the text "77".
  const std::pair<std::pair<std::string, const char*>, std::optional<std::string>> cases[] = {
      {{"key-1", R"({"title":"文章标题","prompt":"提示词正文内容","cover":"img/own.webp"})"},
       "https://cdn.example/tovi-v3/img/own.webp"},
      {{"key-1", R"({"title":"文章标题","prompt":"提示词正文内容","id":77})"}, "https://cdn.example/by-key.webp"},
      {{"other", R"({"title":"文章标题","prompt":"提示词正文内容","id":77})"}, "https://cdn.example/by-id.webp"},
      {{"other", R"({"title":"文章标题","prompt":"提示词正文内容"})"}, "https://cdn.example/article.webp"},
      {{"other", R"({"title":"无图","prompt":"提示词正文内容"})"}, std::nullopt},
  };
  for (const auto& [input, thumb] : cases) {
    auto made = item(input.first, input.second);
    ASSERT_TRUE(made) << input.second;
    // A record without a picture still becomes an item, with no thumbnail set.
    EXPECT_EQ(made->thumb_url, thumb) << input.second;
  }
}

TEST_F(NormalizeSiteRecord, TheIndexEntryIsTheFirstOverlay) {
  auto made = item("k", R"({"prompt":"base prompt text","usage":" "})", nullptr,
                   R"({"title":"Indexed","usage":"海报","prompt":"index text"})");
  ASSERT_TRUE(made);
  // The base has no title, so the indexed one shows through. Its own prompt beats the index text,
  // while its blank usage does not hide the indexed one.
  EXPECT_EQ(made->title, "Indexed");
  EXPECT_EQ(made->text, "base prompt text");
  EXPECT_EQ(made->model, "TOVI · 海报");
}

TEST(BuildShardItems, PairsByIdThenPosition) {
  // The lookup maps are optional: null pointers stand for having none.
  const ShardItemContext context{nullptr, nullptr, nullptr, CatalogSource{"https://cdn.example", false}, ""};
  const Json base = Json::parse(R"([{"id":"a","title":"A"},{"id":"b","title":"B"},{"id":"c","title":"C"}])");
  const Json zh = Json::parse(R"([{"id":"x","zhPrompt":"第一条提示词文本"},{"id":"a","zhPrompt":"属于 A 的提示词"},
                                  {"id":"y","zhPrompt":"第三条提示词文本"}])");
  const std::unordered_map<std::string, Json> index = {{"c", Json{{"usage", "索引用途"}}}};
  std::vector<CatalogItem> items;
  // The twins are shifted on purpose. A finds its id at position 1, B has no match and takes
  // position 1 as well, and C takes position 2. One twin can thus serve two records, and "x"
  // serves none.
  build_shard_items(base, &zh, &index, context, items);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].title + "|" + items[0].text, "A|属于 A 的提示词");
  EXPECT_EQ(items[1].title + "|" + items[1].text, "B|属于 A 的提示词");  // position 1 of the twin
  EXPECT_EQ(items[2].title + "|" + items[2].text, "C|第三条提示词文本");
  // The index is looked up by the record's id, "c", and not by position.
  EXPECT_EQ(items[2].model, "TOVI · 索引用途");

  // Without base records the localized ones drive, over empty bases.
  items.clear();
  const Json localized = Json::parse(R"({"r1":{"zhTitle":"甲","zhPrompt":"甲的提示词文本"},"r2":{"zhTitle":"乙"}})");
  build_shard_items(Json::array(), &localized, nullptr, context, items);
  // "r2" has a title but no prompt, so just "r1" becomes an item, named by its key in the object.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title, "甲");
  EXPECT_EQ(items[0].skill_name, "r1");
}

}  // namespace
}  // namespace tovi
