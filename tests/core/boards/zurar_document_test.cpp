// Board documents through the real core: what a save stores, byte for
// byte, and which documents it refuses.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/core/boards/board_fixtures.h"

namespace tovi::test {
namespace {

// Writing a case as JSON text keeps the kind of each number, which the cases depend on: 3.0 is a
// float and 3 an integer, and 18446744073709551615 fits only an unsigned 64-bit value.
Json parsed(const char* text) { return Json::parse(text); }

// A document of the given nodes and nothing else.
Json doc_of(Json nodes) { return Json{{"nodes", std::move(nodes)}}; }
// The node is wrapped with Json::array, since a bare brace list could be read by the library as
// something other than a list of one node.
Json doc_of_node(Json node) { return doc_of(Json::array({std::move(node)})); }

// Parts of the stored document by JSON pointer, as compact text; an empty
// text means the key must be absent.
using Parts = std::vector<std::pair<std::string, std::string>>;

// One document and what a save must make of it. A case expects either a refusal with its exact
// message or a stored form checked through its parts. The parts are not read when a refusal is
// set, so those cases leave them empty.
struct DocCase {
  const char* label;
  Json doc;
  std::string refusal;  // empty: the save must pass
  // A pointer such as "/nodes/0/w" picks one value, and the empty pointer picks the whole
  // document, which also proves that unknown keys were dropped. The text "\"\"" expects an empty
  // string to be stored, unlike a text with nothing in it.
  Parts parts;
};

// Builds count equal points. The cases use it to stand exactly on the limit and one past it: a
// stroke of 20000 points is stored, one of 20001 is refused.
Json points(size_t count) { return Json(std::vector<Json>(count, Json::array({0.5, 0.5}))); }

// The kind has to be "pdf" for the marks to be looked at: on an image asset even a malformed
// "annotations" value is dropped without a refusal.
Json pdf_page(Json marks) { return board_node("asset", "p", {{"kind", "pdf"}, {"annotations", std::move(marks)}}); }

// The cases separate two kinds of bad input. A wrong value in an ordinary field is repaired: a
// width given as text becomes 160.0, a colour that is not # and six hex digits becomes the
// default, and a parent that is missing or is no layout becomes empty. Broken structure refuses
// the whole save: missing nodes, a bad or repeated node id, strokes or marks without their lists,
// and layouts that form a loop or nest deeper than 64. A parent may stand later in the list than
// its child, as "later" does.
std::vector<DocCase> document_cases() {
  // Text limits count characters, not bytes: this name is 600 bytes in UTF-8 and is cut to 160
  // characters. Node ids are measured in bytes and refused, not cut: 27 three-byte characters make
  // 81 and fail, while 26 of them plus "ab" make 80 and pass. A name is cut before its end is
  // trimmed: 159 characters, three blanks and an x are cut after the first blank, which is then
  // removed, leaving 159.
  const std::string name200 = repeat("名", 200);
  // Numbers out of range are pulled to the nearest limit: zoom 100 becomes 12.0 and zoom 0 becomes
  // 0.03, a gap of 600 becomes 500.0, and point coordinates stay between 0 and 1. Positions are
  // not limited in this way, as x at -5000000 shows. Integer fields do not round floats: asset 3.0
  // is stored as 0, cols 3.5 as 0 and a mark's page 3.0 as 1. Flags need a real boolean, so sticky
  // 1 is stored as false.
  return {
      {"only empty nodes",
       parsed(R"({"nodes":[]})"),
       "",
       {{"", R"({"background":"#171819","name":"未命名画板","nodes":[],"pattern":"dots","sticky":false,)"
             R"("x":0.0,"y":0.0,"zoom":1.0})"}}},
      {"document keys",
       parsed(R"({"nodes":[],"name":"  板  ","x":3,"y":-2.5,"zoom":100,"background":"#ABCdef",)"
              R"("pattern":"grid","sticky":true,"extra":1,"id":"b1","rev":4})"),
       "",
       {{"", R"({"background":"#ABCdef","name":"板","nodes":[],"pattern":"grid","sticky":true,)"
             R"("x":3.0,"y":-2.5,"zoom":12.0})"}}},
      {"zoom and pattern floors",
       parsed(R"({"nodes":[],"zoom":0,"pattern":"Grid","sticky":1})"),
       "",
       {{"/zoom", "0.03"}, {"/pattern", "\"dots\""}, {"/sticky", "false"}}},
      {"name of 200 characters",
       Json{{"nodes", Json::array()}, {"name", name200}},
       "",
       {{"/name", Json(repeat("名", 160)).dump()}}},
      {"name of blanks", parsed(R"({"nodes":[],"name":" \u3000\t "})"), "", {{"/name", "\"未命名画板\""}}},
      {"name of 159 characters and blanks",
       Json{{"nodes", Json::array()}, {"name", repeat("名", 159) + "   x"}},
       "",
       {{"/name", Json(repeat("名", 159)).dump()}}},

      {"no nodes", parsed(R"({"name":"x"})"), "画板节点无效", {}},
      {"nodes as an object", parsed(R"({"nodes":{}})"), "画板节点无效", {}},
      {"a document that is an array", parsed(R"([{"nodes":[]}])"), "画板节点无效", {}},
      {"unknown node type", doc_of_node(board_node("image", "a")), "画板节点无效", {}},
      {"node without id", parsed(R"({"nodes":[{"type":"note"}]})"), "画板节点无效", {}},
      {"node id as a number", parsed(R"({"nodes":[{"type":"note","id":7}]})"), "画板节点无效", {}},
      {"empty node id", doc_of_node(board_node("note", "")), "画板节点无效", {}},
      {"node id of 81 bytes", doc_of_node(board_node("note", repeat("中", 27))), "画板节点无效", {}},
      {"repeated node id", doc_of(Json::array({board_node("note", "a"), board_node("text", "a")})), "画板节点无效", {}},
      {"node that is not an object", parsed(R"({"nodes":[3]})"), "画板节点无效", {}},
      {"node id of 80 bytes",
       doc_of_node(board_node("note", repeat("中", 26) + "ab")),
       "",
       {{"/nodes/0/id", Json(repeat("中", 26) + "ab").dump()}}},

      {"a note with defaults and unknown keys",
       doc_of_node(board_node("note", "n", {{"extra", true}})),
       "",
       {{"/nodes/0", R"({"angle":0.0,"asset":0,"bold":false,"color":"#57b9ab","group":"","h":80.0,"hidden":false,)"
                     R"("highlight":false,"id":"n","italic":false,"kind":"","label":"","lock":false,"order":0,)"
                     R"("parent":"","shape":"","type":"note","w":160.0,"weight":3.0,"x":0.0,"y":0.0})"}}},
      {"number readings",
       doc_of_node(board_node("shape", "s",
                              parsed(R"({"w":0,"h":200000,"x":-5000000,)"
                                     R"("y":"7","angle":-33.25,"weight":0.5})"))),
       "",
       {{"/nodes/0/w", "1.0"},
        {"/nodes/0/h", "100000.0"},
        {"/nodes/0/x", "-5000000.0"},
        {"/nodes/0/y", "0.0"},
        {"/nodes/0/angle", "-33.25"},
        {"/nodes/0/weight", "1.0"}}},
      {"width as text", doc_of_node(board_node("frame", "f", {{"w", "12"}})), "", {{"/nodes/0/w", "160.0"}}},
      {"integer readings",
       doc_of_node(board_node("asset", "a", parsed(R"({"asset":3.0,"order":-5})"))),
       "",
       {{"/nodes/0/asset", "0"}, {"/nodes/0/order", "-5"}}},
      {"integer above 64 bits",
       doc_of_node(board_node("asset", "a", parsed(R"({"asset":18446744073709551615})"))),
       "",
       {{"/nodes/0/asset", "0"}}},
      {"negative asset names a PDF document",
       doc_of_node(board_node("asset", "a", {{"asset", -4}})),
       "",
       {{"/nodes/0/asset", "-4"}}},
      {"text readings",
       doc_of_node(board_node("sticker", "s",
                              {{"label", 5},
                               {"group", repeat("组", 90)},
                               {"shape", repeat("x", 25)},
                               {"lock", 1},
                               {"hidden", true},
                               {"kind", "imagepdfvideoaudio"}})),
       "",
       {{"/nodes/0/label", "\"\""},
        {"/nodes/0/group", Json(repeat("组", 80)).dump()},
        {"/nodes/0/shape", Json(repeat("x", 20)).dump()},
        {"/nodes/0/lock", "false"},
        {"/nodes/0/hidden", "true"},
        {"/nodes/0/kind", "\"imagepdfvideoaud\""}}},
      {"label of 20001 characters",
       doc_of_node(board_node("text", "t", {{"label", repeat("字", 20001)}})),
       "",
       {{"/nodes/0/label", Json(repeat("字", 20000)).dump()}}},
      {"colours",
       doc_of(Json::array(
           {board_node("note", "a", {{"color", "#ABCDEF"}}), board_node("note", "b", {{"color", "#abcdeg"}}),
            board_node("note", "c", {{"color", "abcdef0"}}), board_node("note", "d", {{"color", "#abc"}})})),
       "",
       {{"/nodes/0/color", "\"#ABCDEF\""},
        {"/nodes/1/color", "\"#57b9ab\""},
        {"/nodes/2/color", "\"#57b9ab\""},
        {"/nodes/3/color", "\"#57b9ab\""}}},

      {"video asset",
       doc_of_node(board_node("asset", "v", {{"kind", "video"}, {"duration", -3}})),
       "",
       {{"/nodes/0/duration", "0.0"}, {"/nodes/0/imageSticker", ""}, {"/nodes/0/page", ""}}},
      {"image asset",
       doc_of_node(board_node("asset", "i", {{"kind", "image"}, {"duration", 2}, {"page", 3}})),
       "",
       {{"/nodes/0/imageSticker", "false"}, {"/nodes/0/duration", "2.0"}, {"/nodes/0/page", ""}}},
      {"asset without a duration",
       doc_of_node(board_node("asset", "i", {{"kind", "audio"}, {"duration", "9"}})),
       "",
       {{"/nodes/0/duration", ""}}},
      {"PDF page",
       doc_of_node(board_node("asset", "p", {{"kind", "pdf"}, {"page", 0}, {"pages", 200000}})),
       "",
       {{"/nodes/0/page", "1"}, {"/nodes/0/pages", "100000"}, {"/nodes/0/annotations", "[]"}}},
      {"ink mark",
       doc_of_node(pdf_page(parsed(R"([{"type":"pen","points":[[2,-1,7],5,[0.25]],"weight":3,)"
                                   R"("page":3.0,"color":"#FFFFFF","x":1}])"))),
       "",
       {{"/nodes/0/annotations",
         R"([{"color":"#FFFFFF","page":1,"points":[[1.0,0.0],[0.0,0.0],[0.25,0.0]],"weight":0.05}])"}}},
      {"ink mark of a thin weight on a later page",
       doc_of_node(pdf_page(parsed(R"([{"points":[],"weight":0,"page":7}])"))),
       "",
       {{"/nodes/0/annotations", R"([{"color":"#fa6b66","page":7,"points":[],"weight":0.001}])"}}},
      {"text mark",
       doc_of_node(pdf_page(parsed(R"([{"type":"text","rects":[[0.5,"a",2,-1]],"page":-2,)"
                                   R"("style":"Underline","text":"字","extra":0}])"))),
       "",
       {{"/nodes/0/annotations", R"([{"color":"#ffcd35","page":1,"rects":[[0.5,0.0,1.0,0.0]],)"
                                 R"("style":"highlight","text":"字","type":"text"}])"}}},
      {"underline mark",
       doc_of_node(pdf_page(parsed(R"([{"type":"text","rects":[[0,0,1,1]],"style":"underline"}])"))),
       "",
       {{"/nodes/0/annotations/0/style", "\"underline\""}}},
      {"text mark without rectangles",
       doc_of_node(pdf_page(parsed(R"([{"type":"text","rects":[]}])"))),
       "PDF 选区长度无效",
       {}},
      {"text mark with rectangles missing",
       doc_of_node(pdf_page(parsed(R"([{"type":"text"}])"))),
       "PDF 文字标注无效",
       {}},
      {"rectangle of three numbers",
       doc_of_node(pdf_page(parsed(R"([{"type":"text","rects":[[0,0,1]]}])"))),
       "PDF 选区位置无效",
       {}},
      {"ink mark without points", doc_of_node(pdf_page(parsed(R"([{"type":"ink","points":{}}])"))), "PDF 笔画无效", {}},
      {"ink mark that is not an object", doc_of_node(pdf_page(parsed("[7]"))), "PDF 笔画无效", {}},
      {"ink mark of 20001 points",
       doc_of_node(pdf_page(Json::array({Json{{"points", points(20001)}}}))),
       "PDF 笔画太长",
       {}},
      {"page of 10001 marks",
       doc_of_node(pdf_page(Json(std::vector<Json>(10001, Json{{"points", Json::array()}})))),
       "PDF 标注过多",
       {}},
      {"annotations on an image are dropped",
       doc_of_node(board_node("asset", "i", {{"kind", "image"}, {"annotations", "x"}})),
       "",
       {{"/nodes/0/annotations", ""}}},

      {"stroke",
       doc_of_node(board_node("stroke", "s", {{"points", parsed("[[0.5,0.25],[\"a\",3]]")}})),
       "",
       {{"/nodes/0/points", "[[0.5,0.25],[0.0,1.0]]"}}},
      {"stroke of 20000 points",
       doc_of_node(board_node("stroke", "s", {{"points", points(20000)}})),
       "",
       {{"/nodes/0/points/19999", "[0.5,0.5]"}}},
      {"stroke of 20001 points", doc_of_node(board_node("stroke", "s", {{"points", points(20001)}})), "笔画过长", {}},
      {"stroke without points", doc_of_node(board_node("stroke", "s")), "笔画数据无效", {}},
      {"line",
       doc_of_node(
           board_node("line", "l", {{"reverse", true}, {"from", "a"}, {"to", repeat("t", 90)}, {"bold", true}})),
       "",
       {{"/nodes/0/reverse", "true"},
        {"/nodes/0/from", "\"a\""},
        {"/nodes/0/to", Json(repeat("t", 80)).dump()},
        {"/nodes/0/bold", ""}}},
      {"arrow",
       doc_of_node(board_node("arrow", "a")),
       "",
       {{"/nodes/0/reverse", "false"}, {"/nodes/0/from", "\"\""}, {"/nodes/0/to", "\"\""}}},
      {"text",
       doc_of_node(board_node("text", "t", {{"italic", true}})),
       "",
       {{"/nodes/0/bold", "false"}, {"/nodes/0/italic", "true"}}},

      {"layout readings",
       doc_of(
           Json::array({board_node("layout", "a", {{"cols", -2}, {"layout", "Grid"}}),
                        board_node("layout", "b", {{"cols", 3.5}, {"layout", "column"}, {"gap", 600}, {"padding", -1}}),
                        board_node("layout", "c", {{"cols", 1000}, {"layout", "grid"}})})),
       "",
       {{"/nodes/0", R"({"angle":0.0,"asset":0,"color":"#57b9ab","cols":0,"gap":12.0,"group":"","h":80.0,)"
                     R"("hidden":false,"highlight":false,"id":"a","kind":"","label":"","layout":"row","lock":false,)"
                     R"("order":0,"padding":16.0,"parent":"","shape":"","type":"layout","w":160.0,"weight":3.0,)"
                     R"("x":0.0,"y":0.0})"},
        {"/nodes/1/cols", "0"},
        {"/nodes/1/layout", "\"column\""},
        {"/nodes/1/gap", "500.0"},
        {"/nodes/1/padding", "0.0"},
        {"/nodes/2/cols", "100"},
        {"/nodes/2/layout", "\"grid\""}}},
      {"parents",
       doc_of(Json::array({board_node("text", "t"), board_node("layout", "g", {{"parent", "nowhere"}}),
                           board_node("note", "a", {{"parent", "t"}}), board_node("note", "b", {{"parent", "missing"}}),
                           board_node("note", "c", {{"parent", "g"}}), board_node("note", "d", {{"parent", "later"}}),
                           board_node("layout", "later", {{"parent", "g"}})})),
       "",
       {{"/nodes/1/parent", "\"\""},
        {"/nodes/2/parent", "\"\""},
        {"/nodes/3/parent", "\"\""},
        {"/nodes/4/parent", "\"g\""},
        {"/nodes/5/parent", "\"later\""},
        {"/nodes/6/parent", "\"g\""}}},
      {"layout in itself", doc_of_node(board_node("layout", "g", {{"parent", "g"}})), "布局组循环或嵌套过深", {}},
      {"layouts in each other",
       doc_of(
           Json::array({board_node("layout", "a", {{"parent", "b"}}), board_node("layout", "b", {{"parent", "a"}})})),
       "布局组循环或嵌套过深",
       {}},
      {"node under a loop of layouts",
       doc_of(Json::array({board_node("note", "n", {{"parent", "a"}}), board_node("layout", "a", {{"parent", "b"}}),
                           board_node("layout", "b", {{"parent", "a"}})})),
       "布局组循环或嵌套过深",
       {}},
      {"64 nested layouts", doc_of(nested_layouts(64)), "", {{"/nodes/0/parent", "\"L1\""}}},
      {"65 nested layouts", doc_of(nested_layouts(65)), "布局组循环或嵌套过深", {}},
  };
}

// Runs each case through a real save and then through a read and a second save, so a case checks
// the stored form, what the page gets back and that normalising twice changes nothing.
TEST(ZurarDocument, SavesStoreTheNormalisedFormOrRefuse) {
  TempDir dir;
  // One board serves all cases, so good saves also follow refused ones. A save with an outdated
  // revision is rejected, so a refusal must leave the board's revision usable for the next case.
  BoardService board(dir / "lib");
  for (const DocCase& c : document_cases()) {
    // Adds the label to any failure inside this round of the loop. Without it a failed comparison
    // would not tell which document caused it.
    SCOPED_TRACE(c.label);
    // The result is either the stored text or, for a refusal, the error message behind a "!". The
    // two cannot be confused, since a stored document is a JSON object and starts with a brace.
    const std::string stored = board.save(c.doc);
    if (!c.refusal.empty()) {
      EXPECT_EQ(stored, "!" + c.refusal);
      continue;
    }
    // Stops the test on an unexpected refusal, because the parse on the next line would throw on a
    // text starting with "!".
    ASSERT_FALSE(stored.starts_with("!")) << stored;
    const Json doc = Json::parse(stored);
    for (const auto& [pointer, text] : c.parts) {
      const Json::json_pointer at(pointer);
      if (text.empty()) {
        // Absence matters as much as values here: fields that do not belong to a node's type or
        // kind, such as "page" on an image or "bold" on a line, must be left out and not stored
        // with a default.
        EXPECT_FALSE(doc.contains(at)) << pointer;
      } else {
        // Has to stop before the lookup below, because reading a missing key from a const document
        // has no defined result.
        ASSERT_TRUE(doc.contains(at)) << pointer;
        // Compares text and not Json values, since the library treats 1 and 1.0 as equal. Only the
        // text shows whether a field was stored as an integer, like "order", or as a float, like
        // "zoom".
        EXPECT_EQ(to_compact(doc[at]), text) << pointer;
      }
    }
    // What is stored is what the page reads, and saving it again stores
    // the same bytes.
    Json expected = doc;
    // The id and revision are not part of the stored text; zurarGet adds them to its answer. They
    // are filled in before the second save, while board.rev still belongs to the version being
    // read.
    expected["id"] = board.id;
    expected["rev"] = board.rev;
    EXPECT_EQ(board.lib.result("zurarGet", Json::array({board.id})), expected);
    // The answer goes back with its extra "id" and "rev" keys, which the save must drop again. Any
    // rule that changed its own output, such as a repeated cut or clamp, would give different
    // bytes here.
    EXPECT_EQ(board.save(board.lib.result("zurarGet", Json::array({board.id}))), stored);
    // The table keeps the name in a column of its own, which must hold the normalised name: for a
    // name of blanks that is the default, not the blanks.
    EXPECT_EQ(board.lib.rows("SELECT name FROM tovi_boards WHERE id=?", {board.id})[0]["name"], doc["name"]);
  }
}

// Checks both sides of the node limit: a board filled to exactly 30000 nodes is stored whole, and
// a single node more refuses the entire save instead of cutting the list.
TEST(ZurarDocument, ThirtyThousandNodesPassAndOneMoreIsRefused) {
  TempDir dir;
  BoardService board(dir / "lib");
  Json nodes = Json::array();
  // The index serves as the id, because a repeated id would be refused for another reason before
  // the limit could be tested.
  for (int i = 0; i < 30000; ++i) nodes.push_back(board_node("note", std::to_string(i)));
  // The list is passed as a copy, so it still holds its 30000 nodes when one more is added below.
  const std::string stored = board.save(doc_of(nodes));
  ASSERT_FALSE(stored.starts_with("!")) << stored;
  EXPECT_EQ(Json::parse(stored)["nodes"].size(), 30000u);
  // SQLite counts the nodes in the row itself, independent of the text that the save helper handed
  // back.
  EXPECT_EQ(board.lib.count("SELECT json_array_length(data,'$.nodes') FROM tovi_boards WHERE id=?", {board.id}), 30000);
  nodes.push_back(board_node("note", "one more"));
  // The message is the one for too many nodes, so the refusal comes from the count and not from
  // the added node, whose id is new and valid.
  EXPECT_EQ(board.save(doc_of(nodes)), "!节点过多");
}

}  // namespace
}  // namespace tovi::test
