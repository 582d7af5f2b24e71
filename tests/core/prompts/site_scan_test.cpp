// The public site's text scanners: link resolution, links of pages and
// scripts, article pictures, links inside JSON, script order, and the JSON
// embedded in pages and bundles (elements, JSON.parse literals, array
// literals near prompt markers and their rewrite).
#include "core/prompts/site_scan.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovi {
namespace {

// Each row gives a base document, a raw link and the URL it must become. One loop compares them
// all, so the base and link are printed to tell which row failed.
TEST(ResolvePageLink, FollowsTheLinkRules) {
  const std::string page = "https://site.example/tovi-v3/index.html";
  const std::string local = "http://127.0.0.1:8080/tovi-v3/index.html";
  struct Case {
    std::string base;
    std::string href;
    // nullopt means the link is refused, as for an empty link, a data: or javascript: scheme, or a
    // base that is no URL.
    std::optional<std::string> url;
  };
  // The order of the clean-up steps shows in the quoted rows: spaces go first, then double quotes,
  // then single ones. So "'q.json'" loses both pairs, while '"q.json"' loses only the outer single
  // pair and keeps its double quotes in the URL. Only leading ./ parts are dropped: ././a/./b.json
  // becomes a/./b.json. Schemes match by case, so DATA:x is taken as a relative path.
  const Case cases[] = {
      {page, "./data/x.json", "https://site.example/tovi-v3/data/x.json"},
      {page, "././a/./b.json", "https://site.example/tovi-v3/a/./b.json"},
      {page, "/assets/a.json", "https://site.example/assets/a.json"},
      {page, "//cdn.example/a.js", "https://cdn.example/a.js"},
      {page, "  \"'q.json'\" ", "https://site.example/tovi-v3/q.json"},
      {page, "'\"q.json\"'", "https://site.example/tovi-v3/\"q.json\""},
      {page, "DATA:x", "https://site.example/tovi-v3/DATA:x"},
      {page, "data:text/plain,x", std::nullopt},
      {page, "javascript:void(0)", std::nullopt},
      {page, "", std::nullopt},
      {page, "http://remote.example/a.json", std::nullopt},
      {page, "https://remote.example/a.json", "https://remote.example/a.json"},
      {"https://site.example", "a.json", "https://site.example/a.json"},
      {"not a url", "a.json", std::nullopt},
      // Plain http to this machine only from a document served here.
      {page, "http://127.0.0.1:9/a.json", std::nullopt},
      {local, "http://127.0.0.1:9/a.json", "http://127.0.0.1:9/a.json"},
      {local, "x.json", "http://127.0.0.1:8080/tovi-v3/x.json"},
  };
  for (const Case& c : cases) {
    auto url = resolve_page_link(c.base, c.href);
    EXPECT_EQ(url, c.url) << c.base << " | " << c.href;
  }
}

TEST(DiscoverJsonLinks, FindsDataLinksFoldersAndScriptsOnce) {
  // The bare manifest.json stands here twice and a.js is loaded twice, yet each may be listed
  // once. The manifest with ?v=2 resolves to a different URL and keeps its own entry. The remote
  // index.json is plain http and must drop out.
  const std::string page = R"(<html>
    <a href="/tovi-v3/assets/library-data/manifest.json?v=2">m</a>
    <link href="manifest.json"> again manifest.json
    <div data-x="https://cdn.example/tovi-v3/assets/library-data/base-7.json"></div>
    <p>'/tovi-v3/assets/library-data')</p>
    <p>http://remote.example/x/index.json</p>
    <script src="/static/a.js"></script><script SRC='b.mjs?x=1'></script>
    <script src="/static/a.js"></script><link href="style.css">
  </html>)";
  const PageLinks links = discover_json_links(page, "https://site.example/games.html");
  // The comparison fixes the order as well as the content. The last entry is the library-data
  // folder itself, accepted without a .json ending.
  EXPECT_EQ(links.json_urls, (std::vector<std::string>{
                                 "https://site.example/tovi-v3/assets/library-data/manifest.json?v=2",
                                 "https://site.example/manifest.json",
                                 "https://cdn.example/tovi-v3/assets/library-data/base-7.json",
                                 "https://site.example/tovi-v3/assets/library-data",
                             }));
  // Case counts in the patterns: SRC= is no script link.
  EXPECT_EQ(links.script_urls, (std::vector<std::string>{"https://site.example/static/a.js"}));
}

// Six articles leave two entries. One has no heading, one has a heading with no text, one has a
// .gif, and the last repeats the first one's title, where the earlier picture stays. Tag names and
// picture extensions match in any case, and tags inside a heading are removed before the title
// becomes the key.
TEST(ScrapeArticleThumbnails, TakesTheFirstPictureOfEachTitledArticle) {
  const std::string page = R"(
    <article class="card"><img src="/tovi-v3/img/a.webp"><h2> 雨夜<b>城市</b> </h2></article>
    <ARTICLE><h3>静物</h3><img data-x src='b.PNG?w=2'></ARTICLE>
    <article><img src="c.jpg"><p>no heading</p></article>
    <article><img src="d.jpg"><h2><span></span></h2></article>
    <article><img src="e.gif"><h2>动图</h2></article>
    <article><img src="f.jpeg"><h2>雨夜城市</h2></article>)";
  // The base already ends in /tovi-v3. A picture path that starts with /tovi-v3 must not get that
  // folder twice, while the bare b.PNG must gain it.
  const auto map = scrape_article_thumbnails(page, CatalogSource{"https://cdn.example/tovi-v3", false});
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("雨夜城市"), "https://cdn.example/tovi-v3/img/a.webp");
  EXPECT_EQ(map.at("静物"), "https://cdn.example/tovi-v3/b.PNG?w=2");
}

TEST(CollectJsonLinks, WalksStringsInKeyOrder) {
  const Json value = Json::parse(R"({"z":" /z.json ","a":["https://x.example/a.json","rel.json",
      {"b":"//cdn.example/b.json","n":5,"t":true}],"m":"http://remote.example/m.json"})");
  // The list starts with the URL that /z.json resolves to, so the call must append to what it is
  // given without adding a second copy.
  std::vector<std::string> urls = {"https://site.example/z.json"};
  collect_json_links(value, "https://site.example/dir/list.json", urls);
  // rel.json is left out although it ends in .json: a bare relative name inside JSON is not taken
  // as a link. m.json is left out as plain http to a remote host.
  EXPECT_EQ(urls, (std::vector<std::string>{"https://site.example/z.json", "https://x.example/a.json",
                                            "https://cdn.example/b.json"}));
}

TEST(ScriptOrder, PromptScriptsComeFirstInDiscoveryOrder) {
  std::vector<std::string> urls = {"a.js", "prompt-x.js", "b.js", "Runtime.js"};
  // The comparison is true only for a primary script against a secondary one, so two of the same
  // kind count as equal. The stable sort then keeps their discovery order, which std::sort would
  // not promise.
  std::stable_sort(urls.begin(), urls.end(), [](const std::string& a, const std::string& b) {
    return !is_secondary_script(a) && is_secondary_script(b);
  });
  EXPECT_EQ(urls, (std::vector<std::string>{"prompt-x.js", "Runtime.js", "a.js", "b.js"}));
  for (const char* word : {"GAME", "library", "prompt", "runtime", "cinematique"})
    EXPECT_FALSE(is_secondary_script(std::string("/x/") + word + ".js")) << word;
}

TEST(RewriteScriptLiteral, QuotesKeysAndSingleQuotedStrings) {
  // Only the notation changes; the result need not be valid JSON. Whitespace, text inside strings
  // and values such as !0 pass through, and the shorthand {y} stays bare because no colon follows
  // it. JSON has no \' escape, so that one becomes a plain apostrophe, while double quotes inside
  // a single-quoted string gain a backslash.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{id:1,zhPrompt:'say "hi"'}])", R"([{"id":1,"zhPrompt":"say \"hi\""}])"},
      {R"(['it\'s'])", R"(["it's"])"},
      {"[{\n  a : 1,\tb_$2:'x'}]", "[{\n  \"a\" : 1,\t\"b_$2\":\"x\"}]"},
      {R"([{a:"k:v, c:d"}])", R"([{"a":"k:v, c:d"}])"},
      {R"([x, {y}])", R"([x, {y}])"},
      {R"(["a\"b", 'c\nd'])", R"(["a\"b", "c\nd"])"},
      {R"([{a:!0}])", R"([{"a":!0}])"},
  };
  for (const auto& [literal, json] : cases) EXPECT_EQ(rewrite_script_literal(literal), json) << literal;
}

TEST(ExtractEmbeddedJson, ReadsTheThreePassesInOrder) {
  // Three inputs must yield nothing: the element with bad JSON, the JSON.parse value that is valid
  // but has no prompt marker, and the one that mentions a prompt but does not parse.
  const std::string text = R"(
    <script id="d" type="application/json">  {"a":1}  </script>
    <SCRIPT type='application/json'>{bad json}</SCRIPT>
    const x = JSON.parse("[{\"zhPrompt\":\"雨\"}]");
    const y = JSON.parse("{\"other\":1}");
    const z = JSON.parse("not json but prompt");
    var list = [{id:'g1', title:'游戏·关卡', zhPrompt:'带 "引号" 的提示词'}];
  )";
  const std::vector<Json> values = extract_embedded_json(text);
  // This must stop the test on a mismatch, since the lines below index three values. The count
  // also shows that the array inside the JSON.parse text is not given again by the array pass.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], Json({{"a", 1}}));
  EXPECT_EQ(values[1], Json::parse(R"([{"zhPrompt":"雨"}])"));
  EXPECT_EQ(values[2], Json::parse(R"([{"id":"g1","title":"游戏·关卡","zhPrompt":"带 \"引号\" 的提示词"}])"));
}

TEST(ExtractEmbeddedJson, ArrayLiteralCases) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Json> values;
  };
  // With this padding the bracket sits at offset 0 and the quoted marker starts at
  // kEmbeddedWindowBytes + 1, just out of reach.
  const std::string far(kEmbeddedWindowBytes, ' ');
  // The array wanted is the outermost one that closes after the marker. In the first row [1,2]
  // ends too early and [3] is only an inner part; in the unclosed row the outer bracket never
  // ends, so the inner array is taken.
  const Case cases[] = {
      {"a literal that ends before the marker is passed over",
       R"([1,2] x = [[3], {zhPrompt: 'abcdef'}])",
       {Json::parse(R"([[3],{"zhPrompt":"abcdef"}])")}},
      {"two markers in one array give it once",
       R"(v=[{zhPrompt:'a'},{promptZh:'b'},{detailPrompt:'c'}];)",
       {Json::parse(R"([{"zhPrompt":"a"},{"promptZh":"b"},{"detailPrompt":"c"}])")}},
      {"brackets inside strings keep the depth",
       R"(["a]b", 'c[d', "zhPrompt"])",
       {Json::parse(R"(["a]b","c[d","zhPrompt"])")}},
      {"an unclosed bracket is skipped", R"([ [ {"zhPrompt": 1} ] )", {Json::parse(R"([{"zhPrompt":1}])")}},
      {"script-only forms do not parse", R"([{zhPrompt: 1,},])", {}},
      {"an array too far before its marker is not found", "[" + far + "\"zhPrompt\"]", {}},
      {"a quoted game marker", R"(['游戏·一'])", {Json::parse(R"(["游戏·一"])")}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_embedded_json(c.text), c.values) << c.name;
}

TEST(ExtractEmbeddedJson, ManyMarkersInsideOneFailingLiteralStayLinear) {
  // One unparseable 1 MB literal holding thousands of markers: each "[" is
  // walked once, whatever number of markers lies inside it.
  std::string text = "[";
  // The word undefined is not JSON, so the outer array fails to parse. Each inner [1, 2] would
  // parse, but it closes before the next marker and encloses none, so the result stays empty.
  for (int i = 0; i < 20000; ++i) text += "{zhPrompt: undefined, k: [1, 2]}, ";
  text += "]";
  EXPECT_TRUE(extract_embedded_json(text).empty());
  // Invalid UTF-8 and stray bytes never break the scan.
  EXPECT_TRUE(extract_embedded_json(std::string("\xff[\xfe zhPrompt \x80]", 17)).empty());
}

}  // namespace
}  // namespace tovi
