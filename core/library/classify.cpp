#include "core/library/classify.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <vector>

#include "core/runtime/db.h"
#include "shared/json.h"
#include "shared/process.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr char kKeySeparator = '\x01';

// Lower-cases a text (invalid UTF-8 replaced first) by Unicode's full case
// mapping, so that Poster and POSTER, or Ärger and ÄRGER, fall in one group.
// Should ICU fail, ASCII letters are still lowered.
std::string lower_text(std::string_view raw) {
  std::string text = to_valid_utf8(raw);
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);  // the root locale
  if (U_SUCCESS(status) && text.size() < INT32_MAX / 3) {
    // Lower-casing grows a UTF-8 text by at most half (U+023A takes 3 bytes
    // lowered from 2); the overflow answer covers any other case.
    std::string out(text.size() * 3 / 2 + 4, '\0');
    int32_t len = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                       static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      out.assign(static_cast<size_t>(len), '\0');
      len = ucasemap_utf8ToLower(map, out.data(), len, text.data(), static_cast<int32_t>(text.size()), &status);
    }
    ucasemap_close(map);
    if (U_SUCCESS(status)) {
      out.resize(static_cast<size_t>(len));
      return out;
    }
  } else if (map) {
    ucasemap_close(map);
  }
  return ascii_lower(text);
}

// Any number of leading v or V, an optional plus sign, then ASCII digits
// worth 0 to 65535: V2, V03, 007, +1, V2024; not V, V+, 99999 or a date.
bool is_version_number(std::string_view token) {
  while (!token.empty() && (token.front() == 'v' || token.front() == 'V')) token.remove_prefix(1);
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return false;
  for (const char c : token) {
    if (c < '0' || c > '9') return false;
  }
  uint32_t value = 0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  return res.ec == std::errc() && value <= 65535;
}

bool is_version_word(std::string_view token) {
  static constexpr std::array<std::string_view, 7> kWords = {"hd", "copy", "final", "定稿", "副本", "高清", "最终版"};
  for (const auto word : kWords) {
    if (token == word) return true;
  }
  return is_version_number(token);
}

bool is_generic_stem(std::string_view stem) {
  return stem == "image" || stem == "video" || stem == "download" || stem == "untitled";
}

std::string file_stem_text(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return to_valid_utf8(name.stem().string());
}

struct TypeRow {
  const char* type;
  std::array<const char*, 3> words;  // unused places are null
};

// Tried in this order; the first row with a word in the path wins.
constexpr TypeRow kTypeRows[] = {
    {"参考", {"参考", "moodboard", "reference"}}, {"人物", {"人物", "角色", "character"}},
    {"场景", {"场景", "背景", "scene"}},          {"道具", {"道具", "props", nullptr}},
    {"分镜", {"分镜", "storyboard", nullptr}},    {"成片", {"成片", "final", nullptr}},
    {"音乐", {"音乐", "music", nullptr}},         {"音效", {"音效", "sfx", nullptr}},
    {"配音", {"配音", "voice", nullptr}},
};

}  // namespace

std::optional<std::string> version_group_key(const fs::path& path, std::string_view kind) {
  const std::string stem = lower_text(file_stem_text(path));
  std::vector<std::string_view> tokens;
  size_t start = 0;
  for (size_t i = 0; i <= stem.size(); ++i) {
    if (i == stem.size() || stem[i] == '_' || stem[i] == ' ' || stem[i] == '-') {
      tokens.emplace_back(stem.data() + start, i - start);
      start = i + 1;
    }
  }
  // The first token is never dropped: a stem that is only "final" keeps it.
  while (tokens.size() > 1 && !tokens.back().empty() && is_version_word(tokens.back())) tokens.pop_back();
  std::string joined;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) joined += '_';
    joined += tokens[i];
  }
  if (char_count(joined) < 2 || is_generic_stem(joined)) return std::nullopt;
  std::string key = to_valid_utf8(path.parent_path().string());
  key += kKeySeparator;
  key += kind;
  key += kKeySeparator;
  key += joined;
  return key;
}

std::string asset_type_for_path(const fs::path& path) {
  const std::string text = lower_text(path.string());
  for (const auto& row : kTypeRows) {
    for (const char* word : row.words) {
      if (word && text.find(word) != std::string::npos) return row.type;
    }
  }
  return {};
}

std::string hue_word(uint8_t red, uint8_t green, uint8_t blue) {
  const float r = red, g = green, b = blue;
  const float max = std::max({r, g, b});
  const float min = std::min({r, g, b});
  if (max < 40) return "黑";
  if (min > 220) return "白";
  if (max - min < 25) return "灰";
  if (max == r) {
    if (g > b) {
      if (g > 0.66f * r) return "黄";
      if (g > 0.38f * r) return "橙";
    }
    return b > 0.62f * r ? "粉" : "红";
  }
  if (max == g) return b > 0.7f * g ? "青" : "绿";
  return r > 0.55f * b ? "紫" : "蓝";
}

std::string colour_text(Rgb colour) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  return buf;
}

Status classify_asset(AppState& state, int64_t id, const fs::path& path, std::string_view kind,
                      std::optional<Rgb> colour) {
  const auto group = version_group_key(path, kind);
  const std::string type = asset_type_for_path(path);
  {
    auto stmt = prepare(state.db,
                        "UPDATE assets SET grp=CASE WHEN grp_manual=1 THEN grp ELSE ? END,"
                        "atype=CASE WHEN atype_manual=1 THEN atype ELSE ? END WHERE id=?");
    TOVI_TRY(stmt);
    if (group)
      stmt->bind(1, *group);
    else
      stmt->bind_null(1);
    stmt->bind(2, type).bind(3, id);
    TOVI_TRY(stmt->run());
  }
  if (kind == "audio" || !colour) return {};
  auto stmt = prepare(state.db, "UPDATE assets SET color=?,hue=? WHERE id=?");
  TOVI_TRY(stmt);
  stmt->bind(1, colour_text(*colour)).bind(2, hue_word(colour->red, colour->green, colour->blue)).bind(3, id);
  return stmt->run();
}

}  // namespace tovi
