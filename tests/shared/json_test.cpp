#include "shared/json.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

TEST(JsonTest, CompactTextSortsKeysByByte) {
  Json v = Json::parse(R"({"b":1,"a":{"z":true,"B":null},"é":"x"})");
  EXPECT_EQ(to_compact(v), R"({"a":{"B":null,"z":true},"b":1,"é":"x"})");
}

TEST(JsonTest, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},     {"中文", true},  {"\xF0\x9F\x98\x80", true},  {"\xC0\xAF", false}, {"\xED\xA0\x80", false},
      {"\xE4\xB8", false}, {"\xFF", false}, {"\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  EXPECT_EQ(to_valid_utf8("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(JsonTest, ArgumentReadings) {
  JsonArgs args = args_of(Json::parse(R"([5, "t", 1.5, [1,"x",2,3.0], 18446744073709551615])"));
  EXPECT_EQ(int_or_zero(arg_at(args, 0)), 5);
  EXPECT_EQ(int_or_zero(arg_at(args, 1)), 0);
  EXPECT_EQ(int_or_zero(arg_at(args, 2)), 0);
  EXPECT_EQ(int_or_zero(arg_at(args, 4)), 0);
  EXPECT_EQ(text_or_empty(arg_at(args, 1)), "t");
  EXPECT_EQ(text_or_empty(arg_at(args, 0)), "");
  EXPECT_TRUE(arg_at(args, 9).is_null());
  EXPECT_EQ(id_list(arg_at(args, 3)), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(args_of(Json::object()).empty());
}

TEST(JsonTest, NestingDeeperThanTheBoundIsRefusedBeforeParsing) {
  const auto nested = [](size_t depth, const std::string& open, const std::string& close, const std::string& inner) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::string refused = "JSON 嵌套层数超过 256 层";
  struct Case {
    std::string label;
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"arrays at the bound", nested(kMaxJsonDepth, "[", "]", ""), true},
      {"arrays one past", nested(kMaxJsonDepth + 1, "[", "]", ""), false},
      {"objects at the bound", nested(kMaxJsonDepth, "{\"a\":", "}", "1"), true},
      {"objects one past", nested(kMaxJsonDepth + 1, "{\"a\":", "}", "1"), false},
      {"mixed one past", "{\"id\":" + nested(kMaxJsonDepth, "[", "]", "") + "}", false},
      {"brackets inside a string", "[\"" + std::string(100000, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"escaped backslash closes it", "[\"\\\\\"," + nested(kMaxJsonDepth, "[", "]", "") + "]", false},
      {"unbalanced and deep", std::string(size_t{60} << 20, '['), false},
      {"many siblings are not deep", "[" + nested(100000, "[],", "", "[]") + "]", true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.ok(), c.parses) << c.label;
    if (!c.parses) {
      EXPECT_EQ(parsed.error().message, refused) << c.label;
    }
  }
  // Texts within the bound but not JSON still carry the reader's message;
  // a number too large for a double is one of them, not a crash.
  for (const char* text : {"[1,", "1e999", "[-1e400]"}) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_NE(parsed.error().message, refused) << text;
  }
}

TEST(JsonTest, EscapedSurrogatesWithoutTheirPairReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string label;
    std::string text;
    Json expected;
  };
  const Case cases[] = {
      {"lone high", R"(["\ud800"])", Json::array({fffd})},
      {"lone low", R"(["a\uDC00b"])", Json::array({"a" + fffd + "b"})},
      {"high then a letter", R"(["\ud800\u0041"])", Json::array({fffd + "A"})},
      {"two highs", R"(["\ud800\ud800\udc00"])", Json::array({fffd + "\xF0\x90\x80\x80"})},
      {"a pair is kept", R"(["\ud83d\ude00"])", Json::array({"\xF0\x9F\x98\x80"})},
      {"high at the end of the text", R"({"id":7,"k":"\uD800"})", Json{{"id", 7}, {"k", fffd}}},
      {"an escaped backslash is no escape", R"(["\\ud800"])", Json::array({"\\ud800"})},
      {"in a key", R"({"\udfff":1})", Json{{fffd, 1}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.ok()) << c.label << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.label;
  }
  // A broken escape is still the reader's error.
  EXPECT_FALSE(parse_json(R"(["\ud8"])").ok());
}

TEST(JsonTest, DocumentsWhoseValuesWouldTakeTooMuchMemoryAreRefusedUnbuilt) {
  const std::string refused = "JSON 文档中的值过多，超出可读取的上限";
  const auto repeated = [](const std::string& open, const std::string& item, const std::string& close, size_t bytes) {
    std::string text = open;
    while (text.size() + item.size() + close.size() < bytes) text += item;
    text.pop_back();  // the last separator
    return text + close;
  };
  constexpr size_t kText = size_t{12} << 20;
  struct Case {
    std::string label;
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"empty objects", repeated("[", "{},", "]", kText), false},
      {"empty arrays", repeated("[", "[],", "]", kText), false},
      {"short keys", "{" + repeated("", "\"k\":{},", "", kText - 2) + "}", false},
      {"zeros", repeated("[", "0,", "]", kText), false},
      {"ids of six digits", repeated("[", "123456,", "]", kText), true},
      {"one long string", "[\"" + std::string(kText, 'x') + "\"]", true},
      {"strings of a hundred bytes", repeated("[", "\"" + std::string(100, 'y') + "\",", "]", kText), true},
      // Beyond eight times its size but within the floor.
      {"a small text of empty objects", repeated("[", "{},", "]", size_t{512} << 10), true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.ok(), c.parses) << c.label;
    if (!c.parses) {
      EXPECT_EQ(parsed.error().message, refused) << c.label;
    }
  }
  // A large text that is not JSON is refused by the counting pass with the
  // reader's own message, before any value is built.
  std::string broken = repeated("[", "1,", "", kText) + ",]";
  auto parsed = parse_json(broken);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().message, refused);
  EXPECT_NE(parsed.error().message.find("parse error"), std::string::npos) << parsed.error().message;
}

TEST(JsonTest, TheMemoryEstimateFollowsTheValuesTheTextHolds) {
  // An empty object: its slot and its map.
  EXPECT_EQ(json_memory_estimate("{}").value(), 16u + 64u);
  // Strings kept inline cost their block only; longer ones their heap too.
  EXPECT_LT(json_memory_estimate(R"(["a"])").value(), json_memory_estimate(R"(["aaaaaaaaaaaaaaaaaaaa"])").value());
  EXPECT_LT(json_memory_estimate("[1]").value(), json_memory_estimate("[1,2]").value());
  EXPECT_LT(json_memory_estimate("[[]]").value(), json_memory_estimate("[{}]").value());
  EXPECT_FALSE(json_memory_estimate("[1,").ok());
}

TEST(JsonTest, TheCountingPassReadsTheTopLevelIdOnly) {
  struct Case {
    std::string text;
    std::optional<Json> id;
  };
  const Case cases[] = {
      {R"({"id":7,"args":[1]})", Json(7)}, {R"({"args":[1],"id":"tail"})", Json("tail")},
      {R"({"id":null})", Json(nullptr)},   {R"({"id":true})", Json(true)},
      {R"({"id":{"k":1}})", std::nullopt}, {R"({"args":[{"id":5}]})", std::nullopt},
      {R"({"a":{"id":5}})", std::nullopt}, {R"([{"id":5}])", std::nullopt},
      {R"("id")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto count = count_json(c.text);
    ASSERT_TRUE(count.ok()) << c.text;
    EXPECT_EQ(count->id, c.id) << c.text;
    EXPECT_GE(count->bytes, c.text.size()) << "the text itself is part of the cost: " << c.text;
  }
}

TEST(JsonTest, CostlyDocumentsShareTheirDoorsFloor) {
  const auto objects = [](const std::string& head, size_t count) {
    std::string text = head + "[";
    for (size_t i = 0; i < count; ++i) text += "{},";
    text.back() = ']';
    return text + "}";
  };
  const std::string first = objects(R"({"id":1,"a":)", 20000);
  const std::string second = objects(R"({"id":"two","a":)", 20000);
  const size_t cost = count_json(first).value().bytes;
  ASSERT_GT(cost, kMaxJsonMemoryRatio * first.size() + kJsonCostAllowance) << "beyond the ratio";
  // A floor with room for one of them at a time.
  JsonFloor floor(cost + cost / 2);
  const JsonDoor door{floor, std::chrono::milliseconds(0)};
  auto held = read_json_at(first, door);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->value["id"], 1);
  EXPECT_EQ(floor.held(), cost);
  Json refused_id;
  auto refused = read_json_at(second, door, &refused_id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kJsonTooCostly);
  EXPECT_EQ(refused_id, "two");
  // Once the first is dropped the second is read.
  held = UserError("dropped");
  EXPECT_EQ(floor.held(), 0u);
  auto later = read_json_at(second, door, &refused_id);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->value["id"], "two");
  EXPECT_EQ(refused_id, nullptr);
  // A cheap document takes nothing of the floor.
  auto cheap = read_json_at("[\"" + std::string(4096, 'x') + "\"]", door);
  ASSERT_TRUE(cheap.ok());
  EXPECT_EQ(floor.held(), count_json(second).value().bytes);
  // One costlier than the whole floor is refused however free it is.
  JsonFloor small(cost / 2);
  EXPECT_FALSE(read_json_at(first, JsonDoor{small, std::chrono::milliseconds(1000)}).ok());
}

TEST(JsonTest, TheNestingScanCarriesItsStateAcrossPieces) {
  const std::string text = "[\"[[\\\"\",[[\"]]\"]]]";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    JsonNestingScan scan;
    EXPECT_TRUE(scan.feed(text.substr(0, cut), 3)) << cut;
    EXPECT_TRUE(scan.feed(text.substr(cut), 3)) << cut;
    EXPECT_EQ(scan.depth, 0u) << cut;
    JsonNestingScan tight;
    EXPECT_FALSE(tight.feed(text.substr(0, cut), 2) && tight.feed(text.substr(cut), 2)) << cut;
  }
}

// Compact text laid out in parts is the value's own two-space layout,
// wherever the parts are cut: inside strings (escapes, brackets, commas and
// colons in them), between a bracket and its closing, in numbers; and the
// string content escaped as the compact printer escapes it.
TEST(JsonTest, CompactTextLaidOutInPartsIsTheIndentedDump) {
  const Json values[] = {
      nullptr,
      Json::parse(R"({"a":{},"b":[],"c":[[],{}],"d":[1,-2.5,1e300,true,false,null]})"),
      Json::parse(R"({"items":[{"k":"image","n":"a \"q\" [x], {y}: \\ z","w":1},{"n":"海报😀","t":"\t\n\u0001"}]})"),
      Json::parse(R"([{"x":[{"y":{"z":[[[]]]}}]},"tail"])"),
      Json::parse(R"("just a string, with: {brackets}")"),
  };
  for (const Json& value : values) {
    const std::string compact = to_compact(value);
    const std::string expected = value.dump(2, ' ', false, Json::error_handler_t::replace);
    for (size_t part = 1; part <= compact.size(); ++part) {
      JsonPrettyLayout layout;
      std::string out;
      for (size_t at = 0; at < compact.size(); at += part)
        append_pretty_json(layout, std::string_view(compact).substr(at, part), out);
      ASSERT_EQ(out, expected) << compact << " in parts of " << part;
    }
    std::string content;
    append_json_string_content(content, expected);
    EXPECT_EQ("\"" + content + "\"", to_compact(Json(expected)));
  }
}

// A text appended as a JSON string is what the printer gives the same text
// as a value once each invalid byte is U+FFFD (as a column's text is made
// valid before it becomes a value): plain ASCII (copied at once), every
// escape at the start, in the middle and at the end of a plain run, UTF-8
// after ASCII, and invalid UTF-8 after plain ASCII, at the start and cut
// off at the end.
TEST(JsonTest, AppendedStringsAreWhatThePrinterWrites) {
  const std::string texts[] = {
      "",
      "bench_00004.png",
      "~ DEL\x7f kept",
      "\"quoted\"",
      "back\\slash",
      "tab\tand\nline\r\b\f",
      "\x01"
      "control\x1f",
      "海报_final.png",
      "name 海报 😀 é",
      "plain then bad \xFF byte",
      "\xC3",
      "cut off \xE6\xB5",
      "\xED\xA0\x80 surrogate",
      "plain \xF0\x9F\x98\x80 then \"quote\" and \xFF",
  };
  for (const std::string& text : texts) {
    std::string out = "[";
    append_json_string(out, text);
    EXPECT_EQ(out, "[" + to_compact(Json(to_valid_utf8(text)))) << text;
  }
}

// Every short text read by a door is read as the general reader reads it:
// the flat request lines (read without it) and everything else alike.
TEST(JsonTest, ShortTextsReadAsTheGeneralReaderReadsThem) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"id":7,"method":"version"})", true},
      {R"({"method":"version","id":7})", true},
      {" \t{ \"id\" : 12 , \"method\" : \"list\" }\r\n", true},
      {R"({})", true},
      {R"({ })", true},
      {R"({"id":-3,"method":"x"})", true},
      {R"({"id":-0})", true},
      {R"({"id":0})", true},
      {R"({"id":"a-7","method":"version"})", true},
      {R"({"id":null,"ok":true,"no":false})", true},
      {R"({"id":1,"id":2})", true},
      {R"({"id":1,"id":"two"})", true},
      {R"({"":""})", true},
      {R"({"id":999999999999999999})", true},
      {R"({"id":-999999999999999999})", true},
      {R"({"id":9999999999999999999})", true},
      {R"({"id":18446744073709551616})", true},
      {R"({"id":1.5})", true},
      {R"({"id":1e3})", true},
      {R"({"id":1E3})", true},
      {R"({"id":-1.0e-2})", true},
      {R"({"id":1,"method":"version","args":[]})", true},
      {R"({"id":1,"args":{"a":1}})", true},
      {R"({"id":"a\"b"})", true},
      {R"({"id":"\u0041"})", true},
      {R"({"id":"海报"})", true},
      {"{\"m\":\"tab\tinside\"}", false},
      {"{\"m\":\"bell\x07\"}", false},
      {R"({"id":01})", false},
      {R"({"id":-01})", false},
      {R"({"id":-})", false},
      {R"({"id":+1})", false},
      {R"({"id":1.})", false},
      {R"({"id":1,})", false},
      {R"({,"id":1})", false},
      {R"({"id" 1})", false},
      {R"({"id":1 "m":2})", false},
      {R"({"id":1}})", false},
      {R"({"id":1} x)", false},
      {R"({"id":tru})", false},
      {R"({"id":truex})", false},
      {R"({"id":nul})", false},
      {R"({"id":"open)", false},
      {R"({"id":1)", false},
      {R"({id:1})", false},
      {R"({'id':1})", false},
      {"{\"id\":1}\x0b", false},
      {"", false},
      {"   ", false},
      {"{", false},
      {"[1,2]", true},
      {"\"text\"", true},
      {"42", true},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_EQ(parsed.ok(), c.valid) << c.text;
    Json general;
    bool general_ok = true;
    try {
      general = Json::parse(c.text);
    } catch (const Json::exception&) {
      general_ok = false;
    }
    ASSERT_EQ(general_ok, c.valid) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(*parsed, general) << c.text;
    EXPECT_EQ(to_compact(*parsed), to_compact(general)) << c.text;
    // The same kinds of number: the one without a sign is unsigned.
    if (parsed->is_object() && general.contains("id")) {
      EXPECT_EQ((*parsed)["id"].type(), general["id"].type()) << c.text;
    }
  }
  // What the most common line reads as, spelled out.
  auto line = parse_json(R"({"id":7,"method":"version","id":8})");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(to_compact(*line), R"({"id":8,"method":"version"})");
  EXPECT_TRUE((*line)["id"].is_number_unsigned());
  auto negative = parse_json(R"({"id":-7})");
  ASSERT_TRUE(negative.ok());
  EXPECT_TRUE((*negative)["id"].is_number_integer());
  EXPECT_FALSE((*negative)["id"].is_number_unsigned());
  EXPECT_EQ((*negative)["id"].get<int64_t>(), -7);
}

// Request-like lines cut and changed byte by byte: whatever the reading
// makes of each, the general reader makes the same.
TEST(JsonTest, ChangedRequestLinesReadAsTheGeneralReaderReadsThem) {
  const std::string seeds[] = {
      R"({"id":123,"method":"version"})",
      R"({ "id" : -45 , "method" : "list", "ok" : true, "no" : null })",
      R"({"id":"x","method":"getRating","args":[1]})",
  };
  const std::string bytes = "{}[],:\"\\ -+.eE0123456789tfnlu\t\n\x01\x80x";
  uint64_t x = 88172645463325252ULL;
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  int flat_valid = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      const int changes = 1 + static_cast<int>(next() % 3);
      for (int k = 0; k < changes; ++k) {
        const size_t at = next() % (text.size() + 1);
        switch (next() % 3) {
          case 0:
            if (at < text.size()) text.erase(at, 1);
            break;
          case 1:
            text.insert(at, 1, bytes[next() % bytes.size()]);
            break;
          default:
            if (at < text.size()) text[at] = bytes[next() % bytes.size()];
        }
      }
      auto parsed = parse_json(text);
      Json general;
      bool general_ok = true;
      try {
        general = Json::parse(text);
      } catch (const Json::exception&) {
        general_ok = false;
      }
      ASSERT_EQ(parsed.ok(), general_ok) << text;
      if (!general_ok) continue;
      ASSERT_EQ(to_compact(*parsed), to_compact(general)) << text;
      if (general.is_object()) ++flat_valid;
    }
  }
  // Enough of the changed lines are still objects to have tried the road.
  EXPECT_GT(flat_valid, 300);
}

TEST(JsonTest, CompactValuesAppendedAreWhatThePrinterWrites) {
  const Json values[] = {
      Json(0),
      Json(-1),
      Json(uint64_t{18446744073709551615ULL}),
      Json(int64_t{-9223372036854775807LL - 1}),
      Json("plain"),
      Json("quote \" and \\ and \n"),
      Json("海报"),
      Json(true),
      Json(false),
      Json(nullptr),
      Json(1.5),
      Json::array({1, "two"}),
      Json{{"b", 1}, {"a", 2}},
  };
  for (const Json& value : values) {
    std::string out = "x";
    append_compact(out, value);
    EXPECT_EQ(out, "x" + to_compact(value)) << to_compact(value);
  }
}

}  // namespace
}  // namespace tovi
