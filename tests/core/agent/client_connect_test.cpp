// The shim and the outside clients' configuration entries, written by a
// real tovi-core in a temporary HOME: the shim must run from a bare shell,
// the entries must start this program on this library, and an outside
// program's file is replaced whole, kept as .bak, or refused untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/agent/agent.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

// Builds the expected quoting by hand, apart from the program's own shell_single_quote, so the
// shim test does not check that function against itself. A single quote cannot stand inside single
// quotes, so each one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type bits.
// stat follows links, so a link reports its target's mode. The struct starts zeroed, so a missing
// file reads as mode 0 and fails the comparison with 0755 or 0640.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// A TOML file as Python's own reader sees it (dates as text), or the
// reader's complaint.
Json toml_file_as_json(const fs::path& path) {
  // The path travels as an argument of its own, so the quotes and backslashes a folder name may
  // hold need no escaping inside the script. tomllib is part of Python from 3.11 on.
  const ProcessResult run =
      run_process({"python3", "-c",
                   "import json, sys, tomllib\n"
                   "with open(sys.argv[1], 'rb') as f: print(json.dumps(tomllib.load(f), default=str))",
                   path.string()});
  // A refusal becomes an ordinary value under "unreadable", which callers can test for and which
  // prints the reader's message when a comparison fails.
  if (run.exit_code != 0) return Json{{"unreadable", run.err}};
  auto parsed = parse_json(run.out);
  return parsed ? *parsed : Json{{"unreadable", run.out}};
}

// A library whose folder name needs quoting in a shell and in TOML, and a
// home folder of its own.
struct ConnectTest : ::testing::Test {
  TempDir dir;
  fs::path data = dir / "it's a $lib \\ \"x\"";
  fs::path home = dir / "home";

  void SetUp() override {
    fs::create_directories(home);
    // A fatal failure in SetUp keeps the test body from running, so a core that does not start is
    // reported once here and not as a string of odd mismatches.
    ASSERT_EQ(run_core(data, {"--call", "version"}).exit_code, 0);
  }

  // Each control call starts from this HOME, so the entries and the shim land in the temporary
  // folder and not in the home of whoever runs the tests.
  EnvChanges env() const { return {{"HOME", home.string()}}; }

  // agentControl through a real tovi-core: the result, or the error line.
  Json control(const Json& args, EnvChanges extra = {}) {
    EnvChanges all = env();
    // The extras are laid over env() and win on the same key; the test of an unset or empty HOME
    // relies on that to take the temporary home away again.
    for (auto& [k, v] : extra) all[k] = v;
    const ProcessResult run = run_core(data, {"--call", "agentControl", to_compact(args)}, "", all);
    // A failed run is folded into the same Json shape as a result, with stderr as it came under
    // "error". Tests therefore compare messages with their "Error: " prefix and the newline at the
    // end.
    if (run.exit_code != 0) return Json{{"error", run.err}};
    auto parsed = parse_json(run.out);
    return parsed ? *parsed : Json{{"error", "unreadable: " + run.out}};
  }

  Json connect(const std::string& client, const std::string& mode = "") {
    Json payload = {{"client", client}};
    // An empty mode leaves the key out of the payload, which is a different request from sending
    // an empty string.
    if (!mode.empty()) payload["mode"] = mode;
    return control(Json::array({"connectClient", payload}));
  }

  std::string resources() const { return (data / "resources").string(); }

  // The one entry expected from every client and mode. It serves the JSON files and the TOML file
  // alike, since toml_file_as_json turns a TOML table into the same Json object and object
  // comparison ignores key order.
  Json stdio_entry() const {
    return Json{{"args", {"--mcp"}},
                {"command", TOVI_CORE_EXE},
                {"env", {{"TOVI_DATA_DIR", data.string()}, {"TOVI_RESOURCES", resources()}}}};
  }
};

TEST_F(ConnectTest, TheShimRunsTheCommandLineFromABareShell) {
  const fs::path shim = home / ".local/bin/tovi";
  // The PATH entry ends in a slash while the shim's parent folder does not, so a plain string
  // comparison would report inPath as false here.
  const Json installed = control({"installCli"}, {{"PATH", (home / ".local/bin/").string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(installed, (Json{{"inPath", true}, {"installed", true}, {"path", shim.string()}}));
  // The whole script is pinned byte for byte. exec hands the process over, so the program's exit
  // code is the shim's own, and "$@" passes each word on unsplit, which a path with spaces depends
  // on.
  const std::string expected = "#!/bin/sh\nexport TOVI_DATA_DIR=" + shell_quoted(data.string()) +
                               "\nexport TOVI_RESOURCES=" + shell_quoted(resources()) + "\nexec " +
                               shell_quoted(TOVI_CORE_EXE) + " --cli \"$@\"\n";
  EXPECT_EQ(read_file(shim), expected);
  EXPECT_EQ(mode_of(shim), 0755u);
  ::chmod(shim.c_str(), 0600);
  // The mode was just set to 0600. Rewriting an existing file leaves its mode alone, so the second
  // install has to set 0755 itself for the check below to hold. The shorter PATH shows that inPath
  // is judged anew on each call.
  EXPECT_EQ(control({"installCli"}, {{"PATH", "/usr/bin:/bin"}})["inPath"], false);
  EXPECT_EQ(read_file(shim), expected) << "installing twice leaves one shim with the same content";
  EXPECT_EQ(mode_of(shim), 0755u);
  EXPECT_EQ(control({"status"})["cliInstalled"], true);

  // A shell that knows nothing of the library: the shim brings it along.
  write_file(dir / "media/notes.txt", "not media");
  // Both variables are removed, so the library can only be found through the two exports inside
  // the shim.
  const EnvChanges bare = {{"TOVI_DATA_DIR", kUnset}, {"TOVI_RESOURCES", kUnset}, {"HOME", home.string()}};
  // The commands run in this order on one library, and each runs twice, through the shim and then
  // directly. The outputs can only be equal while the first run leaves nothing that changes the
  // second one's answer, which is why the added folder holds a lone text file.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"add", (dir / "media").string()}, {"search", "notes"}, {"info", "1"}}) {
    std::vector<std::string> argv = {"sh", shim.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    const ProcessResult via_shim = run_process(argv, bare);
    std::vector<std::string> cli = {"--cli"};
    cli.insert(cli.end(), words.begin(), words.end());
    const ProcessResult direct = run_core(data, cli);
    EXPECT_EQ(via_shim.err, direct.err) << words[0];
    EXPECT_EQ(via_shim.exit_code, direct.exit_code) << words[0];
    EXPECT_EQ(via_shim.out, direct.out) << words[0];
    // Equal stderr alone would also hold if both runs complained about the variable, so its name
    // is ruled out separately.
    EXPECT_EQ(via_shim.err.find("TOVI_DATA_DIR"), std::string::npos) << via_shim.err;
  }
  const ProcessResult help = run_process({"sh", shim.string(), "--help"}, bare);
  EXPECT_EQ(help.exit_code, 0);
  // The length of the help text in bytes. Any change to that text has to change this number too.
  EXPECT_EQ(help.out.size(), 457u);

  EXPECT_EQ(control({"uninstallCli"}), (Json{{"installed", false}, {"path", shim.string()}}));
  EXPECT_FALSE(fs::exists(shim));
  EXPECT_EQ(control({"uninstallCli"}), (Json{{"installed", false}, {"path", shim.string()}})) << "nothing to remove";
}

TEST(ShimPath, FolderOnPathComparesComponents) {
  const fs::path shim = "/home/u/.local/bin/tovi";
  // A trailing or doubled slash does not matter, while letter case, a missing leading slash,
  // literal quotes and a mere parent folder do. The empty entries in "::/usr/bin" match nothing.
  const std::pair<std::string, bool> cases[] = {
      {"/home/u/.local/bin", true},  {"/usr/bin:/home/u/.local/bin/", true},
      {"/home//u/.local/bin", true}, {"/home/U/.local/bin", false},
      {"home/u/.local/bin", false},  {"\"/home/u/.local/bin\"", false},
      {"/home/u/.local", false},     {"", false},
      {"::/usr/bin", false},
  };
  for (const auto& [path, on] : cases) EXPECT_EQ(is_dir_on_path(shim, path), on) << path;
}

TEST_F(ConnectTest, AnUnsetOrEmptyHomeIsRefused) {
  // The two states reach the program differently: kUnset takes HOME out of the environment, the
  // empty string leaves it there without a value. Both must end in the same message.
  for (const std::string& home_value : {std::string(kUnset), std::string()}) {
    for (const Json& args : {Json{"installCli"}, Json{"uninstallCli"}, Json{"connectClient", {{"client", "cursor"}}}}) {
      const Json answer = control(args, {{"HOME", home_value}});
      EXPECT_EQ(answer["error"], "Error: 无法获取 HOME 目录\n") << args;
    }
  }
}

TEST_F(ConnectTest, MissingFilesAreCreatedWithTheStdioEntry) {
  const std::pair<std::string, std::string> json_clients[] = {
      {"cursor", ".cursor/mcp.json"},
      {"windsurf", ".codeium/windsurf/mcp_config.json"},
      {"workbuddy", ".workbuddy/mcp.json"},
      {"antigravity", ".gemini/antigravity/mcp_config.json"},
  };
  for (const auto& [client, file] : json_clients) {
    // Every mode writes the entry that needs no token in the file.
    for (const std::string mode : {"", "http", "stdio"}) {
      // Only the first pass, with no mode given, meets a missing file. The next two find the entry
      // just written and must leave the very same bytes, so nothing in the file depends on the
      // mode.
      EXPECT_EQ(connect(client, mode), (Json{{"ok", true}, {"path", (home / file).string()}})) << client;
      EXPECT_EQ(read_file(home / file), pretty_json(Json{{"mcpServers", {{"tovidesign", stdio_entry()}}}}) + "\n");
      EXPECT_EQ(read_file(home / file).find("sk_"), std::string::npos);
    }
  }
  EXPECT_EQ(connect("codex", "http"), (Json{{"ok", true}, {"path", (home / ".codex/config.toml").string()}}));
  EXPECT_EQ(toml_file_as_json(home / ".codex/config.toml"), (Json{{"mcp_servers", {{"tovidesign", stdio_entry()}}}}));

  // Client names are matched in their exact letter case. The null payload below names no client,
  // so the message ends right after the colon.
  EXPECT_EQ(connect("Cursor")["error"], "Error: 暂不支持自动写入客户端：Cursor\n");
  EXPECT_EQ(control({"connectClient", nullptr})["error"], "Error: 暂不支持自动写入客户端：\n");
}

TEST_F(ConnectTest, AnExistingFileKeepsItsContentAndABackup) {
  const fs::path file = home / ".cursor/mcp.json";
  // The keys are out of alphabetical order, one value is not ASCII, and the old entry has a field
  // the new one lacks. The check below wants that url gone, so the entry is replaced as a whole
  // and not merged.
  const std::string original =
      R"({"zeta": [1, 2], "mcpServers": {"other": {"command": "x"}, "tovidesign": {"url": "old"}}, "alpha": "猫"})";
  write_file(file, original);
  ::chmod(file.c_str(), 0640);
  ASSERT_EQ(connect("cursor")["ok"], true);
  auto written = parse_json(read_file(file));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (Json{{"alpha", "猫"},
                            {"mcpServers", {{"other", {{"command", "x"}}}, {"tovidesign", stdio_entry()}}},
                            {"zeta", {1, 2}}}));
  // The backup is compared as text, because it must be the user's own bytes and not a reprint of
  // the parsed value.
  EXPECT_EQ(read_file(home / ".cursor/mcp.json.bak"), original);
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(mode_of(home / ".cursor/mcp.json.bak"), 0640u);
  for (const auto& entry : fs::directory_iterator(home / ".cursor"))
    EXPECT_EQ(entry.path().string().find("tovi-tmp"), std::string::npos) << "no temporary file is left";

  // A configuration kept elsewhere behind a link stays there.
  const fs::path real = dir / "dotfiles/windsurf.json";
  write_file(real, R"({"mcpServers":{}})");
  fs::create_directories(home / ".codeium/windsurf");
  fs::create_symlink(real, home / ".codeium/windsurf/mcp_config.json");
  ASSERT_EQ(connect("windsurf")["ok"], true);
  // Putting a finished file in place of the link's own path would turn the link into a plain file.
  // The write has to reach the target, and the backup then lies beside that target, not beside the
  // link.
  EXPECT_TRUE(fs::is_symlink(home / ".codeium/windsurf/mcp_config.json"));
  EXPECT_EQ(read_file(real), pretty_json(Json{{"mcpServers", {{"tovidesign", stdio_entry()}}}}) + "\n");
  EXPECT_EQ(read_file(dir / "dotfiles/windsurf.json.bak"), R"({"mcpServers":{}})");
}

TEST_F(ConnectTest, FilesThatCannotBeReadOrUnderstoodAreLeftAlone) {
  const fs::path file = home / ".workbuddy/mcp.json";
  // One case for each stage a file can fail: broken syntax, a top level that is no object, servers
  // that are no object, and a byte that cannot occur in UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"mcpServers\": {", "客户端配置文件不是有效的 JSON：" + file.string()},
      {"[1, 2]", "客户端配置文件的顶层不是 JSON 对象：" + file.string()},
      {R"({"mcpServers": "none"})", "客户端配置文件的 mcpServers 不是 JSON 对象：" + file.string()},
      {"{\"a\": \"\xFF\"}", "客户端配置文件不是有效的 UTF-8 文本：" + file.string()},
  };
  for (const auto& [content, message] : cases) {
    write_file(file, content);
    const Json answer = connect("workbuddy");
    // rfind with position 0 is a prefix test: it gives 0 only if the text starts with the message,
    // and does not search further on.
    EXPECT_EQ(answer["error"].get<std::string>().rfind("Error: " + message + "\n", 0), 0u) << answer;
    EXPECT_EQ(read_file(file), content);
    EXPECT_FALSE(fs::exists(home / ".workbuddy/mcp.json.bak"));
  }
  fs::remove(file);
  // A folder in the file's place makes reading fail for root too, which withdrawn permissions
  // would not do.
  fs::create_directories(file);
  const Json folder = connect("workbuddy");
  EXPECT_EQ(folder["error"].get<std::string>().rfind("Error: 无法读取客户端配置文件：" + file.string(), 0), 0u)
      << folder;
  EXPECT_TRUE(fs::is_directory(file));

  // An empty file has nothing to lose.
  write_file(home / ".gemini/antigravity/mcp_config.json", "  \n");
  EXPECT_EQ(connect("antigravity")["ok"], true);
}

TEST_F(ConnectTest, CodexEntriesAreReplacedAndTheRestKept) {
  const fs::path file = home / ".codex/config.toml";
  // The same old entry in the ways TOML can spell it, then files with a similar name nearby, no
  // servers or no content. "tovidesignx" must survive, so matching by name prefix would fail. The
  // \r\n and the indented header in the first case belong to the test.
  const std::pair<std::string, std::string> cases[] = {
      {"tables",
       "model = \"m\"\r\n\n[mcp_servers.tovidesign]\ncommand = \"old\"\n[mcp_servers.tovidesign.env]\nA = \"1\"\n"
       "  [mcp_servers.other]  \ncommand = \"o\"\n\n\n"},
      {"dotted keys",
       "model = \"m\"\nmcp_servers.tovidesign.command = \"old\"\nmcp_servers.tovidesign.args = [\"x\"]\n"
       "mcp_servers.other.command = \"o\"\n"},
      {"dotted keys in the servers table", "[mcp_servers]\ntovidesign.command = \"old\"\nother.command = \"o\"\n"},
      {"inline table", "mcp_servers = { other = { command = \"o\" }, tovidesign = { command = \"old\" } }\n"},
      {"comments and other entries",
       "# chosen by hand\nmodel = \"m\" # the fast one\n[profiles.fast]\neffort = 3\nratio = 0.5\n"
       "start = 1979-05-27T07:32:00Z\n\n[[notes]]\ntext = 'a \\ b'\n[[notes]]\ntext = \"\"\"two\nlines\"\"\"\n"
       "[mcp_servers.other]\ncommand = \"o\"\nargs = [\"-v\", \"it's \\\"q\\\"\"]\nenv = { K = \"v\" }\n"},
      {"neighbours with like names", "[a]\nk=1\n[mcp_servers.tovidesign.env]\nX=1\n[mcp_servers.tovidesignx]\n[b]\n"},
      {"no servers yet", "model = \"m\"\n"},
      {"empty", "  \n"},
  };
  for (const auto& [label, before] : cases) {
    write_file(file, before);
    // What the file held, with our entry in place of any old one.
    Json expected = toml_file_as_json(file);
    // Guards the table itself: a case that Python cannot read would otherwise turn the expected
    // value into an error object.
    ASSERT_FALSE(expected.contains("unreadable")) << label << ": " << expected;
    // Indexing creates mcp_servers when the file had none, so the last two cases need no branch of
    // their own.
    expected["mcp_servers"]["tovidesign"] = stdio_entry();

    ASSERT_EQ(connect("codex")["ok"], true) << label;
    // Parsed values are compared, so the writer is free in its layout; the file's text appears
    // only in the failure message.
    EXPECT_EQ(toml_file_as_json(file), expected) << label << ":\n" << read_file(file);
    EXPECT_EQ(read_file(home / ".codex/config.toml.bak"), before) << label;
    // Again: the entry written last time is replaced, nothing piles up.
    const std::string once = read_file(file);
    ASSERT_EQ(connect("codex", "http")["ok"], true) << label;
    EXPECT_EQ(read_file(file), once) << label;
    // The second backup replaces the first: it now holds the file as it stood before this run, not
    // the user's first version.
    EXPECT_EQ(read_file(home / ".codex/config.toml.bak"), once) << label;
    fs::remove(home / ".codex/config.toml.bak");
  }
}

TEST_F(ConnectTest, CodexFilesThatDoNotParseAreLeftAlone) {
  const fs::path file = home / ".codex/config.toml";
  const std::string shown = file.string();
  // Two cases define the same table twice, once by header and once through dotted keys, which TOML
  // forbids. The two after them are valid TOML whose mcp_servers is a number or an array, and they
  // get a message of their own.
  const std::pair<std::string, std::string> cases[] = {
      {"[a]\nk = \n", "客户端配置文件不是有效的 TOML：" + shown},
      // The file the old appending writer left: a table declared twice.
      {"[mcp_servers.tovidesign]\ncommand = \"a\"\n\n[mcp_servers.tovidesign]\ncommand = \"b\"\n",
       "客户端配置文件不是有效的 TOML：" + shown},
      {"mcp_servers.tovidesign.command = \"a\"\n[mcp_servers.tovidesign]\ncommand = \"b\"\n",
       "客户端配置文件不是有效的 TOML：" + shown},
      {"mcp_servers = 5\n", "客户端配置文件的 mcp_servers 不是表：" + shown},
      {"mcp_servers = [1]\n", "客户端配置文件的 mcp_servers 不是表：" + shown},
      {"bad \xFF text\n", "客户端配置文件不是有效的 UTF-8 文本：" + shown},
  };
  for (const auto& [content, message] : cases) {
    write_file(file, content);
    const Json answer = connect("codex");
    // Unlike the JSON test, the prefix has no closing newline, so the message may go on after the
    // path.
    EXPECT_EQ(answer["error"].get<std::string>().rfind("Error: " + message, 0), 0u) << answer;
    EXPECT_EQ(read_file(file), content);
    EXPECT_FALSE(fs::exists(home / ".codex/config.toml.bak"));
  }
}

// Inside single quotes the shell leaves $HOME as it is, so only the quote itself needs treatment.
TEST(ShellText, SingleQuoting) { EXPECT_EQ(shell_single_quote("it's $HOME"), "'it'\\''s $HOME'"); }

}  // namespace
}  // namespace tovi::test
