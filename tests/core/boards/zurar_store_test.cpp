// The board methods through the real core: board rows, revisions, names,
// copies, deletion and the library assets boards look up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "shared/platform_desktop.h"
#include "tests/core/boards/board_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// Drives the board methods by name through a running core process and then reads the database
// itself, so a reply and the row behind it are checked apart from each other. Every test starts
// from its own temporary library. The revision ties the calls together: a new board has 1, a save
// or rename raises it by one, and the next writing call must bring the current number. A call with
// an older number gets the text below and leaves the row as it was. Some tests also write rows
// directly, to set up states or times that the methods would not give on demand.
constexpr const char* kStale = "画板已在别处改动，请重新打开";

// Writes the number without leading zeros, so 255 gives "ff". The largest 64-bit value needs 16
// digits, and the terminator makes 17.
std::string hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// An id without a row gives a null value, so a test that compares a column then fails its check
// instead of indexing an empty list.
Json board_row(LibraryService& lib, const std::string& id) {
  const auto rows = lib.rows("SELECT name,data,rev,updated FROM tovi_boards WHERE id=?", {id});
  return rows.empty() ? Json() : rows[0];
}

TEST(ZurarStore, NewBoardsTakeTheirIdsFromOneCounter) {
  TempDir dir;
  // Taken before the fixture is built, because its construction already creates the first board,
  // whose id must carry a time between the two readings.
  const int64_t before = now_ms();
  BoardService board(dir / "lib");
  LibraryService& lib = board.lib;
  const Json unnamed = lib.result("zurarNew", Json::array());
  const int64_t after = now_ms();
  const Json named = lib.result("zurarNew", Json::array({"  画板一 "}));
  // A name that is not text counts as no name. This call also creates the fourth board that the
  // count at the end expects.
  EXPECT_EQ(lib.result("zurarNew", Json::array({7}))["name"], "未命名画板");

  // Compares the whole object, so an added or lost default field fails here. The id cannot be
  // foretold and is taken from the reply itself.
  EXPECT_EQ(unnamed, (Json{{"background", "#171819"},
                           {"id", unnamed["id"]},
                           {"name", "未命名画板"},
                           {"nodes", Json::array()},
                           {"pattern", "dots"},
                           {"rev", 1},
                           {"sticky", false},
                           {"x", 0.0},
                           {"y", 0.0},
                           {"zoom", 1.0}}));
  EXPECT_EQ(named["name"], "画板一");
  EXPECT_EQ(board_row(lib, named["id"])["name"], "画板一");

  // "b", the time, the process id and the counter, in lower-case hex: the
  // first board of the process carries 1, the next ones 2 and 3.
  const std::string pid = "-" + hex(static_cast<uint64_t>(lib.core.pid())) + "-";
  const std::string first = board.id;
  ASSERT_TRUE(first.starts_with("b")) << first;
  ASSERT_NE(first.find(pid), std::string::npos) << first;
  // Reads the digits between the "b" and the first dash: in "b18f-..." the dash is at position 4,
  // so three characters, "18f", are read as 399.
  const int64_t ms = std::stoll(first.substr(1, first.find('-') - 1), nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  // The searched text begins with the dashes around the process id, so the counter is matched
  // whole: a counter of 11 would not pass for 1.
  EXPECT_TRUE(first.ends_with(pid + "1")) << first;
  EXPECT_TRUE(unnamed["id"].get<std::string>().ends_with(pid + "2"));
  EXPECT_TRUE(named["id"].get<std::string>().ends_with(pid + "3"));
  EXPECT_EQ(lib.count("SELECT count(DISTINCT id) FROM tovi_boards"), 4);
}

TEST(ZurarStore, ListAndGet) {
  TempDir dir;
  LibraryService lib(dir / "lib");
  // A library without boards answers with an empty list, not with null or an error.
  EXPECT_EQ(lib.result("zurarList", Json::array()), Json::array());
  const std::string a = lib.result("zurarNew", Json::array({"A"}))["id"];
  const std::string b = lib.result("zurarNew", Json::array({"B"}))["id"];
  const std::string c = lib.result("zurarNew", Json::array({"C"}))["id"];
  // Sets the times by hand, since boards made within the same millisecond would have no certain
  // order: B gets 9, while A and C share 5 and fall back to their ids.
  lib.exec("UPDATE tovi_boards SET updated=CASE id WHEN ?1 THEN 5 WHEN ?2 THEN 9 ELSE 5 END", {a, b});
  // Most recently written first, ties by id.
  const std::string first_tie = std::min(a, c), second_tie = std::max(a, c);
  // Takes name and time from the row, but expects revision 1 literally: the direct update above
  // changes only the time.
  const auto summary = [&](const std::string& id) {
    const Json row = board_row(lib, id);
    return Json{{"id", id}, {"name", row["name"]}, {"rev", 1}, {"updated", row["updated"]}};
  };
  EXPECT_EQ(lib.result("zurarList", Json::array()), Json::array({summary(b), summary(first_tie), summary(second_tie)}));
  // The expected summaries are read from the same table as the reply, so one name is also checked
  // against a literal.
  EXPECT_EQ(summary(b)["name"], "B");

  // A number or null as id is answered like an unknown id, not with an error about its type.
  for (const Json& id : {Json("nowhere"), Json(5), Json()})
    EXPECT_EQ(lib.error("zurarGet", Json::array({id})), "画板不存在") << id;
  // What a read gives back is the stored document as it is, with the id and revision set.
  lib.exec("UPDATE tovi_boards SET data='{\"nodes\":[],\"odd\":1}',rev=8 WHERE id=?", {a});
  // No default fields are filled in and the unknown one is kept. The 8 can only come from the
  // column, since the stored text has no revision.
  EXPECT_EQ(lib.result("zurarGet", Json::array({a})),
            (Json{{"id", a}, {"nodes", Json::array()}, {"odd", 1}, {"rev", 8}}));
  // A stored document that is no object cannot carry an id.
  lib.exec("UPDATE tovi_boards SET data='[1]' WHERE id=?", {a});
  // The text "[1]" is valid JSON, so parsing alone does not decide this: the value must also be an
  // object.
  EXPECT_EQ(lib.error("zurarGet", Json::array({a})), "画板数据损坏");
}

TEST(ZurarStore, SavesAndDeletesCheckTheRevision) {
  TempDir dir;
  BoardService board(dir / "lib");
  LibraryService& lib = board.lib;
  const Json doc = {{"name", "一"}, {"nodes", Json::array({board_node("note", "n")})}};

  // A save answers with the new revision, here 1 + 1 = 2, which the next save has to present.
  EXPECT_EQ(lib.result("zurarSave", Json::array({board.id, 1, doc})), 2);
  const Json saved = board_row(lib, board.id);
  EXPECT_EQ(saved["rev"], 2);
  EXPECT_EQ(saved["name"], "一");
  EXPECT_EQ(lib.result("zurarSave", Json::array({board.id, 2, doc})), 3);
  // The same call again carries a revision that is no longer current.
  EXPECT_EQ(lib.error("zurarSave", Json::array({board.id, 2, doc})), kStale);
  EXPECT_EQ(lib.error("zurarSave", Json::array({"nowhere", 3, doc})), "画板不存在");
  // The board is looked up before the type of the revision matters: with an unknown id, even "x"
  // as revision gives the missing-board error.
  EXPECT_EQ(lib.error("zurarSave", Json::array({"nowhere", "x", doc})), "画板不存在");
  // Only a stored integer counts, so 3.0 is refused although the board stands at 3. The last value
  // is the largest unsigned 64-bit number, which does not fit a signed one and must not wrap round
  // to -1.
  for (const Json& rev : {Json(3.0), Json("3"), Json(), Json(18446744073709551615ull)})
    EXPECT_EQ(lib.error("zurarSave", Json::array({board.id, rev, doc})), "无效的编辑版本") << rev;
  // The document is checked before the revision.
  EXPECT_EQ(lib.error("zurarSave", Json::array({board.id, 3.0, Json::object()})), "画板节点无效");
  // Still 3 after all the refusals above, so none of them wrote anything.
  EXPECT_EQ(board_row(lib, board.id)["rev"], 3);

  // Deleting reports a wrong, outdated or badly typed revision as false, where saving gives an
  // error. The board must still be there afterwards.
  for (const Json& rev : {Json(3.0), Json("3"), Json(2), Json()})
    EXPECT_EQ(lib.result("zurarDelete", Json::array({board.id, rev})), false) << rev;
  EXPECT_EQ(lib.result("zurarDelete", Json::array({"nowhere", 3})), false);
  EXPECT_EQ(board_row(lib, board.id)["rev"], 3);
  // Only the exact current revision removes the row.
  EXPECT_EQ(lib.result("zurarDelete", Json::array({board.id, 3})), true);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_boards"), 0);
  EXPECT_EQ(lib.error("zurarGet", Json::array({board.id})), "画板不存在");
}

TEST(ZurarStore, RenameChangesColumnAndDocumentAlike) {
  TempDir dir;
  BoardService board(dir / "lib");
  LibraryService& lib = board.lib;
  const Json doc = {{"name", "旧"}, {"zoom", 2}, {"nodes", Json::array({board_node("shape", "s", {{"w", 160}})})}};
  ASSERT_EQ(lib.result("zurarSave", Json::array({board.id, 1, doc})), 2);
  // The stored text from before the rename serves twice: to show that refusals leave it alone, and
  // as the base of the expected result.
  const std::string before = board_row(lib, board.id)["data"];

  EXPECT_EQ(lib.error("zurarRename", Json::array({board.id, 2, " \t\u3000"})), "画板名称不能为空");
  EXPECT_EQ(lib.error("zurarRename", Json::array({board.id, 2, 5})), "画板名称不能为空");
  EXPECT_EQ(lib.error("zurarRename", Json::array({board.id, 2.0, "x"})), "无效的编辑版本");
  EXPECT_EQ(lib.error("zurarRename", Json::array({board.id, 1, "x"})), kStale);
  // A board that does not exist is said so, whatever revision came along.
  EXPECT_EQ(lib.error("zurarRename", Json::array({"nowhere", 2, "x"})), "画板不存在");
  // With two arguments "x" stands in the place of the revision and there is no name at all, yet
  // the missing board is still what gets reported.
  EXPECT_EQ(lib.error("zurarRename", Json::array({"nowhere", "x"})), "画板不存在");
  EXPECT_EQ(board_row(lib, board.id)["data"], before);

  const std::string long_name = repeat("长", 200);
  const Json renamed = lib.result("zurarRename", Json::array({board.id, 2, "  " + long_name}));
  const Json row = board_row(lib, board.id);
  // The limit counts characters, not bytes: 160 of these take 480 bytes in UTF-8. The two leading
  // blanks are trimmed before the cut, otherwise only 158 would remain.
  EXPECT_EQ(row["name"], repeat("长", 160));
  EXPECT_EQ(row["rev"], 3);
  // Only the name changed inside the stored text; the rest keeps its bytes.
  Json expected = Json::parse(before);
  expected["name"] = repeat("长", 160);
  EXPECT_EQ(row["data"], to_compact(expected));
  // The reply is the stored document with the id and the new revision set on top, so both are put
  // into the expected value only after the stored text was compared.
  expected["id"] = board.id;
  expected["rev"] = 3;
  EXPECT_EQ(renamed, expected);
}

TEST(ZurarStore, DuplicatesNameTheCopyWithinTheLimit) {
  TempDir dir;
  BoardService board(dir / "lib");
  LibraryService& lib = board.lib;
  // A name already at the limit leaves no room for the suffix, which forces the copy to shorten
  // it.
  const std::string name = repeat("名", 160);
  const Json doc = {{"name", name}, {"nodes", Json::array({board_node("asset", "a", {{"asset", 4}})})}};
  ASSERT_EQ(lib.result("zurarSave", Json::array({board.id, 1, doc})), 2);
  const Json original = board_row(lib, board.id);

  EXPECT_EQ(lib.error("zurarDuplicate", Json::array({board.id, 1})), kStale);
  EXPECT_EQ(lib.error("zurarDuplicate", Json::array({board.id, "2"})), "无效的编辑版本");
  EXPECT_EQ(lib.error("zurarDuplicate", Json::array({"nowhere", 2})), "画板不存在");
  const Json copy = lib.result("zurarDuplicate", Json::array({board.id, 2}));
  EXPECT_NE(copy["id"], board.id);
  EXPECT_EQ(copy["rev"], 1);
  // The suffix is a blank and two characters, so the base is cut to 157 and the whole name is 157
  // + 3 = 160 again.
  EXPECT_EQ(copy["name"], repeat("名", 157) + " 副本");
  EXPECT_EQ(copy["nodes"], Json::parse(original["data"].get<std::string>())["nodes"]);
  EXPECT_EQ(board_row(lib, copy["id"])["name"], copy["name"]);
  // The whole row is compared, so copying must leave even the source's revision and time as they
  // were.
  EXPECT_EQ(board_row(lib, board.id), original);

  // The base is cut first, then trimmed; a copy of the copy stays within 160.
  ASSERT_EQ(lib.result("zurarRename", Json::array({board.id, 2, repeat("a", 150) + repeat(" ", 7) + "b"}))["rev"], 3);
  EXPECT_EQ(lib.result("zurarDuplicate", Json::array({board.id, 3}))["name"], repeat("a", 150) + " 副本");
  // The copy's name is 160 long, so the cut to 157 takes off exactly its old suffix and the new
  // one restores the same name. Two boards may share a name.
  const Json second = lib.result("zurarDuplicate", Json::array({copy["id"], 1}));
  EXPECT_EQ(second["name"], repeat("名", 157) + " 副本");
}

// A write transaction of another connection is waited for, not failed
// on: the core's other threads commit while the page renames or copies.
TEST(ZurarStore, RenameAndDuplicateWaitForAnotherWriter) {
  TempDir dir;
  BoardService board(dir / "lib");
  LibraryService& lib = board.lib;
  int64_t rev = board.rev;
  for (const char* method : {"zurarRename", "zurarDuplicate"}) {
    SCOPED_TRACE(method);
    // BEGIN IMMEDIATE takes the write lock at once on the test's own connection, so the core
    // cannot write until the COMMIT below.
    ASSERT_TRUE(exec_batch(lib.state.db, "BEGIN IMMEDIATE; UPDATE tovi_boards SET updated=updated+1;").ok());
    const Json args =
        std::string(method) == "zurarRename" ? Json::array({board.id, rev, "新名"}) : Json::array({board.id, rev});
    // Sent without waiting for the reply, because the lock that holds the core up is released only
    // further down in this same thread.
    lib.core.send_line(to_compact(Json{{"id", method}, {"method", method}, {"args", args}}));
    // Gives the request time to reach the locked database. Committing at once could let it arrive
    // after the lock is gone, and the wait would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(exec_batch(lib.state.db, "COMMIT").ok());
    const Json reply = Json::parse(lib.core.read_line());
    ASSERT_TRUE(reply.contains("result")) << reply;
    // The rename moves the board from 1 to 2, and the copy in the next round has to present that
    // number.
    if (std::string(method) == "zurarRename") rev = reply["result"]["rev"];
  }
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_boards"), 2);
  // Still 2 after both rounds: the rename raised it, and copying does not touch the source's
  // revision.
  EXPECT_EQ(lib.count("SELECT rev FROM tovi_boards WHERE id=?", {board.id}), 2);
}

// A library with six pictures of 64 by 48, built for the lookup and picking tests. Names and added
// times are fixed here, while ids are left to the import and looked up by name.
struct AssetLibrary {
  explicit AssetLibrary(const fs::path& root) : lib(root / "lib") {
    const fs::path media = root / "media";
    const std::pair<const char*, const char*> files[] = {{"Red Fox.png", "red"},   {"red-apple.png", "green"},
                                                         {"BLUE.png", "blue"},     {"fox.png", "white"},
                                                         {"Ünïcode.png", "black"}, {"gone.png", "gray"}};
    // A fatal assertion returns from the function, which a constructor does not allow, so a
    // failure here is only recorded.
    for (const auto& [name, colour] : files) EXPECT_TRUE(make_png(media / name, colour, "64x48"));
    lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()}));
    // Newest first in the order listed above; "gone.png" is missing.
    int64_t added = 1000;
    // Counts down from 1000 to 995 in the order of the list, so newest first is the same as the
    // listed order.
    for (const auto& [name, colour] : files) lib.exec("UPDATE assets SET added_at=? WHERE name=?", {added--, name});
    // Only the row is marked; the file itself stays on disk.
    lib.exec("UPDATE assets SET missing=1 WHERE name='gone.png'");
  }
  int64_t id(const char* name) { return lib.count("SELECT id FROM assets WHERE name=?", {name}); }
  // Builds the expected answer for one asset, or null for an unknown id. Only the name comes from
  // the table; the other values follow from how the pictures were made.
  Json facts_of(int64_t id) {
    const auto rows = lib.rows("SELECT name FROM assets WHERE id=?", {id});
    if (rows.empty()) return Json();
    return Json{{"id", id},     {"name", rows[0]["name"]}, {"kind", "image"}, {"width", 64},
                {"height", 48}, {"duration", 0.0}};
  }
  Json facts(const char* name) { return facts_of(id(name)); }
  // Keeps the order of the reply, so comparing with a list of names checks sorting as well as
  // matching.
  std::vector<std::string> picked(const Json& text) {
    std::vector<std::string> names;
    for (const Json& f : lib.result("zurarPickAssets", Json::array({text}))) names.push_back(f["name"]);
    return names;
  }
  LibraryService lib;
};

// A board of as many nodes as a document may hold costs more to read back
// than other files may: it still opens, and its copy is whole. (Its reply
// costs more than the test's own reader of replies allows, so it is read
// here without that bound.)
TEST(ZurarStore, TheLargestBoardOpensAgain) {
  TempDir dir;
  BoardService board(dir / "lib");
  LibraryService& lib = board.lib;
  // Takes its request ids from the same counter as the ordinary calls, so they can be mixed. On an
  // error only the first 400 characters are printed, since a reply may hold thousands of nodes.
  auto large_result = [&](const std::string& method, const Json& args) {
    lib.core.send_line(to_compact(Json{{"id", ++lib.next_id}, {"method", method}, {"args", args}}));
    const Json reply = Json::parse(lib.core.read_line(400000));
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump().substr(0, 400);
    return reply.value("result", Json());
  };
  Json nodes = Json::array();
  for (int i = 0; i < 30000; ++i) nodes.push_back(board_node("asset", "n" + std::to_string(i), {{"asset", i}}));
  ASSERT_EQ(lib.result("zurarSave", Json::array({board.id, 1, {{"name", "大"}, {"nodes", nodes}}})), 2);
  const Json opened = large_result("zurarGet", Json::array({board.id}));
  // Fatal, because the next checks index the last node, 29999.
  ASSERT_EQ(opened["nodes"].size(), 30000u);
  EXPECT_EQ(opened["nodes"][29999]["id"], "n29999");
  EXPECT_EQ(opened["nodes"][29999]["asset"], 29999);
  EXPECT_EQ(opened["rev"], 2);
  const Json copy = large_result("zurarDuplicate", Json::array({board.id, 2}));
  EXPECT_EQ(copy["name"], "大 副本");
  EXPECT_EQ(copy["nodes"], opened["nodes"]);
}

TEST(ZurarStore, AssetFactsByIdInFirstOrder) {
  TempDir dir;
  AssetLibrary assets(dir.path());
  LibraryService& lib = assets.lib;
  ASSERT_EQ(lib.count("SELECT count(*) FROM assets"), 6);
  // The checks below name ids 1 to 3 directly, so it is made certain first that asset 3 exists.
  ASSERT_TRUE(assets.facts_of(3).is_object());
  // The repeated 3 is answered once, and the fraction, the text and the negative number are passed
  // over without an error. The text "4" is not converted to a number.
  EXPECT_EQ(lib.result("zurarAssets", Json::array({Json::array({3, 3, 2.5, "4", -1})})),
            Json::array({assets.facts_of(3)}));
  // The answer follows the order asked for, 2 before 1, not the order of ids. The unknown 999 is
  // left out without a placeholder.
  EXPECT_EQ(lib.result("zurarAssets", Json::array({Json::array({2, 999, 1, 2})})),
            Json::array({assets.facts_of(2), assets.facts_of(1)}));
  // A missing file is still an asset the board shows.
  EXPECT_EQ(lib.result("zurarAssets", Json::array({Json::array({assets.id("gone.png")})})),
            Json::array({assets.facts("gone.png")}));
  // Unknown sizes read as 0.
  Json unsized = assets.facts_of(1);
  unsized["width"] = 0;
  unsized["height"] = 0;
  lib.exec("UPDATE assets SET width=NULL,height=NULL,duration=NULL WHERE id=1");
  EXPECT_EQ(lib.result("zurarAssets", Json::array({Json::array({1})})), Json::array({unsized}));
  // Odd entries inside a list are skipped, but an argument that is no list at all is an error.
  for (const Json& arg : {Json(), Json(3), Json::object()})
    EXPECT_EQ(lib.error("zurarAssets", Json::array({arg})), "需要素材编号") << arg;
}

TEST(ZurarStore, PickingAssetsMatchesNamesInAsciiCase) {
  TempDir dir;
  AssetLibrary assets(dir.path());
  using Names = std::vector<std::string>;
  // An empty text matches every name, so this shows the full order, newest first, without the
  // missing file.
  EXPECT_EQ(assets.picked(""), (Names{"Red Fox.png", "red-apple.png", "BLUE.png", "fox.png", "Ünïcode.png"}));
  EXPECT_EQ(assets.picked(Json()), assets.picked(""));
  EXPECT_EQ(assets.picked("RED"), (Names{"Red Fox.png", "red-apple.png"}));
  EXPECT_EQ(assets.picked("fOx"), (Names{"Red Fox.png", "fox.png"}));
  // The text is not trimmed, and only ASCII letters fold.
  EXPECT_EQ(assets.picked(" fox"), (Names{"Red Fox.png"}));
  EXPECT_EQ(assets.picked("Ünï"), (Names{"Ünïcode.png"}));
  EXPECT_EQ(assets.picked("ünï"), Names{});
  // Picking leaves out the missing file, although a lookup by id still returns it.
  EXPECT_EQ(assets.picked("gone"), Names{});
  EXPECT_EQ(assets.lib.result("zurarPickAssets", Json::array({"blue"})), Json::array({assets.facts("BLUE.png")}));
  // Only the first 160 characters are looked for.
  assets.lib.exec("UPDATE assets SET name=? WHERE name='fox.png'", {repeat("q", 160)});
  // The search text has 162 characters. Cut to 160 and folded to lower case it equals the new
  // name; with the "zz" kept, nothing would match.
  EXPECT_EQ(assets.picked(repeat("Q", 160) + "zz"), (Names{repeat("q", 160)}));
}

// The agent door's board tools answer what the board methods answer.
TEST(ZurarStore, AgentToolsListAndReadBoards) {
  TempDir dir;
  // Declared outside the block so that the answers outlive the board service, which is gone before
  // a second core opens the same library.
  Json listed, read;
  std::string id;
  {
    BoardService board(dir / "lib");
    id = board.id;
    board.lib.result("zurarNew", Json::array({"二"}));
    ASSERT_EQ(
        board.save({{"name", "一"}, {"nodes", Json::array({board_node("note", "n", {{"label", "你好"}})})}}).front(),
        '{');
    listed = board.lib.result("zurarList", Json::array());
    read = board.lib.result("zurarGet", Json::array({id}));
  }
  ASSERT_EQ(listed.size(), 2u);
  // Each request is one line of JSON and needs its closing line break. The first is fixed text;
  // the second is built, because it carries the new board's id.
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_boards"}})"
                            "\n" +
                            to_compact(Json{{"jsonrpc", "2.0"},
                                            {"id", 2},
                                            {"method", "tools/call"},
                                            {"params", {{"name", "get_zurar"}, {"arguments", {{"id", id}}}}}}) +
                            "\n";
  const ProcessResult run = run_core(dir / "lib", {"--mcp"}, input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<Json> answers;
  size_t start = 0;
  // Takes the output line by line; text after the last line break would not be counted as an
  // answer.
  for (size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const Json reply = Json::parse(run.out.substr(start, end - start));
    ASSERT_FALSE(reply["result"].contains("isError")) << reply;
    // The tool's answer is JSON held as text inside the reply, so it is parsed a second time
    // before it can be compared.
    answers.push_back(Json::parse(reply["result"]["content"][0]["text"].get<std::string>()));
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], listed);
  EXPECT_EQ(answers[1], read);
  EXPECT_EQ(answers[1]["nodes"][0]["label"], "你好");
}

}  // namespace
}  // namespace tovi::test
