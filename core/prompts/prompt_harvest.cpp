/*
 * Gathers prompts from asset rows and gateway tables into one candidate list, then files them
 * under a single immediate transaction. Assets are read first, so when a text occurs in both
 * sources the asset's name, type word and id are the ones used. The title is worked out before the
 * category because the category search looks at the title too. An error while filing returns
 * before the commit.
 */
#include "core/prompts/prompt_harvest.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/media/aigc_labels.h"
#include "core/prompts/prompt_store.h"
#include "shared/text.h"

namespace tovi {
namespace {

// Stored as the model when a candidate's own model is blank after trimming.
constexpr const char* kHarvestModel = "本地素材提取";

// Gateway rows leave asset_id and type_word unset, so their prompts are never linked to an asset
// and are placed by film words or the default alone.
struct Candidate {
  std::optional<int64_t> asset_id;
  std::string name;
  std::string prompt;
  std::string model;
  std::string type_word;
};

// File names made by tools rather than people: long, and mostly hex digits.
bool is_hash_like(std::string_view stem) {
  // Sizes are bytes. A short hex-like name such as "deadbeef" (8 bytes) is still accepted as a
  // title.
  if (stem.size() <= 15) return false;
  size_t hex = 0;
  for (char c : stem)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-') ++hex;
  // More than half must match: a 16-byte stem needs at least 9 hex digits or hyphens. Bytes of
  // Chinese characters add to the size but never to the count.
  return hex * 2 > stem.size();
}

Status read_asset_candidates(Connection& db, std::vector<Candidate>& out) {
  // The harvest keeps the first row of a repeated text, so this order decides which asset names
  // and owns the prompt: highest pick first, then lowest id. A null "missing" counts as 0 and is
  // read.
  auto read = prepare(db,
                      "SELECT id,coalesce(name,''),prompt,coalesce(model,''),coalesce(atype,'') FROM assets"
                      " WHERE coalesce(missing,0)<>3 AND trim(coalesce(prompt,''))<>'' ORDER BY pick DESC,id ASC");
  if (!read) return std::move(read).error();
  for (;;) {
    auto row = read->step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
    std::string prompt = trim_unicode_space(read->text(2));
    // SQL trim() strips plain spaces only, so a prompt made of line breaks or other blanks passes
    // the query and is dropped here.
    if (prompt.empty()) continue;
    out.push_back({read->int64(0), read->text(1), std::move(prompt), read->text(3), read->text(4)});
  }
}

bool is_plain_table_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

// A table name cannot be bound as a parameter, so it is quoted into the SQL text, with inner
// quotes doubled.
std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The gateways' file tables that record a prompt; a table that cannot be
// read is passed over, as its gateway may be of another version.
Status read_gateway_candidates(Connection& db, std::vector<Candidate>& out) {
  std::vector<std::string> tables;
  {
    // The escape makes "_" literal; unescaped it matches any one character, and a table called
    // "profiles" would be listed as well.
    auto list = prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE '%\\_files' ESCAPE '\\'");
    if (!list) return std::move(list).error();
    for (;;) {
      auto row = list->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      if (std::string name = list->text(0); is_plain_table_name(name)) tables.push_back(std::move(name));
    }
  }
  for (const std::string& table : tables) {
    auto columns = prepare(db, "SELECT count(*) FROM pragma_table_info(?1) WHERE name='prompt'");
    if (!columns) continue;
    columns->bind(1, table);
    // A table without a "prompt" column counts 0 and is skipped before its rows are queried.
    if (auto row = columns->step(); !row || !*row || columns->int64(0) == 0) continue;
    // A table lacking session, node or model makes this prepare fail and is passed over whole.
    auto read = prepare(db, "SELECT coalesce(session,node,''),prompt,coalesce(model,'') FROM " +
                                quoted_identifier(table) + " WHERE trim(coalesce(prompt,''))<>''");
    if (!read) continue;
    for (;;) {
      auto row = read->step();
      // A read error ends this table only; the candidates already taken from it stay in the list.
      if (!row || !*row) break;
      std::string prompt = trim_unicode_space(read->text(1));
      if (prompt.empty()) continue;
      out.push_back({std::nullopt, read->text(0), std::move(prompt), read->text(2), std::string()});
    }
  }
  return {};
}

// Sets the asset only where the prompt has none, so an existing link is never replaced. A failure
// is ignored: the prompt stays filed without a link.
void link_to_asset(Connection& db, int64_t asset_id, int64_t prompt_id) {
  auto link = prepare(db, "UPDATE prompts SET asset_id=? WHERE id=? AND asset_id IS NULL");
  if (!link) return;
  link->bind(1, asset_id).bind(2, prompt_id);
  (void)link->run();
}

}  // namespace

std::string harvest_title(std::string_view name, std::string_view prompt) {
  const size_t dot = name.rfind('.');
  // Only the last extension goes: "a.b.png" gives "a.b", while ".png" gives an empty stem and the
  // title comes from the prompt.
  const std::string_view stem = trim_unicode_space_view(dot == std::string_view::npos ? name : name.substr(0, dot));
  if (!stem.empty() && !is_hash_like(stem)) return first_chars(stem, 60);

  size_t end = prompt.size();
  // find() answers npos for an absent stop, which min() discards, so the earliest stop wins:
  // "一只猫，坐着" gives "一只猫".
  for (std::string_view stop : {"\n", ",", "。", "，"}) end = std::min(end, prompt.find(stop));
  const std::string_view clause = trim_unicode_space_view(prompt.substr(0, end));
  // Reached by an empty prompt and also by one that starts with a stop, such as ",cat".
  if (clause.empty()) return "本地提取提示词";
  if (char_count(clause) <= 32) return std::string(clause);
  return first_chars(clause, 32) + "…";
}

CategoryPlacement harvest_category(std::string_view type_word, std::string_view title, std::string_view prompt) {
  struct TypePlace {
    std::string_view word, root, child;
  };
  static constexpr TypePlace kTypes[] = {
      {"人物", "角色与表演", "肖像大师"}, {"角色", "角色与表演", "肖像大师"},  {"场景", "美术资产", "建筑·空间风格"},
      {"道具", "美术资产", "美术资产"},   {"参考", "美术资产", "美术资产"},    {"分镜", "故事与分镜", "故事·分镜"},
      {"音乐", "音乐", "音乐·曲风"},      {"配音", "人声配音", "人声·AI配音"}, {"音效", "声音音效", "声音·环境声"},
  };
  const std::string_view word = trim_unicode_space_view(type_word);
  // A known type word wins over film words: "场景" with "kodak" in the prompt still goes to 美术资产.
  for (const TypePlace& type : kTypes)
    if (type.word == word) return {std::string(type.root), std::string(type.child)};
  // The space keeps a film word from forming across the end of the title and the start of the
  // prompt.
  const std::string haystack = ascii_lower(std::string(title) + " " + std::string(prompt));
  for (std::string_view film : {"kodak", "fujifilm", "cinestill", "hasselblad", "vision3"})
    if (haystack.find(film) != std::string::npos) return {"影视与艺术风格", "胶片"};
  return {"美术资产", "美术资产"};
}

Result<Json> harvest_local_prompts(AppState& state) {
  std::vector<Candidate> candidates;
  TOVI_TRY(read_asset_candidates(state.db, candidates));
  TOVI_TRY(read_gateway_candidates(state.db, candidates));

  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  int64_t added = 0, updated = 0, scanned = 0, watermarks = 0, created = 0;
  std::unordered_set<std::string> seen;
  for (const Candidate& candidate : candidates) {
    if (is_aigc_label(candidate.prompt)) {
      ++watermarks;
      continue;
    }
    // Counts repeated texts too, so totalScanned can exceed added plus updated; labels are counted
    // apart and never reach this line.
    ++scanned;
    if (!seen.insert(candidate.prompt).second) continue;
    const std::string title = harvest_title(candidate.name, candidate.prompt);
    const CategoryPlacement place = harvest_category(candidate.type_word, title, candidate.prompt);
    auto category = ensure_prompt_category_path(state.db, place.root, place.child, created);
    if (!category) return std::move(category).error();
    const std::string model(trim_unicode_space_view(candidate.model));
    auto outcome =
        upsert_prompt(state.db, title, candidate.prompt, model.empty() ? kHarvestModel : model, *category, true);
    if (!outcome) return std::move(outcome).error();
    if (outcome->added) {
      ++added;
      // Only a newly added prompt is linked; one that was already in the library is left as it
      // was.
      if (candidate.asset_id) link_to_asset(state.db, *candidate.asset_id, outcome->id);
    } else if (outcome->updated) {
      ++updated;
    }
  }
  TOVI_TRY(tx->commit());
  return Json{{"ok", true},
              {"added", added},
              {"updated", updated},
              {"totalScanned", scanned},
              {"skippedWatermark", watermarks}};
}

}  // namespace tovi
