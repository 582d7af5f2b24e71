// The inspector's request checks, its page and the answers of its scheme.
#include "desktop/tool_inspector.h"

#include <gtest/gtest.h>

#include "desktop/tovi_scheme.h"
#include "shared/text.h"

namespace tovi {
namespace {

// The labels count from zero, so rows_of(256) ends with "第255"; the values are numbers, not text.
Json rows_of(size_t count) {
  Json rows = Json::array();
  for (size_t i = 0; i < count; ++i) rows.push_back(Json{{"label", "第" + std::to_string(i)}, {"value", i}});
  return rows;
}

// The name must match exactly, including case. A missing header gives an empty string, so
// comparing with the expected value fails without a separate check.
std::string header(const SchemeResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return {};
}

// Each request has one defect and is otherwise valid, so the error text shows which check refused
// it. The title and label checks tell a missing or non-text field from one of the wrong length,
// and text made only of spaces counts as the wrong length, the wide space U+3000 included.
TEST(ToolInspectorTest, InvalidRequestsAnswerTheirOwnText) {
  const Json row = {{"label", "a"}, {"value", 1}};
  struct Case {
    const char* name;
    Json request;
    const char* error;
  };
  // The braces decide the JSON type: a list of key and value pairs becomes an object, and one more
  // pair of braces around it makes an array holding that object. The empty list is written as
  // Json::array() because empty braces would give null and meet a different error.
  const Case cases[] = {
      {"not an object", Json("x"), "缺少结果窗口名称"},
      {"no title", Json{{"rows", {row}}}, "缺少结果窗口名称"},
      {"title not text", Json{{"title", 3}, {"rows", {row}}}, "缺少结果窗口名称"},
      {"empty title", Json{{"title", ""}, {"rows", {row}}}, "结果窗口名称不符合长度要求"},
      {"title of spaces", Json{{"title", "  \u3000 "}, {"rows", {row}}}, "结果窗口名称不符合长度要求"},
      {"title of 257", Json{{"title", std::string(257, 'x')}, {"rows", {row}}}, "结果窗口名称不符合长度要求"},
      {"no rows", Json{{"title", "t"}}, "缺少检查结果"},
      {"rows not a list", Json{{"title", "t"}, {"rows", row}}, "缺少检查结果"},
      {"zero rows", Json{{"title", "t"}, {"rows", Json::array()}}, "检查结果必须有 1 至 256 行"},
      {"257 rows", Json{{"title", "t"}, {"rows", rows_of(257)}}, "检查结果必须有 1 至 256 行"},
      {"label not text", Json{{"title", "t"}, {"rows", {{{"label", 1}, {"value", 1}}}}}, "检查结果缺少字段名"},
      {"label of spaces", Json{{"title", "t"}, {"rows", {{{"label", "  "}, {"value", 1}}}}},
       "检查结果字段名不符合长度要求"},
      {"label of 257", Json{{"title", "t"}, {"rows", {{{"label", std::string(257, 'l')}, {"value", 1}}}}},
       "检查结果字段名不符合长度要求"},
      {"no value", Json{{"title", "t"}, {"rows", {row, {{"label", "b"}}}}}, "检查结果缺少字段值"},
      {"value of 4097", Json{{"title", "t"}, {"rows", {{{"label", "v"}, {"value", std::string(4097, 'v')}}}}},
       "检查结果字段值过长"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_inspector_request(c.request);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().joined(), c.error);
  }
}

// The values here sit exactly on the limits that the test above exceeds by one: 256 rows, labels
// of 256 and values of 4096 characters.
TEST(ToolInspectorTest, ValidRequestsKeepLabelsAndShowValuesAsText) {
  auto many = parse_inspector_request(Json{{"title", "t"}, {"rows", rows_of(256)}});
  ASSERT_TRUE(many) << many.error().joined();
  EXPECT_EQ(many->rows.size(), 256u);
  // The last row still has the last label, so no row was dropped at the limit.
  EXPECT_EQ(many->rows[255].label, "第255");

  // Only the title is trimmed; labels and text values keep their spaces and line breaks. Null is
  // shown as a dash, text appears without quotes, and other values appear as compact JSON, so an
  // object with k set to 1 reads {"k":1}.
  const Json request = {{"title", "  结果  "},
                        {"rows",
                         {{{"label", " a "}, {"value", nullptr}},
                          {{"label", "n"}, {"value", 12}},
                          {{"label", "b"}, {"value", true}},
                          {{"label", "o"}, {"value", {{"k", 1}}}},
                          {{"label", "s"}, {"value", "  x\n y "}},
                          {{"label", std::string(256, 'l')}, {"value", std::string(4096, 'v')}}}}};
  auto parsed = parse_inspector_request(request);
  ASSERT_TRUE(parsed) << parsed.error().joined();
  EXPECT_EQ(parsed->title, "结果");
  const std::vector<std::pair<std::string, std::string>> expected{
      {" a ", "—"},        {"n", "12"},       {"b", "true"},
      {"o", R"({"k":1})"}, {"s", "  x\n y "}, {std::string(256, 'l'), std::string(4096, 'v')}};
  // The loop indexes both lists by the expected size, so a shorter result must stop the test here.
  ASSERT_EQ(parsed->rows.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parsed->rows[i].label, expected[i].first);
    EXPECT_EQ(parsed->rows[i].value, expected[i].second);
  }
}

TEST(ToolInspectorTest, ThePageEscapesEveryInsertedText) {
  // Both kinds of quotes are escaped too, so the result also fits inside an attribute value.
  EXPECT_EQ(html_escape(R"(<b>&"'x)"), "&lt;b&gt;&amp;&quot;&#39;x");
  // The same text is used as title, label and value, so each place where the page inserts text is
  // tested with every special character.
  const std::string tricky = R"(<b>A & "B" 'C'</b>)";
  const std::string page =
      build_inspector_page({tricky, {{tricky, tricky}, {"img", "<img src=\"http://127.0.0.1/\">"}}});
  const std::string escaped = "&lt;b&gt;A &amp; &quot;B&quot; &#39;C&#39;&lt;/b&gt;";
  EXPECT_NE(page.find("<title>" + escaped + "</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>" + escaped + "</h1>"), std::string::npos);
  EXPECT_NE(page.find("<dt>" + escaped + "</dt><dd>" + escaped + "</dd>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  // The second row's value is an image element. Raw, it would make the page request an address;
  // escaped, it is only text to read.
  EXPECT_EQ(page.find("<img"), std::string::npos);
  // The page's own font name keeps its raw quotes: escaping applies to the inserted texts, not to
  // the finished page.
  EXPECT_NE(page.find(R"("WenQuanYi Micro Hei")"), std::string::npos);
}

TEST(ToolInspectorTest, TheSchemeServesThePageAtItsTwoAddressesOnly) {
  const std::string page = build_inspector_page({"t", {{"a", "b"}}});
  // The page has two addresses, one in the custom scheme and one in an http form, and both must
  // give the same body and headers.
  for (const char* address : {"tovi-inspector://window/index.html", "http://tovi-inspector.window/index.html"}) {
    SCOPED_TRACE(address);
    const SchemeResponse served = serve_inspector_page(page, address);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, page);
    EXPECT_EQ(header(served, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(served, "Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; base-uri 'none'; "
              "form-action 'none'");
  }
  // Matching is exact: another file, an added query, the bare folder and another host are all
  // refused, and the 404 carries nothing of the page.
  for (const char* address : {"tovi-inspector://window/other.html", "tovi-inspector://window/index.html?x",
                              "tovi-inspector://window/", "tovi-inspector://other/index.html"}) {
    SCOPED_TRACE(address);
    const SchemeResponse refused = serve_inspector_page(page, address);
    EXPECT_EQ(refused.status, 404);
    EXPECT_TRUE(refused.body.empty());
  }
}

}  // namespace
}  // namespace tovi
