/*
 * Files catalogue items into the prompt_cats, prompts and prompt_thumbs tables and writes skill
 * items as SKILL.md folders. A batch runs in one transaction: each item's root and child become a
 * category id, the prompt is filed under that id, and the row id that comes back carries the
 * thumbnail address. A prompt is matched by its exact text in the whole library first, then by
 * title within its category, and only then inserted. The functions taking a Connection open no
 * transaction themselves, so they join the one their caller holds.
 */
#include "core/prompts/prompt_store.h"

#include <map>
#include <set>
#include <tuple>

#include "core/agent/skills.h"
#include "core/media/aigc_labels.h"
#include "core/prompts/prompt_categories.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;
namespace {

constexpr int64_t kUnlistedRootSort = 200;
constexpr int64_t kChildOfUnlistedRootSort = 2000;
// With a listed root sort of 3, an unlisted child gets 3 × 100 + 99 = 399, behind the siblings
// whose listed position is lower.
constexpr int64_t kUnlistedChildPosition = 99;

// Whether the connection's last statement changed a row.
bool changed_rows(Connection& db) { return sqlite3_changes(db.get()) > 0; }

// Only gaps are filled: a row with category 4 and no model, called with category 7 and model "x",
// keeps 4 and gains "x". The WHERE clause leaves out rows that lack nothing, because SQLite counts
// a matched row as changed even when its values stay equal, and that would report a false update.
Result<UpsertOutcome> fill_same_text(Connection& db, int64_t id, const std::string& model, int64_t category_id) {
  auto fill = prepare(db,
                      "UPDATE prompts SET cat_id=coalesce(cat_id,?2),"
                      " model=CASE WHEN coalesce(model,'')='' AND ?3<>'' THEN ?3 ELSE model END"
                      " WHERE id=?1 AND (cat_id IS NULL OR (coalesce(model,'')='' AND ?3<>''))");
  if (!fill) return std::move(fill).error();
  fill->bind(1, id).bind(2, category_id).bind(3, model);
  TOVI_TRY(fill->run());
  // The change count belongs to the last INSERT, UPDATE or DELETE on the connection, so it has to
  // be read before another one runs.
  return UpsertOutcome{id, false, changed_rows(db)};
}

// The first row holding exactly this text, or 0.
Result<int64_t> prompt_with_text(Connection& db, const std::string& text) {
  auto find = prepare(db, "SELECT id FROM prompts WHERE text=?");
  if (!find) return std::move(find).error();
  find->bind(1, text);
  auto row = find->step();
  if (!row) return std::move(row).error();
  return *row ? find->int64(0) : 0;
}

// --- skill folders ---------------------------------------------------------

std::string unquoted(std::string_view value, char quote) {
  // The size check keeps a single quote character from counting as both ends. Just one pair is
  // removed per call.
  if (value.size() >= 2 && value.front() == quote && value.back() == quote)
    return std::string(value.substr(1, value.size() - 2));
  return std::string(value);
}

// A title such as 美术资产 has no such character, which makes skill_folder_for look for a name line in
// the skill's text instead.
bool has_ascii_alnum(std::string_view text) {
  for (char c : text)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return false;
}

// The value of the first "name:" line of a skill's text, unquoted; empty
// without one.
std::string name_line(std::string_view text) {
  size_t start = 0;
  // The bound includes text.size() so that a last line without a newline, or an empty text, still
  // gets its turn. For "a\nb" (size 3) the lines start at 0 and 2, then start becomes 4 and the
  // loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_unicode_space_view(text.substr(start, end - start));
    // The line is trimmed before the comparison, so an indented name line counts too. The first
    // match decides, even when its value is empty.
    if (line.starts_with("name:")) {
      const std::string_view value = trim_unicode_space_view(line.substr(5));
      // Double quotes come off before single ones, so a value wrapped in either kind loses its
      // quotes.
      return unquoted(unquoted(value, '"'), '\'');
    }
    start = end + 1;
  }
  return std::string();
}

// The skill name is preferred over the title. A name found in the text replaces it only when it
// has no ASCII letter or digit. The result has to stay the same for the same item, since a later
// sync finds its earlier folder by this name alone.
std::string skill_folder_for(const CatalogItem& item) {
  const std::string& source = item.skill_name.empty() ? item.title : item.skill_name;
  std::string chosen = source;
  if (!has_ascii_alnum(source))
    if (std::string named = name_line(item.text); !named.empty()) chosen = std::move(named);
  std::string folder = skill_folder_slug(chosen);
  // The digest is taken from the skill name or title, so the fallback folder is stable between
  // syncs and differs between skills whose slugs are all empty.
  if (folder.empty()) folder = "tovi-skill-" + sha256_hex(source).substr(0, 8);
  return folder;
}

// Text that already opens with front matter is passed on unchanged, outer whitespace included.
// Other text gets a generated header, then its trimmed body and one closing newline.
std::string skill_file_content(const CatalogItem& item) {
  if (trim_unicode_space_view(item.text).starts_with("---")) return item.text;
  const std::string& source = item.skill_name.empty() ? item.title : item.skill_name;
  std::string escaped;
  for (char c : source) {
    // An unescaped quote would end the quoted YAML value early: a"b is written as a\"b.
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  std::string content = "---\nname: \"" + escaped + "\"\ndescription: \"TOVI 同步技能 · " + item.root + "\"\n---\n\n";
  content += trim_unicode_space(item.text);
  content += '\n';
  return content;
}

// True when the skill was written. A folder of that name that the sync did
// not create (no marker inside) belongs to the user and is left alone.
bool write_skill_folder(const fs::path& skills_folder, const CatalogItem& item) {
  const fs::path folder = skills_folder / skill_folder_for(item);
  std::error_code ec;
  fs::create_directories(skills_folder, ec);
  if (ec) return false;
  // create_directory answers false without an error when the directory already exists. That is how
  // a new folder is told from one that must prove its origin by the marker.
  const bool created = fs::create_directory(folder, ec);
  if (ec) return false;
  const fs::path marker = folder / kSyncedSkillMarker;
  // The marker goes in before SKILL.md. If writing the skill then fails, the next sync still
  // recognises the folder as its own and can try again.
  if (created) {
    if (!write_new_file(marker, "")) return false;
  } else if (!is_plain_file_nofollow(marker)) {
    return false;
  }
  const std::string content = skill_file_content(item);
  const fs::path file = folder / "SKILL.md";
  // Equal content returns false, so an unchanged skill is neither rewritten nor counted. A file
  // that cannot be read falls through to the write.
  if (is_plain_file_nofollow(file))
    if (auto existing = read_skill_file(file); existing && *existing == content) return false;
  AtomicWriteOptions options;
  options.temporary_name = "SKILL.md.tmp";
  return write_file_atomic(file, content, options).ok();
}

// One row per prompt is kept through the conflict on prompt_id. The expressions of the update all
// read the old row, so the order of the assignments does not matter. Failures are dropped here,
// which lets the batch go on without the thumbnail.
void store_thumbnail(Connection& db, int64_t prompt_id, const std::string& url) {
  // A changed address clears the cached picture so that it is fetched
  // again; the time stays only while an unchanged address is cached.
  auto upsert = prepare(db,
                        "INSERT INTO prompt_thumbs(prompt_id,thumb_url,local_rel,updated_at) VALUES(?1,?2,'',?3)"
                        " ON CONFLICT(prompt_id) DO UPDATE SET"
                        " updated_at=CASE WHEN thumb_url=excluded.thumb_url AND local_rel<>'' THEN updated_at"
                        " ELSE excluded.updated_at END,"
                        " local_rel=CASE WHEN thumb_url=excluded.thumb_url THEN local_rel ELSE '' END,"
                        " thumb_url=excluded.thumb_url");
  if (!upsert) return;
  upsert->bind(1, prompt_id).bind(2, url).bind(3, now_ms());
  (void)upsert->run();
}

}  // namespace

Result<EnsuredCategory> ensure_prompt_category(Connection& db, std::string_view name, std::optional<int64_t> parent,
                                               int64_t sort) {
  // Roots need their own statement because parent_id=NULL is never true in SQL.
  auto find = prepare(db, parent ? "SELECT id FROM prompt_cats WHERE name=? AND parent_id=?"
                                 : "SELECT id FROM prompt_cats WHERE name=? AND parent_id IS NULL");
  if (!find) return std::move(find).error();
  find->bind(1, name);
  if (parent) find->bind(2, *parent);
  auto row = find->step();
  if (!row) return std::move(row).error();
  if (*row) {
    const int64_t id = find->int64(0);
    // The row is written only when its sort differs. A missing sort compares as 0, so asking for 0
    // leaves it as it is.
    auto resort = prepare(db, "UPDATE prompt_cats SET sort=?1 WHERE id=?2 AND coalesce(sort,0)<>?1");
    if (!resort) return std::move(resort).error();
    resort->bind(1, sort).bind(2, id);
    TOVI_TRY(resort->run());
    return EnsuredCategory{id, false};
  }
  auto insert = prepare(db, "INSERT INTO prompt_cats(name,parent_id,sort) VALUES(?,?,?)");
  if (!insert) return std::move(insert).error();
  insert->bind(1, name);
  if (parent)
    insert->bind(2, *parent);
  else
    insert->bind_null(2);
  insert->bind(3, sort);
  TOVI_TRY(insert->run());
  // The row id is read straight after the insert, before another insert on this connection can
  // replace it.
  return EnsuredCategory{sqlite3_last_insert_rowid(db.get()), true};
}

Result<int64_t> ensure_prompt_category_path(Connection& db, std::string_view root, std::string_view child,
                                            int64_t& created) {
  const PromptCategoryRoot* listed = find_prompt_category_root(root);
  const int64_t root_sort = listed ? listed->sort : kUnlistedRootSort;
  auto root_row = ensure_prompt_category(db, root, std::nullopt, root_sort);
  if (!root_row) return std::move(root_row).error();
  if (root_row->created) ++created;
  const std::optional<int64_t> position = listed ? prompt_child_position(*listed, child) : std::nullopt;
  // A child named like its root is a real child only where the tree lists
  // one (美术资产, 文本); elsewhere the root's own name means the root.
  if (child.empty() || (child == root && !position)) return root_row->id;
  // This value stays for children of roots the tree does not list; they have no root position to
  // derive one from.
  int64_t child_sort = kChildOfUnlistedRootSort;
  if (listed) child_sort = root_sort * 100 + position.value_or(kUnlistedChildPosition);
  auto child_row = ensure_prompt_category(db, child, root_row->id, child_sort);
  if (!child_row) return std::move(child_row).error();
  if (child_row->created) ++created;
  return child_row->id;
}

Result<UpsertOutcome> upsert_prompt(Connection& db, std::string_view title_in, std::string_view text_in,
                                    std::string_view model_in, int64_t category_id, bool fill) {
  const std::string title(trim_unicode_space_view(title_in));
  const std::string text(trim_unicode_space_view(text_in));
  const std::string model(trim_unicode_space_view(model_in));
  // The default outcome has id 0, which tells store_catalog_items that there is no row to attach a
  // thumbnail to.
  if (title.empty() || text.empty() || is_aigc_label(text)) return UpsertOutcome{};

  auto same_text = prompt_with_text(db, text);
  if (!same_text) return std::move(same_text).error();
  // A text match wins whatever its title or category, so the same prompt arriving under a second
  // title returns the existing id and adds no row.
  if (*same_text > 0) {
    if (fill) return fill_same_text(db, *same_text, model, category_id);
    return UpsertOutcome{*same_text, false, false};
  }

  auto same_title =
      prepare(db, "SELECT id,coalesce(text,''),coalesce(model,'') FROM prompts WHERE title=? AND cat_id=?");
  if (!same_title) return std::move(same_title).error();
  same_title->bind(1, title).bind(2, category_id);
  auto row = same_title->step();
  if (!row) return std::move(row).error();
  if (*row) {
    const int64_t id = same_title->int64(0);
    // The stored text is trimmed for the comparison, since the incoming one already is; whitespace
    // around it alone is no difference.
    const bool text_differs = trim_unicode_space(same_title->text(1)) != text;
    const bool model_missing = trim_unicode_space(same_title->text(2)).empty() && !model.empty();
    // Without fill, a title match still ends the call with the existing id: nothing is changed and
    // no second row is inserted.
    if (!fill || !(text_differs || model_missing)) return UpsertOutcome{id, false, false};
    // An incoming model replaces the stored one together with the text, while an empty one leaves
    // it in place.
    auto update = prepare(db, "UPDATE prompts SET text=?1, model=CASE WHEN ?2<>'' THEN ?2 ELSE model END WHERE id=?3");
    if (!update) return std::move(update).error();
    update->bind(1, text).bind(2, model).bind(3, id);
    TOVI_TRY(update->run());
    return UpsertOutcome{id, false, true};
  }

  auto insert = prepare(db, "INSERT INTO prompts(title,text,model,cat_id,created_at) VALUES(?,?,?,?,?)");
  if (!insert) return std::move(insert).error();
  insert->bind(1, title).bind(2, text).bind(3, model).bind(4, category_id).bind(5, now_ms());
  TOVI_TRY(insert->run());
  return UpsertOutcome{sqlite3_last_insert_rowid(db.get()), true, false};
}

Result<CatalogStoreResult> store_catalog_items(AppState& state, const std::vector<CatalogItem>& items,
                                               const std::vector<std::string>& wanted_roots, bool sync_skills,
                                               const std::optional<fs::path>& skills_folder) {
  // This stays empty when skills are not wanted or no library folder is found. Skill items are
  // then still filed as prompts, just without a folder.
  std::optional<fs::path> skills;
  if (sync_skills) {
    if (skills_folder)
      skills = *skills_folder;
    else if (auto library = skills_library_dir())
      skills = *library;
  }

  // An immediate transaction takes SQLite's write lock at the start, so the batch does not read
  // first and then fail to become a writer halfway.
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  CatalogStoreResult result;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::map<std::pair<std::string, std::string>, int64_t> categories;
  const std::set<std::string> wanted(wanted_roots.begin(), wanted_roots.end());
  int64_t created = 0;
  for (const CatalogItem& item : items) {
    // Labels are dropped before the duplicate check; otherwise one could claim a (root, child,
    // title) key and shut out a real prompt that follows.
    if (is_aigc_label(item.text)) continue;
    if (!seen.emplace(item.root, item.child, item.title).second) continue;
    if (!wanted.empty() && !wanted.contains(item.root)) {
      ++result.skipped;
      continue;
    }
    // The placeholder 0 is replaced at once when the pair is new. A batch of 500 items under one
    // root and child therefore resolves its category a single time.
    auto [cached, fresh] = categories.try_emplace({item.root, item.child}, 0);
    if (fresh) {
      auto id = ensure_prompt_category_path(state.db, item.root, item.child, created);
      if (!id) return std::move(id).error();
      cached->second = *id;
    }
    auto outcome = upsert_prompt(state.db, item.title, item.text, item.model, cached->second, true);
    if (!outcome) return std::move(outcome).error();
    // Prompts that were already complete count as neither added nor updated.
    if (outcome->added)
      ++result.added;
    else if (outcome->updated)
      ++result.updated;
    // The address is stored for prompts that already existed too, so a later sync can supply or
    // change their picture.
    if (outcome->id > 0 && item.thumb_url && !item.thumb_url->empty())
      store_thumbnail(state.db, outcome->id, *item.thumb_url);
    if (skills && item.is_skill && write_skill_folder(*skills, item)) ++result.skills;
  }
  TOVI_TRY(tx->commit());
  return result;
}

}  // namespace tovi
