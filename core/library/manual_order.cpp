#include "core/library/manual_order.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/runtime/db.h"

namespace tovi {
namespace {

// An asset's place in a scope, compared first part descending, then second
// part descending. Without a row of asset_manual_order an asset sits at
// (mtime or 0, its id): among its neighbours in modification-time order.
struct ManualKey {
  int64_t first = 0;
  double second = 0;
};

struct PlacedKey {
  int64_t asset = 0;
  ManualKey key;
};

// Spacing of the second part between moved assets, and the step of the
// first part above the top or below the bottom of a view.
constexpr int64_t kMoveStep = 1'000;
// The step of the first part for a seeded order, and the least second part
// given to assets that join a crowded group.
constexpr int64_t kSeedStep = 1'000'000;
// The spacing of a renumbered group.
constexpr int64_t kRenumberStep = 10'000;
// Below this gap per moved asset between two neighbours of one group, the
// group is renumbered first.
constexpr double kLeastGap = 0.00001;

// First parts may sit anywhere in 64 bits (a first part is a time, but
// pages and imports write what they like), so sums and differences are
// taken in 128 bits and brought back to the nearest 64-bit value.
using Wide = __int128;

int64_t saturate(Wide value) {
  constexpr Wide kMax = std::numeric_limits<int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::clamp(value, kMin, kMax));
}

// Second parts are spaced as integers and only then made real, so that
// equal steps stay exactly equal.
double steps(int64_t count, int64_t step) { return static_cast<double>(static_cast<Wide>(count) * step); }

// One integer from a query with its parameters bound in order.
Result<int64_t> scalar_int(Connection& db, const char* sql, std::initializer_list<Json> params) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::move(stmt).error();
  int index = 1;
  for (const Json& param : params) stmt->bind_json(index++, param);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row ? stmt->int64(0) : int64_t{0};
}

// The asset's effective key in the scope; none when the asset does not exist.
Result<std::optional<ManualKey>> read_manual_key(Connection& db, const std::string& scope, int64_t asset) {
  auto stmt = prepare(db,
                      "SELECT COALESCE(m.sort_mtime, COALESCE(a.mtime, 0)), COALESCE(m.sort_sub, CAST(a.id AS REAL)) "
                      "FROM assets a LEFT JOIN asset_manual_order m ON m.manual_scope=?1 AND m.manual_asset_id=a.id "
                      "WHERE a.id=?2");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, scope).bind(2, asset);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<ManualKey>();
  return std::optional<ManualKey>(ManualKey{stmt->int64(0), stmt->real(1)});
}

// A neighbour that cannot be read is no neighbour: the move falls back to
// the case with fewer neighbours rather than failing.
std::optional<ManualKey> neighbour_key(Connection& db, const std::string& scope, std::optional<int64_t> asset) {
  if (!asset) return std::nullopt;
  auto key = read_manual_key(db, scope, *asset);
  return key ? *key : std::nullopt;
}

Status write_manual_keys(Connection& db, const std::string& scope, const std::vector<PlacedKey>& keys) {
  for (const PlacedKey& placed : keys) {
    auto stmt = prepare(db,
                        "INSERT INTO asset_manual_order(manual_scope,manual_asset_id,sort_mtime,sort_sub) "
                        "VALUES(?,?,?,?) ON CONFLICT(manual_scope,manual_asset_id) DO UPDATE SET "
                        "sort_mtime=excluded.sort_mtime,sort_sub=excluded.sort_sub");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, scope).bind(2, placed.asset).bind(3, placed.key.first).bind(4, placed.key.second);
    TOVI_TRY(stmt->run());
  }
  return {};
}

// The largest written second part of the group `first`; `fallback` for a
// group without rows.
Result<double> max_bucket_sub(Connection& db, const std::string& scope, double fallback, int64_t first) {
  auto stmt = prepare(db,
                      "SELECT COALESCE(MAX(sort_sub), ?2) FROM asset_manual_order WHERE manual_scope=?1 AND "
                      "sort_mtime=?3");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, scope).bind(2, fallback).bind(3, first);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row ? stmt->real(0) : fallback;
}

// The assets (of every state) of the group `first`, in display order: those
// with a key of that first part, and those without a key in the scope whose
// modification time is that first part. Read as two parts so that the scan
// of all assets tests the time before it looks for a key, rather than
// joining every asset of a large library to the key table.
Result<std::vector<int64_t>> list_bucket_ids(Connection& db, const std::string& scope, int64_t first) {
  auto stmt = prepare(db,
                      "SELECT id FROM (SELECT a.id id,m.sort_sub sub FROM asset_manual_order m JOIN assets a ON "
                      "a.id=m.manual_asset_id WHERE m.manual_scope=?1 AND m.sort_mtime=?2 UNION ALL "
                      "SELECT a.id,CAST(a.id AS REAL) FROM assets a WHERE COALESCE(a.mtime, 0)=?2 AND NOT EXISTS("
                      "SELECT 1 FROM asset_manual_order m WHERE m.manual_scope=?1 AND m.manual_asset_id=a.id)) "
                      "ORDER BY sub DESC, id DESC");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, scope).bind(2, first);
  std::vector<int64_t> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return ids;
    ids.push_back(stmt->int64(0));
  }
}

// The highest first part in the view: the scope's keys and every asset's
// modification time.
Result<int64_t> top_first_part(Connection& db, const std::string& scope) {
  auto keyed =
      scalar_int(db, "SELECT COALESCE(MAX(sort_mtime), 0) FROM asset_manual_order WHERE manual_scope=?1", {scope});
  if (!keyed) return keyed;
  auto timed = scalar_int(db, "SELECT COALESCE(MAX(mtime), 0) FROM assets", {});
  if (!timed) return timed;
  return std::max(*keyed, *timed);
}

Status seed_order(Connection& db, const std::string& scope, const std::vector<int64_t>& seeds) {
  auto top = top_first_part(db, scope);
  if (!top) return std::move(top).error();
  const int64_t first = saturate(Wide(*top) + kSeedStep);
  const auto count = static_cast<int64_t>(seeds.size());
  std::vector<PlacedKey> keys;
  keys.reserve(seeds.size());
  // A repeated id is written twice and ends with its last position's key.
  for (int64_t k = 0; k < count; ++k) keys.push_back({seeds[k], {first, steps(count - k, kMoveStep)}});
  return write_manual_keys(db, scope, keys);
}

// Gives the group `first` fresh second parts 10,000 apart in display order,
// with both neighbours in it, so that room opens between any two of them.
Status renumber_group(Connection& db, const std::string& scope, int64_t first, int64_t prev, int64_t next) {
  auto ids = list_bucket_ids(db, scope, first);
  if (!ids) return std::move(ids).error();
  if (std::find(ids->begin(), ids->end(), prev) == ids->end()) ids->insert(ids->begin(), prev);
  if (std::find(ids->begin(), ids->end(), next) == ids->end()) ids->push_back(next);
  const auto m = static_cast<int64_t>(ids->size());
  std::vector<PlacedKey> keys;
  keys.reserve(ids->size());
  for (int64_t k = 0; k < m; ++k) keys.push_back({(*ids)[k], {first, steps(m - k, kRenumberStep)}});
  return write_manual_keys(db, scope, keys);
}

struct Move {
  std::string scope;
  std::vector<int64_t> ids;  // without repeats, top first
  std::optional<int64_t> prev_id, next_id;
};

// The n keys spaced evenly strictly between prev's and next's second parts
// of one group, the first moved asset closest to prev.
std::vector<ManualKey> evenly_between(int64_t first, double p, double r, int64_t n) {
  std::vector<ManualKey> keys;
  for (int64_t j = 0; j < n; ++j) {
    keys.push_back({first, p - (p - r) / static_cast<double>(n + 1) * static_cast<double>(j + 1)});
  }
  return keys;
}

// The keys above `base` of group `first`: n steps down to one step above it.
std::vector<ManualKey> stacked_above(int64_t first, double base, int64_t n) {
  std::vector<ManualKey> keys;
  for (int64_t j = 0; j < n; ++j) keys.push_back({first, steps(n - j, kMoveStep) + base});
  return keys;
}

Result<std::vector<ManualKey>> between(Connection& db, const Move& move, ManualKey prev, ManualKey next) {
  const int64_t n = static_cast<int64_t>(move.ids.size());
  const int64_t y = prev.first, v = next.first;
  const double p = prev.second, r = next.second;
  if (v < y) {
    const Wide gap = Wide(y) - Wide(v);
    if (gap >= 2) return stacked_above(saturate(Wide(v) + gap / 2), 0, n);
    // Adjacent first parts: join next's group above all its rows, and at
    // least at the floor of a crowded group.
    auto z = max_bucket_sub(db, move.scope, r, v);
    if (!z) return std::move(z).error();
    return stacked_above(v, std::max({*z, r, static_cast<double>(kSeedStep)}), n);
  }
  if (v > y) {
    // Next shows above prev: the moved assets join next's group on top.
    auto z = max_bucket_sub(db, move.scope, r, v);
    if (!z) return std::move(z).error();
    return stacked_above(v, std::max(*z, r), n);
  }
  if (r < p && p - r >= static_cast<double>(n) * kLeastGap) return evenly_between(y, p, r, n);

  TOVI_TRY(renumber_group(db, move.scope, y, *move.prev_id, *move.next_id));
  // The neighbours' new keys; here a failed read ends the call.
  auto new_prev = read_manual_key(db, move.scope, *move.prev_id);
  if (!new_prev) return std::move(new_prev).error();
  auto new_next = read_manual_key(db, move.scope, *move.next_id);
  if (!new_next) return std::move(new_next).error();
  double np = p, nr = r;
  if (*new_prev && *new_next) {
    np = (*new_prev)->second;
    nr = (*new_next)->second;
  }
  if (np > nr) return evenly_between(y, np, nr, n);
  return stacked_above(v, nr, n);
}

Result<std::vector<ManualKey>> below_all(Connection& db, const Move& move, ManualKey prev) {
  auto keyed = scalar_int(db, "SELECT COALESCE(MIN(sort_mtime), ?2) FROM asset_manual_order WHERE manual_scope=?1",
                          {move.scope, prev.first});
  if (!keyed) return std::move(keyed).error();
  auto timed = scalar_int(db, "SELECT COALESCE(MIN(COALESCE(mtime, 0)), 0) FROM assets", {});
  if (!timed) return std::move(timed).error();
  const int64_t lowest = std::min({prev.first, *keyed, *timed});
  return stacked_above(saturate(Wide(lowest) - kMoveStep), 0, static_cast<int64_t>(move.ids.size()));
}

Result<std::vector<ManualKey>> above_all(Connection& db, const Move& move, ManualKey next) {
  auto top = top_first_part(db, move.scope);
  if (!top) return std::move(top).error();
  const int64_t highest = std::max(next.first, *top);
  return stacked_above(saturate(Wide(highest) + kMoveStep), 0, static_cast<int64_t>(move.ids.size()));
}

Result<std::vector<ManualKey>> new_keys(Connection& db, const Move& move) {
  const std::optional<ManualKey> prev = neighbour_key(db, move.scope, move.prev_id);
  const std::optional<ManualKey> next = neighbour_key(db, move.scope, move.next_id);
  if (prev && next) return between(db, move, *prev, *next);
  if (prev) return below_all(db, move, *prev);
  if (next) return above_all(db, move, *next);
  return std::vector<ManualKey>();  // nowhere to put them
}

Status move_assets(Connection& db, const Move& move) {
  if (move.ids.empty()) return {};
  auto keys = new_keys(db, move);
  if (!keys) return std::move(keys).error();
  if (keys->empty()) return {};
  std::vector<PlacedKey> placed;
  placed.reserve(move.ids.size());
  for (size_t j = 0; j < move.ids.size(); ++j) placed.push_back({move.ids[j], (*keys)[j]});
  return write_manual_keys(db, move.scope, placed);
}

Move read_move(const Json& request, std::string scope) {
  Move move;
  move.scope = std::move(scope);
  std::unordered_set<int64_t> seen;
  for (int64_t id : id_list(json_member(request, "ids"))) {
    if (seen.insert(id).second) move.ids.push_back(id);
  }
  // A neighbour that is itself being moved is no neighbour.
  const auto neighbour = [&](const char* key) -> std::optional<int64_t> {
    auto id = json_int(json_member(request, key));
    if (id && seen.count(*id)) return std::nullopt;
    return id;
  };
  move.prev_id = neighbour("prevId");
  move.next_id = neighbour("nextId");
  return move;
}

}  // namespace

Result<Json> reorder_assets(AppState& state, const Json& request) {
  std::string scope = member_text(request, "scope");
  if (scope.empty()) scope = "global";
  // One immediate transaction: the neighbours' keys, the group maxima and
  // the view's extremes stay as read until the keys are written.
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  const std::vector<int64_t> seeds = id_list(json_member(request, "seedIds"));
  if (!seeds.empty()) {
    TOVI_TRY(seed_order(state.db, scope, seeds));
  } else {
    TOVI_TRY(move_assets(state.db, read_move(request, std::move(scope))));
  }
  TOVI_TRY(tx->commit());
  return Json{{"ok", true}};
}

}  // namespace tovi
