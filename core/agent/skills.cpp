/*
 * Manages skills, which are folders holding a SKILL.md, in one library folder under the user's
 * home, and shares them with a fixed table of agents by symbolic link, or by copy where a link
 * cannot be made. A call enters at skills_method, which picks a handler by the row's variant.
 * Nothing is cached between calls: the folders on disk are the state, and only favourites live in
 * the database. Deleting and linking first go through resolve_skill_dir, which ties a folder name
 * and a source to registered entries, while reading and writing are held to the table's folders by
 * canonical path. Creating and importing fill the library folder first and link agents last.
 */
#include "core/agent/skills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "core/runtime/json_rows.h"
#include "core/runtime/text_case.h"
#include "shared/files.h"
#include "shared/json.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// One row per agent. Both folders are relative to the skills home; config_dir serves only to tell
// whether the agent is present, while skills_dir is where its skills are looked for and linked.
struct SkillAgent {
  std::string_view id;
  std::string_view name;
  std::string_view config_dir;
  std::string_view skills_dir;
};

// Always walked in this order; the first row is the library itself, so
// every walk sees the library before any agent.
constexpr SkillAgent kSkillAgents[] = {
    {"universal", "Universal (规范库)", ".agents", ".agents/skills"},
    {"claude-code", "Claude Code", ".claude", ".claude/skills"},
    {"cursor", "Cursor", ".cursor", ".cursor/skills"},
    {"codex", "Codex CLI", ".codex", ".codex/skills"},
    {"gemini", "Gemini", ".gemini", ".gemini/skills"},
    {"windsurf", "Windsurf", ".codeium/windsurf", ".codeium/windsurf/skills"},
    {"cline", "Cline", ".cline", ".cline/skills"},
    {"continue", "Continue", ".continue", ".continue/skills"},
    {"opencode", "OpenCode", ".config/opencode", ".config/opencode/skills"},
    {"copilot", "GitHub Copilot", ".copilot", ".copilot/skills"},
};

constexpr const char* kSkillFile = "SKILL.md";
// Used only when a create request carries no text body; a body given as an empty string stays
// empty.
constexpr const char* kTemplateBody = "# 使用说明\n\n在此编写 Skill 指令。\n";
// A SKILL.md larger than this is not a skill file anyone edits by hand;
// reading stops there rather than taking the whole file into memory.
constexpr size_t kMaxSkillFileBytes = 16u << 20;

// A non-empty TOVI_SKILLS_HOME stands in for the user's home, not for the library: with it set to
// /tmp/h the library is /tmp/h/.agents/skills.
Result<fs::path> skills_home() {
  if (const char* set = std::getenv("TOVI_SKILLS_HOME"); set && *set) return fs::path(set);
  if (auto home = user_home_dir()) return *home;
  return UserError("无法获取用户主目录");
}

const SkillAgent* find_agent(std::string_view id) {
  for (const SkillAgent& agent : kSkillAgents)
    if (agent.id == id) return &agent;
  return nullptr;
}

// A missing argument and one of the wrong type both read as empty text, so the handlers have to
// deal with empty input themselves.
std::string arg_text(const JsonArgs& args, size_t i) {
  return i < args.size() && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

// Path text for the page: names that are not UTF-8 show U+FFFD.
std::string shown(const fs::path& path) { return to_valid_utf8(path.native()); }

// Follows links, so a link to a folder counts as a folder; a path that cannot be examined counts
// as none.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool holds_skill_file(const fs::path& folder) { return is_folder(folder) && is_plain_file(folder / kSkillFile); }

// Uses lstat to look at the entry itself, so a link whose target is gone still counts as a link.
bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Resolves every link and needs the whole path to exist. A dangling link gives no value, which
// compares unequal to any real path, and the callers rely on that in their == tests.
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// Gives 0 for a file that cannot be examined or is dated before 1970. Nanoseconds are cut to
// milliseconds: 12 s and 345678901 ns give 12345.
int64_t modified_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The canonical folders a SKILL.md may be read from or written to: the
// library and the agents' skills folders that exist.
std::vector<fs::path> allowed_skill_roots(const fs::path& home) {
  // The roots are resolved because lies_inside compares plain components: if .claude/skills is
  // itself a link, a resolved file path would not match the unresolved root.
  std::vector<fs::path> roots;
  for (const SkillAgent& agent : kSkillAgents)
    if (auto root = canonical_of(home / agent.skills_dir)) roots.push_back(std::move(*root));
  return roots;
}

// Both sides must be canonical already. Comparing whole components, not text, keeps /h/skills2/a
// out of the root /h/skills.
bool lies_inside(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const fs::path& root : roots) {
    auto p = path.begin();
    bool inside = true;
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
      if (p == path.end() || *p != *r) {
        inside = false;
        break;
      }
    }
    // Something must be left of the path after the root, so a root does not lie inside itself.
    if (inside && p != path.end()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Front matter and file lists

bool is_block_marker(std::string_view v) {
  // An empty value counts as a marker too, so a bare "description:" takes its text from the
  // indented lines below it.
  return v.empty() || v == ">" || v == "|" || v == ">-" || v == "|-" || v == ">+" || v == "|+";
}

// Double quotes go before single ones, so "'x'" ends as x while '"x"' keeps its double quotes.
std::string strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  return std::string(v);
}

// Adds the regular files below root, with paths relative to it. The first call has level 1 and
// folders are entered while level is under 3, so a/b/c.txt is listed and a/b/c/d.txt is not. Links
// are skipped because lstat sees them as links, and a folder that cannot be opened is left out
// without an error.
void collect_files(const fs::path& root, const fs::path& folder, int level, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& entry = it->path();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      out.push_back(to_valid_utf8(entry.lexically_relative(root).native()));
    } else if (S_ISDIR(st.st_mode) && level < 3) {
      collect_files(root, entry, level + 1, out);
    }
  }
}

// ---------------------------------------------------------------------------
// Copies

struct CopyBudget {
  // One budget is passed by reference through the whole recursion, so the file and byte limits
  // cover the entire tree and not each folder. The device and inode identify the top target
  // folder.
  const SkillCopyLimits& limits;
  fs::path source_root;
  dev_t target_dev = 0;
  ino_t target_ino = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Copies one level and calls itself for each subfolder; the top call has depth 0. The first error
// ends the whole walk, and what was copied up to then stays in the target.
Status copy_folder(const fs::path& source, const fs::path& target, int depth, CopyBudget& budget) {
  if (depth > budget.limits.depth) return UserError("技能文件夹层级过深，已停止复制：" + shown(source));
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + shown(target));
  // The target is remembered by device and inode once it exists and before the source is read.
  // With source /s and target /s/copy the walk meets /s/copy as an entry, and its identity tells
  // them apart from other folders however the paths are spelled.
  if (depth == 0) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      budget.target_dev = st.st_dev;
      budget.target_ino = st.st_ino;
    }
  }
  fs::directory_iterator it(source, ec);
  if (ec) return os_error(ec.value(), "无法读取路径：" + shown(source));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return os_error(ec.value(), "无法读取路径：" + shown(source));
    const fs::path& entry = it->path();
    const std::string name = entry.filename().native();
    // Hidden entries are left out at every level, so a .git folder is not carried along.
    if (name.starts_with(".")) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return os_error(errno, "无法读取路径：" + shown(entry));
    if (S_ISDIR(st.st_mode)) {
      // A copy made inside its own source is never copied into itself.
      if (st.st_dev == budget.target_dev && st.st_ino == budget.target_ino) continue;
      TOVI_TRY(copy_folder(entry, target / entry.filename(), depth + 1, budget));
    } else if (S_ISREG(st.st_mode)) {
      // Counted before the copy, so the file that would cross a limit is not written. Reaching a
      // limit exactly is allowed: with a limit of 2 files the third one fails.
      budget.bytes += static_cast<uint64_t>(st.st_size);
      if (++budget.files > budget.limits.files || budget.bytes > budget.limits.bytes)
        return UserError("技能文件夹过大，已停止复制：" + shown(budget.source_root));
      fs::copy_file(entry, target / entry.filename(), fs::copy_options::overwrite_existing, ec);
      if (ec) return os_error(ec.value(), "无法复制文件：" + shown(entry));
    }
    // Links (to folders or files) and special files are never copied: a
    // link may lead anywhere, also back into the tree being copied.
  }
  return {};
}

// ---------------------------------------------------------------------------
// Agent entries

struct ResolvedSkill {
  // The skill's real folder, and the unresolved entries that lead to it. An entry may be a link or
  // the real folder itself, and the callers need that difference.
  fs::path canonical;
  std::vector<fs::path> matches;  // agents' entries resolving to it, table order
};

// Accepts a skill only if the source holds a SKILL.md and at least one agent's entry called
// folder_name resolves to that same folder. With foo in the library and a link to it in
// .claude/skills, the result has two matches, the library's first.
Result<ResolvedSkill> resolve_skill_dir(const fs::path& home, const std::string& folder_name,
                                        const std::string& source) {
  // The name is joined to each agent's folder, so it must stay a single component. The explicit
  // length 4 makes the NUL part of the forbidden set; without it the text would end before it. Two
  // dots in a row are refused anywhere, so "a..b" fails as well.
  const bool bad = folder_name.empty() || folder_name == "." ||
                   folder_name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos ||
                   folder_name.find("..") != std::string::npos;
  if (bad) return UserError("无效的技能目录名");
  std::error_code ec;
  const fs::path canonical = fs::canonical(source, ec);
  if (ec) return os_error(ec.value(), "无法读取路径：" + source);
  if (!holds_skill_file(canonical)) return UserError("源技能目录缺少 SKILL.md");
  ResolvedSkill resolved{canonical, {}};
  for (const SkillAgent& agent : kSkillAgents) {
    const fs::path entry = home / agent.skills_dir / folder_name;
    // The entry is kept as found, not resolved, so that skills_delete can remove the link and not
    // what it points to.
    if (auto found = canonical_of(entry); found && *found == canonical) resolved.matches.push_back(entry);
  }
  if (resolved.matches.empty()) return UserError("技能目录不属于已登记的 Agent，请先导入技能");
  return resolved;
}

// unlink takes away the link itself and leaves its target as it was.
Status remove_link(const fs::path& link) {
  if (::unlink(link.c_str()) != 0) return os_error(errno, "无法删除链接：" + shown(link));
  return {};
}

// Whether folder links may be made here. Tests stand in a file system that
// refuses them with TOVI_TEST_REFUSE_SYMLINKS.
bool make_folder_link(const fs::path& to, const fs::path& at) {
  if (const char* refuse = std::getenv("TOVI_TEST_REFUSE_SYMLINKS"); refuse && *refuse) return false;
  return ::symlink(to.c_str(), at.c_str()) == 0;
}

// Turns one agent's entry for a skill on or off. Asking for the state that already holds succeeds,
// so repeated calls do no harm, and an entry that resolves to some other folder is left alone and
// reported as a conflict.
Status set_skill_agent_link(const std::string& folder_name, const std::string& source, const std::string& agent_id,
                            bool enable) {
  auto home = skills_home();
  if (!home) return std::move(home).error();
  const SkillAgent* agent = find_agent(agent_id);
  if (!agent) return UserError("未知 Agent: " + agent_id);
  auto resolved = resolve_skill_dir(*home, folder_name, source);
  if (!resolved) return std::move(resolved).error();
  const fs::path agent_dir = *home / agent->skills_dir;
  const fs::path target = agent_dir / folder_name;
  if (enable) {
    std::error_code ec;
    fs::create_directories(agent_dir, ec);
    if (ec) return os_error(ec.value(), "无法创建文件夹：" + shown(agent_dir));
    if (!exists_nofollow(target)) {
      // The link holds the canonical path, so it does not depend on other links or on the current
      // folder. A copy made in its place resolves to its own path and so counts as a folder of its
      // own from then on.
      if (make_folder_link(resolved->canonical, target)) return {};
      return copy_skill_tree(resolved->canonical, target);
    }
    if (canonical_of(target) == resolved->canonical) return {};
    return UserError("目标 Agent 已有同名技能，原文件已保留，请先处理冲突");
  }
  if (!exists_nofollow(target)) return {};
  if (canonical_of(target) != resolved->canonical) return UserError("目标 Agent 的同名技能来自其他目录，原文件已保留");
  // Only a link is removed here. A real folder that resolves to the source is the skill itself,
  // and taking it away is left to skills_delete.
  if (is_link(target)) return remove_link(target);
  return UserError("不能直接取消技能源目录，请使用删除技能");
}

// ---------------------------------------------------------------------------
// Methods

Status run_statement(AppState& state, const std::string& sql, const JsonArgs& params) {
  auto changed = execute_json(state, sql, params);
  if (!changed) return std::move(changed).error();
  return {};
}

// Walks the agents' folders in table order and merges entries that resolve to the same folder. The
// first entry found supplies the folder name, and later ones only add their agent's id.
Result<Json> skills_list(AppState& state) {
  auto home = skills_home();
  if (!home) return std::move(home).error();
  // Holds names as they were toggled. A skill is marked if either its folder name or its
  // front-matter name is in the set. If the query fails the set stays empty and the list is still
  // returned.
  std::set<std::string> favorites;
  if (auto rows = query_json_rows(state, "SELECT name FROM tovi_skills_favorites", {})) {
    for (const Json& row : *rows) favorites.insert(text_or_empty(json_member(row, "name")));
  }
  std::vector<Json> skills;
  // Maps a resolved path to its index in skills. Indexes stay right as the vector grows, where
  // pointers into it would not.
  std::map<std::string, size_t> by_key;
  for (const SkillAgent& agent : kSkillAgents) {
    std::error_code ec;
    fs::directory_iterator it(*home / agent.skills_dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& entry = it->path();
      if (!is_plain_file(entry / kSkillFile)) continue;
      const std::string folder_name = to_valid_utf8(entry.filename().native());
      if (folder_name.starts_with(".")) continue;
      const std::string key = shown(canonical_of(entry).value_or(entry));
      // With foo in the library and linked from .claude/skills, the second visit lands here and
      // the one entry ends with the agents universal and claude-code.
      if (auto seen = by_key.find(key); seen != by_key.end()) {
        Json& agents = skills[seen->second]["agents"];
        // Two links in one agent's folder may lead to the same skill; its id is still added once.
        if (std::find(agents.begin(), agents.end(), Json(agent.id)) == agents.end()) agents.push_back(agent.id);
        continue;
      }
      const fs::path skill_file = entry / kSkillFile;
      // An unreadable SKILL.md lists the skill under its folder name.
      auto text = read_skill_file(skill_file);
      const SkillFrontMatter front = parse_skill_md(text ? *text : std::string());
      const std::string name = front.name.empty() ? folder_name : front.name;
      by_key.emplace(key, skills.size());
      skills.push_back(Json{{"folderName", folder_name},
                            {"name", name},
                            {"description", front.description},
                            {"canonicalPath", key},
                            {"skillFile", shown(fs::path(key) / kSkillFile)},
                            {"agents", Json::array({agent.id})},
                            {"supportingFiles", list_skill_files(key)},
                            {"favorite", favorites.count(folder_name) > 0 || favorites.count(name) > 0},
                            {"updatedAt", modified_ms(skill_file)}});
    }
  }
  // Lowercased names are worked out once, not in each comparison, and carry the index of their
  // skill.
  std::vector<std::pair<std::string, size_t>> order;
  for (size_t i = 0; i < skills.size(); ++i) order.emplace_back(unicode_lowercase(text_or_empty(skills[i]["name"])), i);
  using Keyed = std::pair<std::string, size_t>;
  // Favourites come first, then names in lowercase order; equal names keep the order of the walk.
  // The comparison reads skills, so its entries may be moved out only after the sort is done.
  std::stable_sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
    const bool fa = skills[a.second]["favorite"].get<bool>();
    const bool fb = skills[b.second]["favorite"].get<bool>();
    if (fa != fb) return fa;
    return a.first < b.first;
  });
  Json out = Json::array();
  for (const auto& [lowered, i] : order) out.push_back(std::move(skills[i]));
  return out;
}

// Takes either a skill's folder or the path of its SKILL.md.
Result<Json> skills_read(const std::string& path_text_arg) {
  const std::string refused = "找不到有效的 SKILL.md 文件";
  fs::path path(path_text_arg);
  if (!path_text_arg.empty() && is_folder(path)) path /= kSkillFile;
  if (path_text_arg.empty() || path.filename() != kSkillFile || !is_plain_file(path)) return UserError(refused);
  auto home = skills_home();
  if (!home) return std::move(home).error();
  // The location is judged after links are resolved, and the resolved path is also the one read. A
  // link in the library that leads outside the table's folders is therefore refused.
  const auto canonical = canonical_of(path);
  if (!canonical || !lies_inside(*canonical, allowed_skill_roots(*home))) return UserError(refused);
  auto text = read_skill_file(*canonical);
  if (!text) return std::move(text).error();
  // to_valid_utf8 changes the text only where it is not valid UTF-8. Refusing such a file keeps
  // replacement characters out of the content, which could otherwise be saved back over the
  // original bytes.
  if (to_valid_utf8(*text) != *text) return os_error(EILSEQ, "无法读取文件：" + shown(path));
  const SkillFrontMatter front = parse_skill_md(*text);
  return Json{{"path", shown(path)},
              {"name", front.name},
              {"description", front.description},
              {"content", *text},
              {"supportingFiles", list_skill_files(canonical->parent_path())}};
}

Result<Json> skills_write(const std::string& path_text_arg, const std::string& text) {
  const std::string refused = "仅允许保存 SKILL.md 文件";
  const fs::path path(path_text_arg);
  if (path.filename() != kSkillFile) return UserError(refused);
  auto home = skills_home();
  if (!home) return std::move(home).error();
  // The file is written where its name leads, links resolved, and only when
  // that place is inside the library or an agent's skills folder.
  std::optional<fs::path> target;
  // A canonical path needs an existing file. For a new file the folder is resolved and the name
  // added; a bare "SKILL.md" has no parent, so the current folder is used.
  if (exists_nofollow(path)) {
    target = canonical_of(path);
  } else if (auto folder = canonical_of(path.parent_path().empty() ? fs::path(".") : path.parent_path())) {
    target = *folder / kSkillFile;
  }
  // The name is checked again after resolving, because a link called SKILL.md may lead to a file
  // with another name.
  if (!target || target->filename() != kSkillFile || !lies_inside(*target, allowed_skill_roots(*home)))
    return UserError(refused);
  TOVI_TRY(write_file_atomic(*target, text, {.temporary_name = "SKILL.md.tmp"}));
  return Json{{"ok", true}};
}

// Reports every row of the table, present or not. An agent is detected by its config folder or its
// skills folder, so one without any skills still shows, with a count of 0.
Result<Json> skills_agents() {
  auto home = skills_home();
  if (!home) return std::move(home).error();
  Json out = Json::array();
  for (const SkillAgent& agent : kSkillAgents) {
    const fs::path dir = *home / agent.skills_dir;
    // Counts entries and not distinct skills: a folder linked into two agents adds one to each of
    // them.
    int64_t count = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_plain_file(it->path() / kSkillFile)) ++count;
      }
    }
    out.push_back(Json{{"id", agent.id},
                       {"name", agent.name},
                       {"dir", shown(dir)},
                       {"detected", is_folder(*home / agent.config_dir) || is_folder(dir)},
                       {"count", count}});
  }
  return out;
}

// Line breaks in a front-matter value would end the value and could close
// the front matter or add keys: each becomes one space.
std::string one_line(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The \r of a \r\n pair is dropped and the \n becomes the space, so "a\r\nb" gives "a b" with
    // one space; a lone \r becomes a space too.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
  }
  return out;
}

void link_agents(const Json& agents, const std::string& folder_name, const fs::path& folder) {
  if (!agents.is_array()) return;
  for (const Json& id : agents) {
    // The library's own row needs no link, since the callers have just put the folder there.
    if (!id.is_string() || id.get<std::string>() == "universal") continue;
    // Best effort: a skill that one agent cannot take is still made.
    (void)set_skill_agent_link(folder_name, folder.native(), id.get<std::string>(), true);
  }
}

// Makes a library folder with a SKILL.md built from the request, then links it for the chosen
// agents. Fields that are missing or not text read as empty, and only the name is required.
Result<Json> skills_create(const Json& request) {
  const auto field = [&](const char* key) {
    const Json& v = json_member(request, key);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  const std::string name = trim_unicode_space(field("name"));
  if (name.empty()) return UserError("请填写 Skill 名称");
  const std::string description = one_line(trim_unicode_space(field("description")));
  const Json& body_value = json_member(request, "body");
  const std::string body = body_value.is_string() ? body_value.get<std::string>() : kTemplateBody;
  const std::string folder_name = skill_folder_name(name, now_ms());
  auto library = skills_library_dir();
  if (!library) return std::move(library).error();
  const fs::path folder = *library / folder_name;
  std::error_code ec;
  // Checked first because create_directories also succeeds on a folder that is already there, and
  // the write below would then replace that skill's SKILL.md.
  if (fs::exists(folder, ec)) return UserError("同名 Skill 已存在：" + folder_name);
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + shown(folder));
  // The name key gets the folder name, and the typed name becomes the description when none was
  // given: "My Skill" alone yields "name: my-skill" and "description: My Skill".
  const std::string text = "---\nname: " + folder_name +
                           "\ndescription: " + (description.empty() ? one_line(name) : description) + "\n---\n\n" +
                           body;
  TOVI_TRY(write_file_atomic(folder / kSkillFile, text));
  // Must follow the write: resolve_skill_dir turns down a folder without a SKILL.md, and
  // link_agents drops that error.
  link_agents(json_member(request, "agents"), folder_name, folder);
  return Json{{"ok", true},
              {"folderName", folder_name},
              {"canonicalPath", shown(folder)},
              {"skillFile", shown(folder / kSkillFile)}};
}

// Copies a chosen folder into the library and links the copy, not the source, which stays where it
// is.
Result<Json> skills_import_folder(const std::string& source, const Json& agents) {
  const fs::path path(source);
  if (source.empty() || !holds_skill_file(path)) return UserError("所选文件夹中未找到 SKILL.md");
  // A path ending in a slash has an empty last component: for /x/foo/ the name foo comes from the
  // parent path. A name that is not valid UTF-8 falls back to a fixed one.
  fs::path last = path.filename();
  if (last.empty()) last = path.parent_path().filename();
  const std::string source_name =
      !last.empty() && to_valid_utf8(last.native()) == last.native() ? last.native() : std::string("imported-skill");
  const std::string folder_name = skill_folder_name(source_name, now_ms());
  auto library = skills_library_dir();
  if (!library) return std::move(library).error();
  const fs::path destination = *library / folder_name;
  // Needed before the copy, which creates folders that may already exist and overwrites files, and
  // so would mix two skills.
  if (exists_nofollow(destination)) return UserError("规范库中已存在同名 Skill：" + folder_name);
  TOVI_TRY(copy_skill_tree(path, destination));
  link_agents(agents, folder_name, destination);
  return Json{{"ok", true}, {"folderName", folder_name}, {"canonicalPath", shown(destination)}};
}

// Removes every agent's link to the skill first and its real folder last, so a link that cannot be
// removed ends the call with the skill's files still in place.
Result<Json> skills_delete(AppState& state, const std::string& folder_name, const std::string& source) {
  auto home = skills_home();
  if (!home) return std::move(home).error();
  auto resolved = resolve_skill_dir(*home, folder_name, source);
  if (!resolved) return std::move(resolved).error();
  std::optional<fs::path> own_folder;
  for (const fs::path& entry : resolved->matches) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return os_error(errno, "无法读取路径：" + shown(entry));
    if (S_ISLNK(st.st_mode)) {
      TOVI_TRY(remove_link(entry));
    } else if (!own_folder) {
      // All matches resolve to one folder, so one real entry is enough. A second can appear when
      // an agent's whole skills folder is a link to the library.
      own_folder = entry;
    }
  }
  if (own_folder) {
    // remove_all removes a link inside the folder as a link; it never
    // follows one.
    std::error_code ec;
    fs::remove_all(*own_folder, ec);
    if (ec) return os_error(ec.value(), "无法删除文件夹：" + shown(*own_folder));
  }
  // Has to be asked after the removal. It is true when all matches were links, for example to a
  // folder in a project outside the table, which is then kept.
  const bool preserved = exists_nofollow(resolved->canonical);
  TOVI_TRY(run_statement(state, "DELETE FROM tovi_skills_favorites WHERE name=?", {folder_name}));
  return Json{{"ok", true}, {"preservedSource", preserved}};
}

// Flips the mark and returns the new state. A failed lookup reads as not marked, so the call goes
// on to the insert, whose own error is then returned.
Result<Json> skills_toggle_favorite(AppState& state, const std::string& name) {
  auto rows = query_json_rows(state, "SELECT EXISTS(SELECT 1 FROM tovi_skills_favorites WHERE name=?) AS e", {name});
  const bool favorite = rows && !rows->empty() && int_or_zero(json_member(rows->front(), "e")) != 0;
  if (favorite) {
    TOVI_TRY(run_statement(state, "DELETE FROM tovi_skills_favorites WHERE name=?", {name}));
    return Json{{"favorite", false}};
  }
  TOVI_TRY(run_statement(state, "INSERT OR IGNORE INTO tovi_skills_favorites VALUES(?,?)", {name, now_ms()}));
  return Json{{"favorite", true}};
}

// Ties each row of kRows to its case in skills_method; a new method needs a value here, a row and
// a case.
enum SkillsMethod {
  kList,
  kRead,
  kWrite,
  kAgents,
  kCreate,
  kDelete,
  kToggleAgent,
  kImportFolder,
  kToggleFavorite,
};

Result<Json> skills_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  const auto text = [&](size_t i) { return arg_text(args, i); };
  switch (row.variant) {
    case kList:
      return json_result(skills_list(state));
    case kRead:
      return json_result(skills_read(text(0)));
    case kWrite:
      return json_result(skills_write(text(0), text(1)));
    case kAgents:
      return json_result(skills_agents());
    case kCreate:
      return json_result(skills_create(args.empty() ? Json() : args[0]));
    case kDelete:
      return json_result(skills_delete(state, text(0), text(1)));
    case kToggleAgent: {
      // Arguments are folder name, source, agent id and the switch. A switch that is missing or
      // not a boolean means off.
      const bool enabled = args.size() > 3 && args[3].is_boolean() && args[3].get<bool>();
      auto done = set_skill_agent_link(text(0), text(1), text(2), enabled);
      if (!done) return std::move(done).error();
      return Json{{"ok", true}};
    }
    case kImportFolder:
      return json_result(skills_import_folder(text(0), args.size() > 1 ? args[1] : Json()));
    case kToggleFavorite:
      return json_result(skills_toggle_favorite(state, text(0)));
  }
  return unknown_method_error(row.name);
}

constexpr MethodRow kRows[] = {
    {.name = "skillsList", .run = skills_method, .variant = kList},
    {.name = "skillsRead", .run = skills_method, .variant = kRead},
    {.name = "skillsWrite", .run = skills_method, .variant = kWrite},
    {.name = "skillsAgents", .run = skills_method, .variant = kAgents},
    {.name = "skillsCreate", .run = skills_method, .variant = kCreate},
    {.name = "skillsDelete", .run = skills_method, .variant = kDelete},
    {.name = "skillsToggleAgent", .run = skills_method, .variant = kToggleAgent},
    {.name = "skillsImportFolder", .run = skills_method, .variant = kImportFolder},
    {.name = "skillsToggleFavorite", .run = skills_method, .variant = kToggleFavorite},
};

}  // namespace

MethodRows skills_methods() { return kRows; }

MethodFamily skills_method_family() {
  return {.prefix = "skills", .unknown_message = "未知 Skill 指令：", .name_follows = true};
}

// Reads the whole file or fails; a file over the cap gives EFBIG and not a shortened text. The
// descriptor is closed before the results are looked at, so no return leaves it open.
Result<std::string> read_skill_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno, "无法读取文件：" + shown(path));
  std::string text;
  const int err = read_all_capped(fd, kMaxSkillFileBytes, text);
  ::close(fd);
  if (err != 0) return os_error(err, "无法读取文件：" + shown(path));
  if (text.size() > kMaxSkillFileBytes) return os_error(EFBIG, "无法读取文件：" + shown(path));
  return text;
}

Result<fs::path> skills_library_dir() {
  auto home = skills_home();
  if (!home) return std::move(home).error();
  return *home / ".agents" / "skills";
}

// Builds a folder name from ASCII letters in lowercase, digits, "-" and "_". Each run of white
// space becomes one "-" and other characters vanish: "My  Skill! 你好 v2" gives "my-skill-v2". With
// no dots or slashes left, the result also passes the name check in resolve_skill_dir.
std::string skill_folder_slug(std::string_view name) {
  const std::string_view trimmed = trim_unicode_space_view(name);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    const unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x80) {
      if (std::isalnum(c) || c == '-' || c == '_') {
        out += ascii_lower(static_cast<char>(c));
      } else if (trim_unicode_space_view(trimmed.substr(i, 1)).empty() && !out.ends_with('-')) {
        out += '-';
      }
      ++i;
      continue;
    }
    // One UTF-8 character: white space adds a "-", anything else is dropped.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A character cut off at the end of the text may promise more bytes than remain; this keeps
    // the step inside it.
    len = std::min(len, trimmed.size() - i);
    if (trim_unicode_space_view(trimmed.substr(i, len)).empty() && !out.ends_with('-')) out += '-';
    i += len;
  }
  // Dashes at either end are removed. A name that leaves nothing else gives an empty slug, which
  // skill_folder_name replaces.
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return std::string();
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// A name such as "你好" has an empty slug and gets one from the time in milliseconds; a negative
// time counts as 0, giving "skill-0".
std::string skill_folder_name(std::string_view name, int64_t now) {
  std::string slug = skill_folder_slug(name);
  if (slug.empty()) return "skill-" + std::to_string(std::max<int64_t>(now, 0));
  return slug;
}

// Reads just the name and description keys and is no general YAML parser. Text without an opening
// and a closing "---" gives empty fields and no error, and callers such as skills_list then fall
// back to the folder name.
SkillFrontMatter parse_skill_md(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  // Byte order marks are taken off first, since the opening "---" must be the very start of what
  // remains.
  std::string_view rest(text);
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  if (!rest.starts_with("---")) return {};
  rest.remove_prefix(3);
  const size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return {};
  std::string_view front = rest.substr(0, close);

  std::vector<std::string_view> lines;
  for (size_t end; (end = front.find('\n')) != std::string_view::npos; front.remove_prefix(end + 1))
    lines.push_back(front.substr(0, end));
  // The last line has no line break after it, so the loop above does not add it.
  lines.push_back(front);

  SkillFrontMatter out;
  std::string plain_description;
  bool block = false;
  std::vector<std::string> block_lines;
  for (std::string_view line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (block) {
      // Blank lines do not end a block; the first line that is not indented does, and it then goes
      // on to be read as a key itself.
      if (trim_unicode_space_view(line).empty()) continue;
      if (line.starts_with(' ') || line.starts_with('\t')) {
        block_lines.emplace_back(trim_unicode_space_view(line));
        continue;
      }
      block = false;
    }
    const std::string_view t = trim_unicode_space_view(line);
    if (t.size() >= 5 && t.starts_with("name:")) {
      out.name = strip_quotes(trim_unicode_space_view(t.substr(5)));
    } else if (t.size() >= 12 && t.starts_with("description:")) {
      const std::string_view v = trim_unicode_space_view(t.substr(12));
      if (is_block_marker(v)) {
        block_lines.clear();
        block = true;
      } else {
        plain_description = strip_quotes(v);
      }
    }
  }
  // A description on the key's own line wins over a block. Block lines are joined with single
  // spaces for ">" and "|" alike, so "Makes" and "charts" on two indented lines give "Makes
  // charts".
  if (!plain_description.empty()) {
    out.description = std::move(plain_description);
  } else {
    for (size_t i = 0; i < block_lines.size(); ++i) out.description += (i ? " " : "") + block_lines[i];
  }
  return out;
}

std::vector<std::string> list_skill_files(const fs::path& folder) {
  std::vector<std::string> files;
  collect_files(folder, folder, 1, files);
  // Compares paths relative to the folder, so only the top SKILL.md and entries whose first
  // component starts with a dot go; ref/SKILL.md stays.
  std::erase_if(files, [](const std::string& path) { return path == kSkillFile || path.starts_with("."); });
  // A directory is read in no particular order, so sorting keeps the result the same from call to
  // call.
  std::sort(files.begin(), files.end());
  return files;
}

Status copy_skill_tree(const fs::path& source, const fs::path& target, const SkillCopyLimits& limits) {
  // The budget refers to the caller's limits and does not copy them, which holds because it lives
  // no longer than this call.
  CopyBudget budget{limits, source};
  return copy_folder(source, target, 0, budget);
}

}  // namespace tovi
