/*
 * Reads and sets which version's file stands for an asset. Reading merges the version row's facts
 * and the resolved path into a detail object the caller has begun; setting checks ownership and
 * media kind before a single UPDATE. Both work through assets.primary_version_id, and both require
 * the version to belong to the asset.
 */
#include "core/library/versions.h"

#include <cmath>
#include <optional>
#include <string>

#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "core/runtime/media_kinds.h"
#include "shared/platform_desktop.h"

namespace tovi {

Status primary_version_facts(AppState& state, int64_t asset_id, Json& object) {
  if (!object.is_object()) object = Json::object();
  // Copied out of the row so that the statement is finished before the path is resolved. It stays
  // empty when the asset has no matching primary version, and the object then keeps the values it
  // had.
  std::optional<Json> facts;
  {
    auto stmt = prepare(state.db,
                        "SELECT ext,size,width,height,duration FROM asset_versions "
                        "WHERE id=(SELECT primary_version_id FROM assets WHERE id=?) AND asset_id=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, asset_id).bind(2, asset_id);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (*row) {
      // JSON has no number for infinity or NaN, so such a duration is given as null.
      const double duration = stmt->real(4);
      facts = Json{{"ext", stmt->text(0)},
                   {"size", stmt->int64(1)},
                   {"width", stmt->int64(2)},
                   {"height", stmt->int64(3)},
                   {"duration", std::isfinite(duration) ? Json(duration) : Json(nullptr)}};
    }
  }
  auto path = resolve_asset_path(state, asset_id);
  if (!path) return std::move(path).error();
  object["path"] = path_text(*path);
  // The kind follows the extension of the resolved file; an unknown extension leaves the member as
  // it was.
  if (auto kind = asset_kind_for_extension(*path)) object["kind"] = *kind;
  if (facts)
    for (auto& [key, value] : facts->items()) object[key] = value;
  return {};
}

Result<Json> set_primary_version(AppState& state, int64_t asset_id, int64_t version_id) {
  TOVI_TRY(record_file_location(state, asset_id));
  {
    auto stmt = prepare(state.db, "SELECT EXISTS(SELECT 1 FROM asset_versions WHERE id=? AND asset_id=?)");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, version_id).bind(2, asset_id);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row || stmt->int64(0) == 0) return UserError("版本不属于此素材");
  }
  // Stays empty for a NULL kind, which the comparison below refuses just like a differing one.
  std::optional<std::string> asset_kind;
  std::string version_path;
  {
    auto stmt = prepare(state.db,
                        "SELECT a.kind,v.path FROM assets a JOIN asset_versions v ON v.asset_id=a.id "
                        "WHERE a.id=? AND v.id=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, asset_id).bind(2, version_id);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return missing_error("素材 " + std::to_string(asset_id) + " 的这个版本");
    if (!stmt->is_null(0)) asset_kind = stmt->text(0);
    version_path = stmt->text(1);
  }
  // A tool output of another media kind stays an asset of its own.
  const auto version_kind = asset_kind_for_extension(version_path);
  // A sound file made from a video asset is refused here, for example. An extension without a
  // known kind is refused too, since nothing then shows that the kinds agree.
  if (!version_kind || !asset_kind || *version_kind != *asset_kind)
    return UserError("跨媒体类型的产物保留为独立素材，不能设为此素材的主版本");

  // tv is the asset's preview revision: a new primary file means a new preview.
  auto stmt = prepare(state.db, "UPDATE assets SET primary_version_id=?,tv=? WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, version_id).bind(2, now_ms()).bind(3, asset_id);
  TOVI_TRY(stmt->run());
  return Json(true);
}

}  // namespace tovi
