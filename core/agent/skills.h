// The skills library: folders holding a SKILL.md for outside coding agents,
// kept in one library folder under the skills home and shared with ten
// known agents by a folder link (or a copy where no link can be made) in
// each agent's own skills folder. The page manages them through the nine
// `skills*` methods; the prompt library's sync writes synced skills into
// the folder that skills_library_dir names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/method_table.h"
#include "shared/error.h"

namespace tovi {

// The method rows of the nine skills methods, and the family that answers
// any other name beginning with "skills".
MethodRows skills_methods();
MethodFamily skills_method_family();

// `.agents/skills` under the skills home (TOVI_SKILLS_HOME when set and not
// empty, else the user's home folder); "无法获取用户主目录" without either.
// The folder is not created here.
Result<std::filesystem::path> skills_library_dir();

// A SKILL.md's bytes; "无法读取文件：<path>" with the system's reason, also
// for a file past 16 MiB, which nobody edits as a skill.
Result<std::string> read_skill_file(const std::filesystem::path& path);

// A folder name made from a display name: ASCII letters and digits, "-" and
// "_" lower-cased, white space as one "-", everything else dropped, no "-"
// at either end. Empty when nothing is left.
std::string skill_folder_slug(std::string_view name);

// Exposed for tests only; not part of this module's interface.

struct SkillFrontMatter {
  std::string name;
  std::string description;
};

// skill_folder_slug, or "skill-<now_ms>" when nothing is left.
std::string skill_folder_name(std::string_view name, int64_t now_ms);

// The name and description of a SKILL.md front matter.
SkillFrontMatter parse_skill_md(std::string_view text);

// The regular files of a skill folder down to three levels, links never
// entered, without SKILL.md and hidden top-level entries, sorted by bytes.
std::vector<std::string> list_skill_files(const std::filesystem::path& folder);

// Limits of one copy of a skill folder: a folder link is never followed,
// so these only bound what a real tree can hold.
struct SkillCopyLimits {
  int depth = 16;
  uint64_t files = 10000;
  uint64_t bytes = uint64_t{1} << 30;
};

// Copies a skill folder: hidden entries and links are skipped; the first
// failure, or passing a limit, stops the copy and leaves what was copied.
Status copy_skill_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                       const SkillCopyLimits& limits = {});

}  // namespace tovi
