// Which tools of a prompt service the catalogue sync calls and how: the
// classes, the listing plans and variants, paging signals and reply texts.
#include "core/prompts/catalog_tools.h"

#include <gtest/gtest.h>

#include "core/prompts/prompt_categories.h"

namespace tovi {
namespace {

// Builds a tool's input schema from two JSON texts: the properties object and the array of
// required names. With the default the required list is present but empty, so a query property in
// it stays optional for the listing plan.
Json schema(const char* properties, const char* required = "[]") {
  return Json{{"type", "object"}, {"properties", Json::parse(properties)}, {"required", Json::parse(required)}};
}

// Separate from the class tests because a write-like name has to win over a shape that looks
// readable; the annotations checked at the end are a second, independent signal.
TEST(CatalogTools, WriteLikeNames) {
  struct Case {
    const char* name;
    bool write;
  };
  // A leading list or get does not clear a name: list_inputs and get_output_styles still count as
  // write-like. Letters alone do not condemn one either, as address_book begins with "add" and
  // list_generated contains "generate". Underscore, hyphen, dot and camel case forms are covered,
  // and RUN shows that case is ignored.
  const Case cases[] = {
      {"list_inputs", true},      {"get_output_styles", true}, {"reset_filters", true},
      {"Edit_Prompts", true},     {"generate_image", true},    {"generateImage", true},
      {"prompt.publish", true},   {"run-workflow", true},      {"addPrompt", true},
      {"list_prompts", false},    {"address_book", false},     {"list_generated", false},
      {"startup_presets", false}, {"get_prompt", false},       {"RUN", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_write_like_tool(c.name), c.write) << c.name;

  // Either hint is enough by itself: readOnlyHint set to false, or destructiveHint set to true. A
  // tool without annotations is not marked, so for such a tool the name check has to decide.
  EXPECT_TRUE(has_write_annotations(Json::parse(R"({"annotations":{"readOnlyHint":false}})")));
  EXPECT_TRUE(has_write_annotations(Json::parse(R"({"annotations":{"destructiveHint":true}})")));
  EXPECT_FALSE(has_write_annotations(Json::parse(R"({"annotations":{"readOnlyHint":true,"destructiveHint":false}})")));
  EXPECT_FALSE(has_write_annotations(Json::parse(R"({"name":"x"})")));
}

TEST(CatalogTools, Classes) {
  struct Case {
    const char* name;
    const char* description;
    // A null schema stands for a tool that declares no input at all, which differs from
    // schema("{}"), an object with no properties.
    Json schema;
    bool category, detail, listing;
  };
  // The classes may overlap. list_tag_groups is both category and listing tool, and prompts is
  // both detail and listing tool because its action enum offers "list" as well as "get". An id
  // property does not make a detail tool by itself: fetch_item with item_id is a listing tool, and
  // generate_image with an id is in no class.
  const Case cases[] = {
      {"tags", "", nullptr, false, false, false},
      {"list_tag_groups", "", nullptr, true, false, true},
      {"get_vintage_styles", "", nullptr, true, false, false},
      {"browse", "All categories", nullptr, false, false, true},
      {"list_categories", "", schema("{}"), true, false, true},
      {"get_prompt", "", schema(R"({"id":{}})"), false, true, false},
      {"fetch_item", "", schema(R"({"item_id":{}})"), false, false, true},
      {"prompts", "", schema(R"({"id":{},"action":{"enum":["list","get"]}})"), false, true, true},
      {"get_prompt_detail", "", schema(R"({"id":{}})"), false, true, false},
      {"get_prompt_detail", "", schema(R"({"id":{},"action":{}})"), false, true, true},
      // "install" is an action word: never called, not even as a detail tool.
      {"get_skill_install_info", "", schema(R"({"skill_id":{}})"), false, false, false},
      {"render_prompt", "", nullptr, false, false, false},
      {"search", "", nullptr, false, false, true},
      {"all", "", nullptr, false, false, true},
      {"lookup", "", nullptr, false, false, false},
      {"lookup", "风格库", nullptr, false, false, true},
      {"generate_image", "Generate an image from a prompt", schema(R"({"prompt":{},"id":{}})"), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_category_tool(c.name, c.description), c.category) << c.name;
    // The schema is part of the message because get_prompt_detail occurs twice in the table and
    // differs only by its action property, which turns it into a listing tool too.
    EXPECT_EQ(is_detail_tool(c.name, c.schema), c.detail) << c.name << " " << c.schema.dump();
    EXPECT_EQ(is_listing_tool(c.name, c.description, c.schema), c.listing) << c.name << " " << c.schema.dump();
  }
  // Two properties could carry the id and materialId is chosen over slug. In the action enum the
  // number 1 is passed over and "read", the first usable text, is taken before "get".
  auto args = detail_tool_args(schema(R"({"slug":{},"materialId":{},"action":{"enum":[1,"read","get"]}})"));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->id_key, "materialId");
  EXPECT_EQ(args->action, Json("read"));
  // Without a property that can hold an id there are no arguments to build, so the result is empty
  // rather than a set with a blank key.
  EXPECT_FALSE(detail_tool_args(schema(R"({"title":{}})")));
}

TEST(CatalogTools, ListingPlans) {
  struct Case {
    const char* properties;
    int64_t page_size;
    int64_t first_page;
  };
  // A whole-number maximum is clamped to 10..200: 5 and -4 give 10, 50 stays, 1000 gives 200. A
  // missing maximum, the fraction 20.5 and a value too large for int64_t give the default 100. The
  // first page is the minimum but not below 0, so -1 gives 0, and it is 1 when no minimum is
  // given.
  const Case cases[] = {
      {R"({"limit":{"maximum":5},"page":{"minimum":0}})", 10, 0},
      {R"({"limit":{"maximum":50},"page":{"minimum":-1}})", 50, 0},
      {R"({"page_size":{"maximum":1000},"pageNo":{"minimum":3}})", 200, 3},
      {R"({"size":{"maximum":20.5},"page":{}})", 100, 1},
      {R"({"per_page":{},"page":{"minimum":1.0}})", 100, 1},
      {R"({"limit":{"maximum":-4}})", 10, 1},
      {R"({"limit":{"maximum":18446744073709551615}})", 100, 1},
  };
  for (const Case& c : cases) {
    const ListingArgsPlan plan = listing_args_plan(schema(c.properties));
    EXPECT_EQ(plan.page_size, c.page_size) << c.properties;
    EXPECT_EQ(plan.first_page, c.first_page) << c.properties;
  }
  // One property can fill two roles: type becomes both category key and query key, and since it is
  // listed as required the query is required too. The action takes "browse" although "get" comes
  // first in the enum, because this plan is for listing.
  const ListingArgsPlan full = listing_args_plan(
      schema(R"({"action":{"enum":["get","browse"]},"skip":{},"after":{},"type":{},"lang":{"enum":["en","zh-TW"]}})",
             R"(["type"])"));
  EXPECT_EQ(full.action_value, Json("browse"));
  EXPECT_EQ(full.offset_key, "skip");
  EXPECT_EQ(full.cursor_key, "after");
  EXPECT_EQ(full.category_key, "type");
  EXPECT_EQ(full.query_key, "type");
  EXPECT_TRUE(full.query_required);
  EXPECT_EQ(full.language_value, Json("zh-TW"));
  // A language property without an enum gets plain "zh"; with an enum the value comes from the
  // offered list, as zh-TW did above.
  EXPECT_EQ(listing_args_plan(schema(R"({"language":{}})")).language_value, Json("zh"));
}

// Joins label and arguments into one text, so comparing the lists checks the order of the calls,
// their labels and their exact arguments together.
std::vector<std::string> signatures(const std::vector<ListingCallVariant>& variants) {
  std::vector<std::string> out;
  for (const ListingCallVariant& v : variants) out.push_back(v.label + "|" + v.arguments.dump());
  return out;
}

TEST(CatalogTools, CallVariants) {
  // No properties: one variant with empty arguments.
  EXPECT_EQ(signatures(listing_call_variants(listing_args_plan(Json::object()), {}, {})),
            (std::vector<std::string>{"|{}"}));

  // User categories: the base (no category key) then a query per category,
  // the repeated one once.
  const ListingArgsPlan query = listing_args_plan(schema(R"({"q":{},"limit":{"maximum":30}})"));
  // Three categories with one repeat give two queries after the base call. The discovered name "x"
  // appears nowhere, since the user's choice replaces what was discovered. The limit of 30 comes
  // from the schema's maximum and goes with each call.
  EXPECT_EQ(signatures(listing_call_variants(query, {"胶片", "动画", "胶片"}, {"x"})),
            (std::vector<std::string>{"|{\"limit\":30}", "胶片|{\"limit\":30,\"q\":\"胶片\"}",
                                      "动画|{\"limit\":30,\"q\":\"动画\"}"}));

  // Required query and a category key, no user categories: the category
  // variants (discovered first, then the roots not yet named), then the
  // queries (empty text, the roots, the other discovered names).
  const ListingArgsPlan both = listing_args_plan(schema(R"({"query":{},"category":{}})", R"(["query"])"));
  const auto variants = listing_call_variants(both, {}, {"胶片", "动画"});
  const size_t roots = PROMPT_CATEGORY_TREE.size();
  // 动画 is itself a root, so the two discovered names add only 胶片 to the category half: 1 + roots.
  // The query half is the empty text, the roots and 胶片: 1 + roots + 1. Changing the category tree
  // so that 动画 is no longer a root would break this sum.
  ASSERT_EQ(variants.size(), (1 + roots) + (1 + roots + 1));
  EXPECT_EQ(signatures(variants)[0], "胶片|{\"category\":\"胶片\"}");
  EXPECT_EQ(signatures(variants)[1], "动画|{\"category\":\"动画\"}");
  EXPECT_EQ(signatures(variants)[2], "影视与艺术风格|{\"category\":\"影视与艺术风格\"}");
  // The query half starts right after the 1 + roots category calls. Its labels are empty, unlike
  // those of the category calls, so a search word is not taken for the category of what it finds.
  EXPECT_EQ(signatures(variants)[1 + roots], "|{\"query\":\"\"}");
  EXPECT_EQ(signatures(variants)[2 + roots], "|{\"query\":\"影视与艺术风格\"}");
  EXPECT_EQ(signatures(variants).back(), "|{\"query\":\"胶片\"}");

  // A required query without user categories or a category key still
  // gives one variant per root; with user categories it takes them.
  const ListingArgsPlan required = listing_args_plan(schema(R"({"keyword":{}})", R"(["keyword"])"));
  EXPECT_EQ(signatures(listing_call_variants(required, {"胶片"}, {})),
            (std::vector<std::string>{"胶片|{\"keyword\":\"胶片\"}"}));
}

TEST(CatalogTools, PagingSignals) {
  // A blank cursor does not end the search: the next key is tried and its text is trimmed.
  EXPECT_EQ(next_page_cursor(Json::parse(R"({"nextCursor":"  ","next_cursor":" abc "})")), "abc");
  // A number is not accepted as a cursor, so the search goes on inside data.
  EXPECT_EQ(next_page_cursor(Json::parse(R"({"nextCursor":5,"data":{"next_cursor":"d"}})")), "d");
  EXPECT_EQ(next_page_cursor(Json::parse(R"({"nextPageToken":""})")), std::nullopt);
  // Only a real boolean counts. The text "true" gives no answer, which is not the same as false:
  // the service has simply not said whether more follows.
  EXPECT_EQ(has_more_flag(Json::parse(R"({"hasMore":"true"})")), std::nullopt);
  EXPECT_EQ(has_more_flag(Json::parse(R"({"hasMore":"true","data":{"has_more":false}})")), false);
  // The top level wins when both levels hold a boolean.
  EXPECT_EQ(has_more_flag(Json::parse(R"({"has_more":true,"data":{"hasMore":false}})")), true);
}

TEST(CatalogTools, ResourceMimeFilter) {
  // The first entry shows that case is ignored.
  for (const char* mime :
       {"Image/PNG", "video/mp4", "audio/ogg", "application/octet-stream", "application/pdf", "application/zip"})
    EXPECT_TRUE(is_binary_resource_mime(mime)) << mime;
  // An empty type is not binary, so a resource that declares none is still worth reading.
  for (const char* mime : {"text/markdown", "application/json", ""})
    EXPECT_FALSE(is_binary_resource_mime(mime)) << mime;
}

TEST(CatalogTools, ReplyTexts) {
  const Json messages = Json::parse(
      R"([{"content":{"type":"text","text":" a "}},{"content":"b"},{"content":{"type":"image"}},{"role":"x"}])");
  // Content may be an object or a bare string. The image and the message without content add
  // nothing, and the spaces in " a " are kept, so trimming is left to the caller.
  EXPECT_EQ(collect_message_texts(messages), (std::vector<std::string>{" a ", "b"}));
  EXPECT_TRUE(collect_message_texts(Json("x")).empty());
  // A part without a type still counts when it has a text, as "two" does.
  const Json content = Json::parse(R"([{"type":"text","text":"one"},{"type":"image","data":"…"},{"text":"two"}])");
  EXPECT_EQ(collect_content_texts(content), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace tovi
