// The skills library through the real tovi-core over its standard streams,
// with a temporary skills home; the name and front-matter rules as tables.
#include "core/agent/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "shared/json.h"
#include "tests/support/library_service.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

// The environment of a core whose skills home is `home`.
EnvChanges skills_env(const fs::path& home, EnvChanges env = {}) {
  // Set last, so the home given here wins over an entry of the same name in `env`; other entries,
  // such as a switch that changes how the core behaves, pass through as they are.
  env["TOVI_SKILLS_HOME"] = home.string();
  return env;
}

// Looks at the entry itself and not at what it points to, so a dangling link still counts. A
// missing path gives false, and the error code keeps the lookup from throwing.
bool is_link_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

TEST(SkillsLibrary, CreateLinkListFavouriteAndDelete) {
  TempDir data, home;
  // Declared after the two folders, so it is destroyed before they are.
  LibraryService core(data.path(), skills_env(home.path()));
  const fs::path library = home.path() / ".agents/skills";
  const fs::path cursor = home.path() / ".cursor/skills";

  // Nothing exists yet: an empty list, ten undetected agents, no folder made.
  EXPECT_EQ(core.result("skillsList", Json::array()), Json::array());
  const Json agents = core.result("skillsAgents", Json::array());
  ASSERT_EQ(agents.size(), 10u);
  EXPECT_EQ(agents[0]["id"], "universal");
  EXPECT_EQ(agents[9]["id"], "copilot");
  for (const Json& agent : agents) {
    EXPECT_EQ(agent["detected"], false);
    EXPECT_EQ(agent["count"], 0);
  }
  EXPECT_FALSE(fs::exists(home.path() / ".agents"));

  // The typed name is trimmed, lower-cased and dashed: " My Skill 2 " becomes "my-skill-2". That
  // form names the folder and is also what the front matter carries.
  const Json made =
      core.result("skillsCreate",
                  Json::array({{{"name", " My Skill 2 "}, {"description", "d"}, {"agents", {"universal", "cursor"}}}}));
  EXPECT_EQ(made["folderName"], "my-skill-2");
  EXPECT_EQ(made["canonicalPath"], (library / "my-skill-2").string());
  EXPECT_EQ(read_file(library / "my-skill-2/SKILL.md"),
            "---\nname: my-skill-2\ndescription: d\n---\n\n# 使用说明\n\n在此编写 Skill 指令。\n");
  // "universal" is the library itself: only Cursor gets a link.
  EXPECT_TRUE(is_link_at(cursor / "my-skill-2"));
  // read_symlink returns the text stored in the link, so this holds only if the link was written
  // with the resolved absolute path. The expected side is canonical because the temporary folder
  // may itself be reached through a link.
  EXPECT_EQ(fs::read_symlink(cursor / "my-skill-2"), fs::canonical(library / "my-skill-2"));
  EXPECT_FALSE(fs::exists(home.path() / ".claude"));
  // Duplicates are judged by the derived folder name: "my skill 2" differs from the first spelling
  // but leads to the same folder.
  EXPECT_EQ(core.error("skillsCreate", Json::array({{{"name", "my skill 2"}}})), "同名 Skill 已存在：my-skill-2");

  core.result("skillsCreate", Json::array({{{"name", "Alpha"}, {"body", "x"}}}));
  Json list = core.result("skillsList", Json::array());
  // Two entries, though my-skill-2 can be reached through both the library and Cursor's folder: a
  // link adds an agent to the skill's entry and not a second skill. With no favourites, alpha
  // comes first although it was created last.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["folderName"], "alpha");
  EXPECT_EQ(list[0]["description"], "Alpha");  // no description: the name stands in
  EXPECT_EQ(list[1]["folderName"], "my-skill-2");
  EXPECT_EQ(list[1]["agents"], Json::array({"universal", "cursor"}));
  EXPECT_EQ(list[1]["skillFile"], (fs::canonical(library / "my-skill-2") / "SKILL.md").string());

  // A favourite comes first; toggling twice takes it back.
  EXPECT_EQ(core.result("skillsToggleFavorite", Json::array({"my-skill-2"})), Json({{"favorite", true}}));
  list = core.result("skillsList", Json::array());
  // The same two skills as before, now in the opposite order: being a favourite outranks the order
  // by name.
  EXPECT_EQ(list[0]["folderName"], "my-skill-2");
  EXPECT_EQ(list[0]["favorite"], true);

  // Enabling twice and disabling an agent without an entry both succeed;
  // the library's own folder cannot be disabled.
  const std::string path = made["canonicalPath"];
  const Json ok = {{"ok", true}};
  EXPECT_EQ(core.result("skillsToggleAgent", Json::array({"my-skill-2", path, "claude-code", true})), ok);
  EXPECT_EQ(core.result("skillsToggleAgent", Json::array({"my-skill-2", path, "claude-code", true})), ok);
  EXPECT_EQ(core.result("skillsToggleAgent", Json::array({"my-skill-2", path, "gemini", false})), ok);
  EXPECT_EQ(core.error("skillsToggleAgent", Json::array({"my-skill-2", path, "universal", false})),
            "不能直接取消技能源目录，请使用删除技能");
  // Agent ids are matched with their case, so "Cursor" is unknown while "cursor" was accepted
  // above.
  EXPECT_EQ(core.error("skillsToggleAgent", Json::array({"my-skill-2", path, "Cursor", true})), "未知 Agent: Cursor");
  // The path and the agent are valid in each round, so the refusal can come from the folder name
  // alone: a double dot, a colon, the current folder and an empty name.
  for (const char* bad : {"a..b", "x:y", ".", ""}) {
    EXPECT_EQ(core.error("skillsToggleAgent", Json::array({bad, path, "cursor", true})), "无效的技能目录名") << bad;
  }

  // Delete: the links go first, then the folder.
  EXPECT_EQ(core.result("skillsDelete", Json::array({"my-skill-2", path})),
            Json({{"ok", true}, {"preservedSource", false}}));
  // Asked of the entry itself: a plain exists() follows links, so a link left dangling after its
  // folder went would look deleted and the check would pass wrongly.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cursor / "my-skill-2")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / ".claude/skills/my-skill-2")));
  EXPECT_FALSE(fs::exists(library / "my-skill-2"));
  list = core.result("skillsList", Json::array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["favorite"], false);

  EXPECT_EQ(core.error("skillsNoSuch", Json::array()), "未知 Skill 指令：skillsNoSuch");
}

TEST(SkillsLibrary, CopiesWhereNoLinkCanBeMade) {
  TempDir data, home;
  LibraryService core(data.path(), skills_env(home.path(), {{"TOVI_TEST_REFUSE_SYMLINKS", "1"}}));
  const Json made = core.result("skillsCreate", Json::array({{{"name", "copied"}, {"agents", {"codex"}}}}));
  const fs::path entry = home.path() / ".codex/skills/copied";
  // symlink_status is needed here because is_directory on the path alone would also accept a link
  // to a folder. Fatal, since the checks below assume a real copy.
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(entry)));
  EXPECT_EQ(read_file(entry / "SKILL.md"), read_file(home.path() / ".agents/skills/copied/SKILL.md"));
  // The copy is a skill of its own, naming only its agent, and disabling
  // never removes it.
  const Json list = core.result("skillsList", Json::array());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["agents"], Json::array({"universal"}));
  EXPECT_EQ(list[1]["agents"], Json::array({"codex"}));
  // The entry in Codex's folder is not a link into the library, so disabling treats it as someone
  // else's skill and reports an error instead of deleting files.
  EXPECT_EQ(core.error("skillsToggleAgent", Json::array({"copied", made["canonicalPath"], "codex", false})),
            "目标 Agent 的同名技能来自其他目录，原文件已保留");
  EXPECT_TRUE(fs::exists(entry / "SKILL.md"));
}

TEST(SkillsLibrary, ImportNeverFollowsLinks) {
  TempDir data, home, outside;
  LibraryService core(data.path(), skills_env(home.path()));
  // The folder name and the front-matter name differ on purpose: the import is filed under
  // "web-tools", from the folder, while reading it back gives "web", from SKILL.md.
  const fs::path source = outside.path() / "Web Tools";
  fs::create_directories(source / "docs/deep/deeper/deepest");
  write_file(source / "SKILL.md", "---\nname: web\n---\n");
  write_file(source / "docs/a.md", "a");
  write_file(source / "docs/.notes", "n");
  // Four folders below the skill, one deeper than listing goes, so this file is absent from the
  // listings checked below.
  write_file(source / "docs/deep/deeper/deepest/far.md", "far");
  write_file(source / ".git/config", "hidden");
  // A link to a large tree and a loop back to the skill itself.
  fs::create_directories(outside.path() / "big");
  for (int i = 0; i < 50; ++i) write_file(outside.path() / "big" / std::to_string(i), std::string(1000, 'x'));
  fs::create_directory_symlink(outside.path() / "big", source / "big");
  fs::create_directory_symlink(source, source / "docs/loop");
  fs::create_symlink(outside.path() / "big/0", source / "file-link.md");

  const Json imported = core.result("skillsImportFolder", Json::array({source.string(), {"cursor"}}));
  EXPECT_EQ(imported["folderName"], "web-tools");
  const fs::path copy = home.path() / ".agents/skills/web-tools";
  EXPECT_TRUE(fs::exists(copy / "docs/a.md"));
  EXPECT_FALSE(fs::exists(copy / "docs/.notes"));  // hidden entries are not copied
  // Checked without following, so a link that was copied as a link would fail this too, even if
  // its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "big")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "docs/loop")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "file-link.md")));
  EXPECT_FALSE(fs::exists(copy / ".git"));
  EXPECT_TRUE(is_link_at(home.path() / ".cursor/skills/web-tools"));
  EXPECT_EQ(core.error("skillsImportFolder", Json::array({source.string(), Json::array()})),
            "规范库中已存在同名 Skill：web-tools");
  // The chosen folder has no SKILL.md directly inside, though its child "Web Tools" does:
  // subfolders are not searched. The agent list may also be left out.
  EXPECT_EQ(core.error("skillsImportFolder", Json::array({outside.path().string()})), "所选文件夹中未找到 SKILL.md");

  // Reading takes the skill's folder here and the path of its SKILL.md in other tests; both are
  // accepted.
  const Json read = core.result("skillsRead", Json::array({copy.string()}));
  EXPECT_EQ(read["name"], "web");
  EXPECT_EQ(read["supportingFiles"], Json::array({"docs/a.md"}));
  // Listing goes three levels down, never into a link, and leaves out
  // SKILL.md and hidden top-level entries (a hidden file deeper stays).
  EXPECT_EQ(list_skill_files(source), std::vector<std::string>({"docs/.notes", "docs/a.md"}));

  // A link inside the folder is removed as a link when the skill goes.
  fs::create_directory_symlink(outside.path() / "big", copy / "kept-outside");
  core.result("skillsDelete", Json::array({"web-tools", copy.string()}));
  EXPECT_FALSE(fs::exists(copy));
  // Deleting through the link would have emptied the big tree; its last file still has its full
  // size. file_size throws if the file is gone, which fails the test as well.
  EXPECT_EQ(fs::file_size(outside.path() / "big/49"), 1000u);
}

TEST(SkillsLibrary, CopyStopsAtItsLimits) {
  TempDir dir;
  const fs::path source = dir.path() / "s";
  // Three nested folders and five files of 5 bytes, 25 bytes in all, so each limit below is missed
  // by exactly one: depth 3 against 2, 5 files against 4, 25 bytes against 24.
  fs::create_directories(source / "a/b/c");
  for (int i = 0; i < 5; ++i) write_file(source / ("f" + std::to_string(i)), "12345");
  struct Case {
    SkillCopyLimits limits;
    std::string error;  // empty: the copy succeeds
  };
  // A limit not named keeps its default, so each failing case trips a single one. The depth error
  // names the folder that went too deep, the size errors name the source.
  const Case cases[] = {
      {{}, ""},
      {{.depth = 2}, "技能文件夹层级过深，已停止复制：" + (source / "a/b/c").string()},
      {{.files = 4}, "技能文件夹过大，已停止复制：" + source.string()},
      {{.bytes = 24}, "技能文件夹过大，已停止复制：" + source.string()},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new target for each case, so what a stopped copy leaves behind cannot affect the next one.
    const fs::path target = dir.path() / ("t" + std::to_string(n++));
    const Status copied = copy_skill_tree(source, target, c.limits);
    // Success is turned into an empty string, so one comparison covers both outcomes and error()
    // is read only after a failure.
    EXPECT_EQ(copied ? std::string() : copied.error().message, c.error);
  }
}

TEST(SkillsLibrary, ReadAndWriteStayInsideTheSkillsFolders) {
  TempDir data, home, outside;
  LibraryService core(data.path(), skills_env(home.path()));
  const Json made = core.result("skillsCreate", Json::array({{{"name", "inside"}}}));
  const std::string skill_file = made["skillFile"];
  // A real, well-formed skill file, so the refusals below come from where it lies and not from its
  // being absent or malformed.
  write_file(outside.path() / "SKILL.md", "---\nname: secret\n---\n");
  fs::create_directories(outside.path() / "tool");
  fs::create_symlink(outside.path() / "SKILL.md", outside.path() / "tool/SKILL.md");

  EXPECT_EQ(core.error("skillsRead", Json::array({(outside.path() / "SKILL.md").string()})),
            "找不到有效的 SKILL.md 文件");
  // Nothing exists at this path, yet the answer is the same as for the existing file outside.
  EXPECT_EQ(core.error("skillsRead", Json::array({(home.path() / "SKILL.md").string()})), "找不到有效的 SKILL.md 文件");
  EXPECT_EQ(core.error("skillsWrite", Json::array({(outside.path() / "SKILL.md").string(), "x"})),
            "仅允许保存 SKILL.md 文件");
  // A link inside the library that leads outside is judged by where it leads.
  fs::create_symlink(outside.path() / "tool", home.path() / ".agents/skills/linked");
  EXPECT_EQ(core.error("skillsWrite", Json::array({(home.path() / ".agents/skills/linked/SKILL.md").string(), "x"})),
            "仅允许保存 SKILL.md 文件");
  // The folder is a valid skill, so only the lower-case file name is wrong: the name must match
  // exactly.
  EXPECT_EQ(core.error("skillsWrite", Json::array({(home.path() / ".agents/skills/inside/skill.md").string(), "x"})),
            "仅允许保存 SKILL.md 文件");
  // Both outside paths tried for writing end at this file, one directly and one through two links,
  // so its unchanged text covers both refusals.
  EXPECT_EQ(read_file(outside.path() / "SKILL.md"), "---\nname: secret\n---\n");

  // A stale temporary file does not stop a write, and none is left after.
  write_file(fs::path(skill_file).parent_path() / "SKILL.md.tmp", "stale");
  EXPECT_EQ(core.result("skillsWrite", Json::array({skill_file, "---\nname: new\n---\nbody"})), Json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(fs::path(skill_file).parent_path() / "SKILL.md.tmp"));
  const Json read = core.result("skillsRead", Json::array({skill_file}));
  EXPECT_EQ(read["name"], "new");
  EXPECT_EQ(read["content"], "---\nname: new\n---\nbody");
}

TEST(SkillsLibrary, DescriptionWithLineBreaksStaysOneValue) {
  TempDir data, home;
  LibraryService core(data.path(), skills_env(home.path()));
  // Written as it stands, this text would close the front matter at its "---" line. Each line
  // break becomes one space, with "\r\n" counted as a single break, so the fence and the false
  // name stay inside the description.
  const Json made =
      core.result("skillsCreate", Json::array({{{"name", "multi"}, {"description", "one\n---\nname: x\r\ntwo"}}}));
  const Json read = core.result("skillsRead", Json::array({made["skillFile"]}));
  EXPECT_EQ(read["name"], "multi");
  EXPECT_EQ(read["description"], "one --- name: x two");
}

TEST(SkillsLibrary, FolderNames) {
  const struct {
    const char* name;
    const char* folder;
  } cases[] = {
      {"My Skill 2", "my-skill-2"}, {"  Hello_World!  ", "hello_world"}, {"a - b", "a--b"},  {"--x--", "x"},
      {"图像\u3000工具 v2", "v2"},  {"水墨风格", "skill-1234"},          {"", "skill-1234"},
  };
  // The number is used only when no usable character is left, as with "水墨风格" or an empty name.
  // Underscores stay, other signs and Chinese characters drop out, and dashes at the ends are
  // trimmed, while the two inside "a--b" are kept.
  for (const auto& c : cases) EXPECT_EQ(skill_folder_name(c.name, 1234), c.folder) << c.name;
  // A negative number is raised to zero, which keeps a second dash out of the folder name.
  EXPECT_EQ(skill_folder_name("中文", -5), "skill-0");
}

TEST(SkillsLibrary, FrontMatter) {
  const struct {
    const char* text;
    const char* name;
    const char* description;
  } cases[] = {
      {"\xEF\xBB\xBF---\r\nname: a\r\ndescription: b\r\n---\r\nrest", "a", "b"},
      {"name: a\n---\n", "", ""},
      {"---\nname: a\n", "", ""},
      {"---\nname: \"quoted\"\ndescription: 'single'\n---", "quoted", "single"},
      {"---\ndescription: >-\n  first\n\n  second\nname: n\n---", "n", "first second"},
      {"---\ndescription: |\n  block\ndescription: plain\n---", "", "plain"},
      {"---\ndescription: plain\ndescription: >\n  block\n---", "", "plain"},
      {"---\nName: upper\nname:lower\n---", "lower", ""},
      {"---name: same line\n---", "same line", ""},
  };
  // A missing opening or closing fence leaves both fields empty, the same result as absent keys. A
  // byte order mark, CRLF endings and one pair of quotes are dropped. Folded lines join with a
  // space and skip blank ones. A plain description beats a block one in either order. Keys are
  // case-sensitive, so "Name" is ignored, but "name:lower" needs no space after the colon.
  for (const auto& c : cases) {
    const SkillFrontMatter front = parse_skill_md(c.text);
    EXPECT_EQ(front.name, c.name) << c.text;
    EXPECT_EQ(front.description, c.description) << c.text;
  }
}

}  // namespace
}  // namespace tovi::test
