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

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

mode_t mode_of(const fs::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// A library whose folder name needs quoting in a shell and in TOML, and a
// home folder of its own.
struct ConnectTest : ::testing::Test {
  TempDir dir;
  fs::path data = dir / "it's a $lib \\ \"x\"";
  fs::path home = dir / "home";

  void SetUp() override {
    fs::create_directories(home);
    ASSERT_EQ(run_core(data, {"--call", "version"}).exit_code, 0);
  }

  EnvChanges env() const { return {{"HOME", home.string()}}; }

  // agentControl through a real tovi-core: the result, or the error line.
  Json control(const Json& args, EnvChanges extra = {}) {
    EnvChanges all = env();
    for (auto& [k, v] : extra) all[k] = v;
    const ProcessResult run = run_core(data, {"--call", "agentControl", to_compact(args)}, "", all);
    if (run.exit_code != 0) return Json{{"error", run.err}};
    auto parsed = parse_json(run.out);
    return parsed ? *parsed : Json{{"error", "unreadable: " + run.out}};
  }

  Json connect(const std::string& client, const std::string& mode = "") {
    Json payload = {{"client", client}};
    if (!mode.empty()) payload["mode"] = mode;
    return control(Json::array({"connectClient", payload}));
  }

  std::string resources() const { return (data / "resources").string(); }

  Json stdio_entry() const {
    return Json{{"args", {"--mcp"}},
                {"command", TOVI_CORE_EXE},
                {"env", {{"TOVI_DATA_DIR", data.string()}, {"TOVI_RESOURCES", resources()}}}};
  }

  std::string codex_table() const {
    return "[mcp_servers.tovidesign]\ncommand = " + toml_basic_string(TOVI_CORE_EXE) +
           "\nargs = [\"--mcp\"]\nenv = { TOVI_DATA_DIR = " + toml_basic_string(data.string()) +
           ", TOVI_RESOURCES = " + toml_basic_string(resources()) + " }\n";
  }
};

TEST_F(ConnectTest, TheShimRunsTheCommandLineFromABareShell) {
  const fs::path shim = home / ".local/bin/tovi";
  const Json installed = control({"installCli"}, {{"PATH", (home / ".local/bin/").string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(installed, (Json{{"inPath", true}, {"installed", true}, {"path", shim.string()}}));
  const std::string expected = "#!/bin/sh\nexport TOVI_DATA_DIR=" + shell_quoted(data.string()) +
                               "\nexport TOVI_RESOURCES=" + shell_quoted(resources()) + "\nexec " +
                               shell_quoted(TOVI_CORE_EXE) + " --cli \"$@\"\n";
  EXPECT_EQ(read_file(shim), expected);
  EXPECT_EQ(mode_of(shim), 0755u);
  ::chmod(shim.c_str(), 0600);
  EXPECT_EQ(control({"installCli"}, {{"PATH", "/usr/bin:/bin"}})["inPath"], false);
  EXPECT_EQ(read_file(shim), expected) << "installing twice leaves one shim with the same content";
  EXPECT_EQ(mode_of(shim), 0755u);
  EXPECT_EQ(control({"status"})["cliInstalled"], true);

  // A shell that knows nothing of the library: the shim brings it along.
  write_file(dir / "media/notes.txt", "not media");
  const EnvChanges bare = {{"TOVI_DATA_DIR", kUnset}, {"TOVI_RESOURCES", kUnset}, {"HOME", home.string()}};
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
    EXPECT_EQ(via_shim.err.find("TOVI_DATA_DIR"), std::string::npos) << via_shim.err;
  }
  const ProcessResult help = run_process({"sh", shim.string(), "--help"}, bare);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.size(), 457u);

  EXPECT_EQ(control({"uninstallCli"}), (Json{{"installed", false}, {"path", shim.string()}}));
  EXPECT_FALSE(fs::exists(shim));
  EXPECT_EQ(control({"uninstallCli"}), (Json{{"installed", false}, {"path", shim.string()}})) << "nothing to remove";
}

TEST(ShimPath, FolderOnPathComparesComponents) {
  const fs::path shim = "/home/u/.local/bin/tovi";
  const std::pair<std::string, bool> cases[] = {
      {"/home/u/.local/bin", true},
      {"/usr/bin:/home/u/.local/bin/", true},
      {"/home//u/.local/bin", true},
      {"/home/U/.local/bin", false},
      {"home/u/.local/bin", false},
      {"\"/home/u/.local/bin\"", false},
      {"/home/u/.local", false},
      {"", false},
      {"::/usr/bin", false},
  };
  for (const auto& [path, on] : cases) EXPECT_EQ(is_dir_on_path(shim, path), on) << path;
}

TEST_F(ConnectTest, AnUnsetOrEmptyHomeIsRefused) {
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
      EXPECT_EQ(connect(client, mode), (Json{{"ok", true}, {"path", (home / file).string()}})) << client;
      EXPECT_EQ(read_file(home / file), pretty_json(Json{{"mcpServers", {{"tovidesign", stdio_entry()}}}}) + "\n");
      EXPECT_EQ(read_file(home / file).find("sk_"), std::string::npos);
    }
  }
  EXPECT_EQ(connect("codex", "http"), (Json{{"ok", true}, {"path", (home / ".codex/config.toml").string()}}));
  EXPECT_EQ(read_file(home / ".codex/config.toml"), codex_table());

  EXPECT_EQ(connect("Cursor")["error"], "Error: 暂不支持自动写入客户端：Cursor\n");
  EXPECT_EQ(control({"connectClient", nullptr})["error"], "Error: 暂不支持自动写入客户端：\n");
}

TEST_F(ConnectTest, AnExistingFileKeepsItsContentAndABackup) {
  const fs::path file = home / ".cursor/mcp.json";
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
  EXPECT_TRUE(fs::is_symlink(home / ".codeium/windsurf/mcp_config.json"));
  EXPECT_EQ(read_file(real), pretty_json(Json{{"mcpServers", {{"tovidesign", stdio_entry()}}}}) + "\n");
  EXPECT_EQ(read_file(dir / "dotfiles/windsurf.json.bak"), R"({"mcpServers":{}})");
}

TEST_F(ConnectTest, FilesThatCannotBeReadOrUnderstoodAreLeftAlone) {
  const fs::path file = home / ".workbuddy/mcp.json";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"mcpServers\": {", "客户端配置文件不是有效的 JSON：" + file.string()},
      {"[1, 2]", "客户端配置文件的顶层不是 JSON 对象：" + file.string()},
      {R"({"mcpServers": "none"})", "客户端配置文件的 mcpServers 不是 JSON 对象：" + file.string()},
      {"{\"a\": \"\xFF\"}", "客户端配置文件不是有效的 UTF-8 文本：" + file.string()},
  };
  for (const auto& [content, message] : cases) {
    write_file(file, content);
    const Json answer = connect("workbuddy");
    EXPECT_EQ(answer["error"].get<std::string>().rfind("Error: " + message + "\n", 0), 0u) << answer;
    EXPECT_EQ(read_file(file), content);
    EXPECT_FALSE(fs::exists(home / ".workbuddy/mcp.json.bak"));
  }
  fs::remove(file);
  fs::create_directories(file);
  const Json folder = connect("workbuddy");
  EXPECT_EQ(folder["error"].get<std::string>().rfind("Error: 无法读取客户端配置文件：" + file.string(), 0), 0u) << folder;
  EXPECT_TRUE(fs::is_directory(file));

  // An empty file has nothing to lose.
  write_file(home / ".gemini/antigravity/mcp_config.json", "  \n");
  EXPECT_EQ(connect("antigravity")["ok"], true);
}

TEST_F(ConnectTest, CodexTablesAreReplacedAndTheRestKept) {
  const fs::path file = home / ".codex/config.toml";
  const std::string before =
      "model = \"m\"\r\n\n[mcp_servers.tovidesign]\ncommand = \"old\"\n[mcp_servers.tovidesign.env]\nA = \"1\"\n"
      "  [mcp_servers.other]  \ncommand = \"o\"\n\n\n";
  write_file(file, before);
  ASSERT_EQ(connect("codex")["ok"], true);
  EXPECT_EQ(read_file(file), "model = \"m\"\n\n  [mcp_servers.other]  \ncommand = \"o\"\n\n" + codex_table());
  EXPECT_EQ(read_file(home / ".codex/config.toml.bak"), before);
  // Again: the table written last time is replaced, nothing piles up.
  const std::string once = read_file(file);
  ASSERT_EQ(connect("codex", "http")["ok"], true);
  EXPECT_EQ(read_file(file), once);
  EXPECT_EQ(read_file(home / ".codex/config.toml.bak"), once);

  write_file(file, "bad \xFF text\n");
  EXPECT_EQ(connect("codex")["error"].get<std::string>().rfind("Error: 客户端配置文件不是有效的 UTF-8 文本", 0), 0u);
  EXPECT_EQ(read_file(file), "bad \xFF text\n");
}

TEST(CodexText, MergeAndQuoting) {
  const std::string table = "[mcp_servers.tovidesign]\nx = 1\n";
  EXPECT_EQ(merge_codex_config("", table), table);
  EXPECT_EQ(merge_codex_config("[mcp_servers.tovidesign]\ncommand = \"a\"\n\n", table), table);
  EXPECT_EQ(merge_codex_config("[a]\nk=1\n[mcp_servers.tovidesign.env]\nX=1\n[b]\n", table), "[a]\nk=1\n[b]\n\n" + table);
  EXPECT_EQ(merge_codex_config("[mcp_servers.tovidesignx]\n", table), "[mcp_servers.tovidesignx]\n\n" + table);

  EXPECT_EQ(toml_basic_string("/opt/odd\\dir/tovi-core"), "\"/opt/odd\\\\dir/tovi-core\"");
  EXPECT_EQ(toml_basic_string("say \"hi\"\n\t\x01"), "\"say \\\"hi\\\"\\n\\t\\u0001\"");
  EXPECT_EQ(shell_single_quote("it's $HOME"), "'it'\\''s $HOME'");
}

}  // namespace
}  // namespace tovi::test
