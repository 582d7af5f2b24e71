/*
 * Reads and changes the quick-capture panel's settings and derives from them how new entries are
 * filed. default_panel is the list of known keys: a read overlays stored values on it, and a write
 * starts from such a read, so a key absent from it is neither answered nor stored. capture_filing
 * takes its project, tag and note from the object a read returns.
 */
#include "core/capture/capture_panel.h"

#include "core/runtime/db.h"
#include "core/runtime/settings_store.h"
#include "core/speech/speech_store.h"

namespace tovi {
namespace {

Json default_panel() {
  return Json{{"enabled", false},
              {"shortcut", "cmd-alt-shift-space"},
              {"hover", true},
              {"hoverDelay", 200},
              {"dropCollect", true},
              {"postOrganize", true},
              {"tools", Json::array({"region", "window", "screen", "record", "memo", "link", "paste", "choose"})},
              {"pinned", false},
              {"pill", false},
              {"opacity", 100},
              {"radius", 26},
              {"blur", false},
              {"filenames", false},
              {"hideShots", true},
              {"regionHotkey", true},
              {"display", "notch"},
              {"project", 0},
              {"tag", ""},
              {"note", ""}};
}

// The JSON kinds a change must match: every number counts as one kind, so
// an integer may replace a fractional default and the other way round.
enum class ValueKind { kBoolean, kNumber, kString, kArray, kOther };

ValueKind kind_of(const Json& value) {
  if (value.is_boolean()) return ValueKind::kBoolean;
  if (value.is_number()) return ValueKind::kNumber;
  if (value.is_string()) return ValueKind::kString;
  if (value.is_array()) return ValueKind::kArray;
  return ValueKind::kOther;
}

}  // namespace

Result<Json> capture_panel_settings(AppState& state) {
  Json panel = default_panel();
  auto text = read_setting_text(state.db, kCapturePanelKey);
  TOVI_TRY(text);
  if (!*text) return panel;
  const std::optional<Json> stored = parse_setting_json(**text);
  if (!stored || !stored->is_object()) return panel;
  for (const auto& [key, value] : stored->items()) {
    if (panel.contains(key)) panel[key] = value;
  }
  return panel;
}

Result<Json> write_capture_panel(AppState& state, const Json& changes) {
  auto panel = capture_panel_settings(state);
  TOVI_TRY(panel);
  if (changes.is_object()) {
    for (const auto& [key, value] : changes.items()) {
      auto current = panel->find(key);
      // Unknown keys and values of the wrong kind are passed over without an error. With
      // hoverDelay at 200, a change to 150.5 is taken and "150" is ignored.
      if (current == panel->end()) continue;
      const ValueKind kind = kind_of(*current);
      if (kind != ValueKind::kOther && kind == kind_of(value)) *current = value;
    }
  }
  // Defaults are stored along with the changes, so after the first write a new default for an
  // existing key no longer reaches this library.
  TOVI_TRY(store_json_setting(state, kCapturePanelKey, *panel));
  return panel;
}

std::optional<int64_t> positive_id(const Json& value) {
  const std::optional<int64_t> id = json_int(value);
  // The default project 0 becomes none here, while 7 stays 7.
  if (!id || *id < 1) return std::nullopt;
  return id;
}

CaptureFiling capture_filing(const Json& settings) {
  return {.project = positive_id(json_member(settings, "project")),
          .tag = member_text(settings, "tag"),
          .note = member_text(settings, "note")};
}

}  // namespace tovi
