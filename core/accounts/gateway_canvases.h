// Finding the canvases of a gateway and the media of one canvas by walking
// whatever JSON the platform returns: members are recognised by name from
// fixed word lists, objects are walked in ascending order of their member
// names, and each walk stops at a fixed depth. The listing is annotated
// with the local sync state from the gateway's tables.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/accounts/gateway_session.h"

namespace tovi {

// Depths below which the walks ignore a value.
inline constexpr size_t kCanvasListDepth = 9;
inline constexpr size_t kTeamIdDepth = 10;
inline constexpr size_t kCanvasItemDepth = 24;
// NeoWoW's folder listing: pages of 100, at most 50 per folder.
inline constexpr int kNeowowPageSize = 100;
inline constexpr int kNeowowMaxPages = 50;
// LibTV team listings made beside the user's own.
inline constexpr size_t kMaxLibtvTeams = 20;

// Open, list and annotate: the records the canvas picker shows.
Result<Json> list_gateway_canvases(AppState& ctx, const Gateway& gateway);
// One record per canvas: "session", "legacy", "title", "upd", "updated",
// "cover"; a canvas met twice keeps its first appearance.
Result<std::vector<Json>> list_canvases(GatewaySession& session);
// Adds "want", "done", "total", "local" and "stat" from the gateway's
// tables and blanks a cover that is not https. For LibTV a canvas's local
// row follows it from its older id to its session id first.
Status annotate_canvas_list(AppState& ctx, const Gateway& gateway, std::vector<Json>& canvases);
// One item per media URL of the canvas (keyed by the URL without its query
// or fragment): "url", "key", "ext", "kind", "node", "label", "prompt",
// "model", "upload".
Result<std::vector<Json>> read_canvas_items(GatewaySession& session, const std::string& canvas_id);

// The walkers, each starting at depth 0.
void collect_canvases(const Json& value, std::set<std::string>& seen, std::vector<Json>& out, size_t depth);
void collect_canvas_items(const Json& value, const Json* node, const std::string& member, std::set<std::string>& seen,
                          std::vector<Json>& out, size_t depth);
void find_team_id(const Json& value, bool in_team, std::set<int64_t>& team_ids, size_t depth);
// The first member in list order that is a non-empty string or a number
// (as its decimal text); empty when none is.
std::string first_text(const Json& object, const std::vector<std::string>& names);

}  // namespace tovi
