// The command line: the router call of each sub-command, the help and usage
// texts, and the output of a real `tovi-core --cli`, which must be the
// router's own answer written as indented JSON.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/agent/agent.h"
#include "tests/core/agent/agent_fixtures.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

// Tests the command line at two levels. The CliCalls tests pass argument lists straight to the
// parsing functions and compare the resulting router method and JSON arguments, with no library
// involved. The CliRuns tests start the real program in a temporary directory and check its exit
// code, standard output and standard error separately, often against the same request made through
// --call. Where a library is needed, a first "--call version" run creates it. This text is
// compared byte for byte with the program's help output.
const char* const kHelp =
    "ToviDesign 1.0.58 命令行工具\n\n用法:\n"
    "  tovi mcp                 启动 stdio MCP 服务器\n"
    "  tovi search <关键词>     检索本地素材\n"
    "  tovi list [--limit N]    列出最近素材\n"
    "  tovi info <id>           查看指定素材详情\n"
    "  tovi stats               查看资料库统计\n"
    "  tovi projects            查看项目列表\n"
    "  tovi tags                查看标签列表\n"
    "  tovi add <路径...>       将本地文件或文件夹加入资料库\n";

TEST(CliCalls, ListLimitTakesTheLastUsableValue) {
  struct Case {
    std::vector<std::string> args;
    int64_t limit;
  };
  // Numbers out of range are clamped to 1..500, so -3 gives 1 and 9999 gives 500. A value that
  // does not parse, including one too large for 64 bits, is skipped: "10" then "x" leaves 10, and
  // with nothing usable the default 40 stands. The form --limit=15 is not recognised.
  const Case cases[] = {
      {{"list"}, 40},
      {{"list", "--limit", "0"}, 1},
      {{"list", "--limit", "-3"}, 1},
      {{"list", "--limit", "9999"}, 500},
      {{"list", "--limit", "abc"}, 40},
      {{"list", "--limit"}, 40},
      {{"list", "--limit", "10", "--limit", "20"}, 20},
      {{"list", "--limit", "10", "--limit", "x"}, 10},
      {{"list", "--limit", "+15"}, 15},
      {{"list", "--limit", "+"}, 40},
      {{"list", "--limit=15"}, 40},
      {{"list", "--limit", "99999999999999999999"}, 40},
      {{"list", "junk", "--limit", "7", "more"}, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli_list_limit(c.args), c.limit) << ::testing::PrintToString(c.args);
    auto call = cli_router_call(c.args);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->method, "list");
    EXPECT_EQ(call->args, (JsonArgs{Json{{"limit", c.limit}, {"offset", 0}, {"view", {{"type", "all"}}}}}));
  }
}

TEST(CliCalls, EachSubCommandIsOneRouterCall) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    JsonArgs call_args;
  };
  const Json all = {{"type", "all"}};
  // search joins everything after its name with spaces, so "--limit 5" becomes part of the query
  // and the limit stays 40. info reads one signed number and ignores what follows. add passes its
  // paths on as typed, relative ones included.
  const Case cases[] = {
      {{"search"}, "list", {Json{{"limit", 40}, {"offset", 0}, {"q", ""}, {"view", all}}}},
      {{"search", "red", "cat", "--limit", "5"},
       "list",
       {Json{{"limit", 40}, {"offset", 0}, {"q", "red cat --limit 5"}, {"view", all}}}},
      {{"info", "12"}, "get", {12}},
      {{"info", "-3", "ignored"}, "get", {-3}},
      {{"info", "+8"}, "get", {8}},
      {{"stats", "x"}, "stats", {}},
      {{"projects"}, "stats", {}},
      {{"tags"}, "allTags", {}},
      {{"add", "rel/path", "/abs path"}, "addPaths", {Json::array({"rel/path", "/abs path"}), Json{{"mode", "none"}}}},
  };
  for (const auto& c : cases) {
    auto call = cli_router_call(c.args);
    ASSERT_TRUE(call) << ::testing::PrintToString(c.args);
    EXPECT_EQ(call->method, c.method);
    EXPECT_EQ(call->args, c.call_args) << ::testing::PrintToString(c.args);
  }
  // An id must be a number to its last character, so "12x" is refused and not read as 12.
  // Sub-command names are case-sensitive.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"info"}, "用法: tovi info <id>"},
      {{"info", "12x"}, "用法: tovi info <id>"},
      {{"info", ""}, "用法: tovi info <id>"},
      {{"add"}, "用法: tovi add <路径...>"},
      {{"HELP"}, "未知命令 `HELP`，请运行 `tovi --help` 查看帮助"},
      {{"Search", "x"}, "未知命令 `Search`，请运行 `tovi --help` 查看帮助"},
  };
  for (const auto& [args, message] : refused) {
    auto call = cli_router_call(args);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message, message);
  }
}

TEST(CliRuns, HelpNeedsNoLibrary) {
  TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--cli"}, {"--cli", "-h"}, {"--cli", "help", "more"}, {"--cli", "--help"}}) {
    // The run gets neither a data directory nor resources, so help must be answered before either
    // is looked for.
    const ProcessResult run = run_core(dir.path(), args, "", {{"TOVI_DATA_DIR", kUnset}, {"TOVI_RESOURCES", kUnset}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, kHelp);
    // The size counts UTF-8 bytes, not characters.
    EXPECT_EQ(run.out.size(), 457u);
    EXPECT_EQ(run.err, "");
  }
  // Not even a library may be left behind by asking for help.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CliRuns, FailuresGoToStandardErrorOnly) {
  TempDir dir;
  // The sub-command is unknown as well, so the error that appears shows which check comes first.
  const ProcessResult no_library = run_core(dir.path(), {"--cli", "nonsense"}, "", {{"TOVI_DATA_DIR", kUnset}});
  EXPECT_EQ(no_library.exit_code, 1);
  EXPECT_EQ(no_library.out, "");
  EXPECT_NE(no_library.err.find("TOVI_DATA_DIR"), std::string::npos)
      << "the library is opened before the sub-command is looked at: " << no_library.err;

  // Creates the library, so that the failures below come from the arguments alone.
  ASSERT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);
  // The byte 0xFF cannot occur in UTF-8. Such an argument is refused with a message of its own and
  // does not reach the router.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--cli", "HELP"}, "Error: 未知命令 `HELP`，请运行 `tovi --help` 查看帮助\n"},
      {{"--cli", "info", "12x"}, "Error: 用法: tovi info <id>\n"},
      {{"--cli", "add"}, "Error: 用法: tovi add <路径...>\n"},
      {{"--cli", "add", "bad\xFFname"}, "Error: 命令行参数不是有效的 UTF-8 文本\n"},
      // The version is the help text's first line; there is no sub-command for it.
      {{"--cli", "--version"}, "Error: 未知命令 `--version`，请运行 `tovi --help` 查看帮助\n"},
  };
  for (const auto& [args, err] : cases) {
    const ProcessResult run = run_core(dir.path(), args);
    EXPECT_EQ(run.exit_code, 1) << args[1];
    EXPECT_EQ(run.out, "") << args[1];
    EXPECT_EQ(run.err, err);
  }
}

TEST(CliRuns, OutputIsTheRoutersAnswerIndented) {
  TempDir dir;
  // The folder's single file is of an unsupported type, so add brings in nothing and can be run
  // twice, through --cli and then --call, with the same answer.
  write_file(dir / "media/notes.txt", "not media");
  ASSERT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);
  const std::string folder = (dir / "media").string();
  struct Case {
    std::vector<std::string> cli;
    std::string method;
    std::string args;
  };
  const Case cases[] = {
      {{"add", folder}, "addPaths", to_compact(Json::array({Json::array({folder}), {{"mode", "none"}}}))},
      {{"search", "notes"}, "list", R"([{"limit":40,"offset":0,"q":"notes","view":{"type":"all"}}])"},
      {{"list", "--limit", "3"}, "list", R"([{"limit":3,"offset":0,"view":{"type":"all"}}])"},
      {{"info", "1"}, "get", "[1]"},
      {{"info", "987654"}, "get", "[987654]"},
      {{"tags"}, "allTags", "[]"},
      {{"stats"}, "stats", "[]"},
      {{"projects"}, "stats", "[]"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--cli"};
    args.insert(args.end(), c.cli.begin(), c.cli.end());
    const ProcessResult cli = run_core(dir.path(), args);
    const ProcessResult direct = run_core(dir.path(), {"--call", c.method, c.args});
    // The exit codes are compared with each other and not with 0, so a request that fails must
    // fail the same way on both paths.
    EXPECT_EQ(cli.exit_code, direct.exit_code) << c.cli[0] << ": " << cli.err;
    // What an add left out is said beside its answer.
    const std::string left_out =
        c.cli[0] == "add" ? "1 个文件的类型不受支持，未加入资料库：" + folder + "/notes.txt\n" : "";
    // The line about skipped files comes from the command line itself; the direct call does not
    // print it, so it is added to the expected text.
    EXPECT_EQ(cli.err, direct.err + left_out) << c.cli[0];
    if (direct.exit_code == 0) {
      // The direct answer is parsed and laid out again, so the comparison covers indentation, key
      // order and the final newline.
      auto value = parse_json(direct.out);
      ASSERT_TRUE(value);
      EXPECT_EQ(cli.out, pretty_json(*value) + "\n") << c.cli[0];
    } else {
      EXPECT_EQ(cli.out, "");
    }
  }
}

// A search listing thousands of hits (its text runs to several pieces) is
// laid out piece by piece as it is written, and is the router's answer
// indented all the same.
TEST(CliRuns, ASearchWithManyHitsIsTheRoutersAnswerIndented) {
  TempDir dir;
  ASSERT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);
  {
    // The inner scope closes this connection before the program opens the same database file.
    auto db = open_database((dir / "library.db").string(), SQLITE_OPEN_READWRITE, 10000);
    ASSERT_TRUE(db);
    add_crowd(*db, 6000);
  }
  const ProcessResult cli = run_core(dir.path(), {"--cli", "search", "crowd"});
  // The request carries limit 40, yet all 6000 hits are expected below: a search is not cut off at
  // the limit.
  const ProcessResult direct =
      run_core(dir.path(), {"--call", "list", R"([{"limit":40,"offset":0,"q":"crowd","view":{"type":"all"}}])"});
  ASSERT_EQ(cli.exit_code, 0) << cli.err;
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  auto value = parse_json(direct.out);
  ASSERT_TRUE(value);
  EXPECT_EQ(cli.out, pretty_json(*value) + "\n");
  // More than 2 MiB of text, far beyond what a short listing would produce.
  EXPECT_GT(cli.out.size(), size_t{2} << 20);
  // Every hit, newest first, with the counts.
  const Json& items = (*value)["items"];
  ASSERT_EQ(items.size(), 6000u);
  EXPECT_EQ((*value)["total"], 6000);
  // Later rows are newer, so 5999 leads; it is not divisible by 3 and is therefore a .png. The
  // last item is row 0, a video of width 10 + 0.
  EXPECT_EQ(items[0]["n"], "crowd_5999.png");
  EXPECT_EQ(items[5999]["n"], "crowd_0.mp4");
  EXPECT_EQ(items[5999]["w"], 10);
  // Of the numbers 0 to 5999, 2000 are divisible by 3 and become videos, which leaves 4000 images.
  EXPECT_EQ((*value)["kinds"], (Json{{"audio", 0}, {"image", 4000}, {"video", 2000}}));
  // Every fifth row has the type, giving 6000 / 5 = 1200; rows with an empty type are not listed.
  EXPECT_EQ((*value)["atypes"], (Json{{"成片", 1200}}));
}

TEST(CliRuns, AddSaysWhatItLeftOutAndWhatItCouldNotRead) {
  TempDir dir;
  const fs::path media = dir / "media";
  // Seven files exceed the five names a message lists, which forces the "how many more" ending.
  for (int i = 0; i < 7; ++i) write_file(media / ("notes-" + std::to_string(i) + ".txt"), "not media");
  // The extension is supported but the content is not an image, so the file is still added and
  // reported as damaged.
  write_file(media / "deep" / "broken.png", "these bytes are no picture");
  write_file(media / ".DS_Store", "hidden, never walked");
  ASSERT_TRUE(make_png(media / "a.png", "red"));
  ASSERT_TRUE(make_png(media / "deep" / "b.png", "blue"));
  ASSERT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);

  const ProcessResult added =
      run_core(dir.path(), {"--cli", "add", media.string()}, "", {{"TOVI_RESOURCES", std::string(TOVI_BINARY_DIR)}});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  // Standard output is the answer alone: the three ids.
  auto ids = parse_json(added.out);
  ASSERT_TRUE(ids) << added.out;
  // The two real pictures and the damaged one each get an id; the text files and the hidden file
  // get none.
  ASSERT_EQ(ids->size(), 3u) << added.out;
  EXPECT_EQ(added.out, pretty_json(*ids) + "\n");

  // One line per reason: the count, five of the names, how many more.
  std::vector<std::string> lines;
  // Collects the text before each newline; a last line without one would not be counted.
  for (size_t at = 0, end; (end = added.err.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(added.err.substr(at, end - at));
  ASSERT_EQ(lines.size(), 2u) << added.err;
  const std::string unsupported = "7 个文件的类型不受支持，未加入资料库：";
  ASSERT_EQ(lines[0].substr(0, unsupported.size()), unsupported) << lines[0];
  const std::string names = lines[0].substr(unsupported.size());
  int named = 0;
  // Each find adds 0 or 1. The test fixes how many names appear but not which ones, so it does not
  // depend on the order of the directory walk.
  for (int i = 0; i < 7; ++i)
    named += names.find((media / ("notes-" + std::to_string(i) + ".txt")).string()) != std::string::npos;
  EXPECT_EQ(named, 5) << names;
  // Seven files less the five named leaves 2.
  EXPECT_TRUE(names.ends_with("，另有 2 个")) << names;
  // With a single file the line ends at its path, with no count of further ones.
  EXPECT_EQ(lines[1], "1 个文件无法读取其内容，已作为损坏的素材加入：" + (media / "deep" / "broken.png").string());
}

}  // namespace
}  // namespace tovi::test
