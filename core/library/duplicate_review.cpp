#include "core/library/duplicate_review.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/library/file_ops.h"
#include "core/library/trash.h"
#include "core/library/visual_index.h"
#include "core/runtime/db.h"
#include "core/runtime/json_rows.h"
#include "shared/hash.h"
#include "shared/parallel.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr double kDefaultThreshold = 0.09;
constexpr size_t kPairsPerPage = 60;

// Scores the prints whose pairs are missing or stale (ingest prints images
// but leaves their scoring to a scan or to this catch-up), all in one
// transaction so that a failure leaves the pairs as they were.
Status catch_up_visual_pairs(AppState& state) {
  std::vector<std::pair<int64_t, std::string>> stale;
  {
    auto stmt = prepare(state.db,
                        "SELECT p.id,p.stamp FROM native_print p LEFT JOIN native_visual_index v ON v.id=p.id "
                        "WHERE v.id IS NULL OR v.stamp<>p.stamp");
    TOVI_TRY(stmt);
    for (;;) {
      auto row = stmt->step();
      TOVI_TRY(row);
      if (!*row) break;
      const int64_t id = stmt->int64(0);
      const bool text = sqlite3_column_type(stmt->get(), 1) == SQLITE_TEXT;
      stale.emplace_back(id < 1 ? 0 : id, text ? stmt->text(1) : std::string());
    }
  }
  if (stale.empty()) return {};
  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  TOVI_TRY(score_visual_pairs_batch(state, stale));
  return tx->commit();
}

// A disjoint-set forest over asset ids; a new id is its own root.
struct IdForest {
  std::unordered_map<int64_t, int64_t> parent;

  int64_t root(int64_t id) {
    int64_t top = id;
    for (;;) {
      const int64_t up = parent.try_emplace(top, top).first->second;
      if (up == top) break;
      top = up;
    }
    while (id != top) {  // every id on the way now points straight at the root
      int64_t& up = parent[id];
      const int64_t next = up;
      up = top;
      id = next;
    }
    return top;
  }
  void join(int64_t a, int64_t b) {
    const int64_t ra = root(a);
    const int64_t rb = root(b);
    if (ra != rb) parent[rb] = ra;
  }
};

Result<Json> review_pairs(AppState& state, const JsonArgs& args) {
  const Json& asked = arg_at(args, 0);
  const double threshold =
      std::clamp(asked.is_number() ? asked.get<double>() : kDefaultThreshold, 0.0, kMaxVisualScore);
  const int64_t offset = std::max<int64_t>(0, json_int(arg_at(args, 1)).value_or(0));
  TOVI_TRY(catch_up_visual_pairs(state));

  auto stmt = prepare(state.db,
                      "SELECT p.a,p.b,l.tv,r.tv,l.name,r.name,l.size,r.size FROM native_visual_pairs p "
                      "JOIN assets l ON p.a=l.id AND l.missing=0 JOIN assets r ON p.b=r.id AND r.missing=0 "
                      "WHERE p.score<=?1 AND NOT EXISTS (SELECT 1 FROM native_ignore i WHERE i.a=p.a AND i.b=p.b) "
                      "ORDER BY p.score,p.a,p.b");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, threshold);
  IdForest forest;
  std::unordered_map<int64_t, int64_t> sizes;
  Json pairs = Json::array();
  int64_t total = 0;
  for (;; ++total) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    const int64_t a = stmt->int64(0);
    const int64_t b = stmt->int64(1);
    forest.join(a, b);
    sizes[a] = stmt->int64(6);
    sizes[b] = stmt->int64(7);
    if (total < offset || pairs.size() >= kPairsPerPage) continue;
    pairs.push_back(Json{{"a", a},
                         {"b", b},
                         {"lt", column_json(*stmt, 2)},
                         {"rt", column_json(*stmt, 3)},
                         {"leftName", column_json(*stmt, 4)},
                         {"rightName", column_json(*stmt, 5)},
                         {"smaller", std::min(stmt->int64(6), stmt->int64(7))}});
  }
  std::unordered_map<int64_t, DuplicateGroupSize> by_root;
  for (const auto& [id, size] : sizes) {
    DuplicateGroupSize& group = by_root[forest.root(id)];
    group.total += size;
    group.largest = std::max(group.largest, size);
  }
  std::vector<DuplicateGroupSize> groups;
  groups.reserve(by_root.size());
  for (const auto& [root, group] : by_root) groups.push_back(group);

  const VisualScanStatus status = visual_scan_status();
  return Json{{"total", total},
              {"groups", groups.size()},
              {"bytes", reclaimable_bytes(groups)},
              {"pairs", std::move(pairs)},
              {"running", status.running},
              {"pending", status.pending},
              {"failed", status.failed}};
}

// What the first look at a file found: its size on disk and a quick
// digest of its first block. Files alike in both may hold the same bytes;
// all others cannot. The digest only sorts files into buckets, whose
// members are then compared byte for byte, so a collision costs time only.
struct FirstLook {
  bool readable = false;
  int64_t size = 0;
  size_t digest = 0;
};

constexpr size_t kFirstBlock = 16 * 1024;

FirstLook first_look(const std::string& path) {
  FirstLook look;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return look;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return look;
  }
  thread_local std::unique_ptr<char[]> block(new char[kFirstBlock]);
  size_t got = 0;
  while (got < kFirstBlock) {
    const ssize_t n = read(fd, block.get() + got, kFirstBlock - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return look;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  look.readable = true;
  look.size = st.st_size;
  look.digest = std::hash<std::string_view>{}(std::string_view(block.get(), got));
  return look;
}

// True when the two files hold the same bytes; none when either cannot be
// read to its end.
std::optional<bool> same_bytes(const std::string& a, const std::string& b) {
  const int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return std::nullopt;
  const int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) {
    close(fa);
    return std::nullopt;
  }
  constexpr size_t kChunk = 256 * 1024;
  thread_local std::unique_ptr<char[]> left(new char[kChunk]), right(new char[kChunk]);
  const auto fill = [](int fd, char* buf) -> ssize_t {
    size_t got = 0;
    while (got < kChunk) {
      const ssize_t n = read(fd, buf + got, kChunk - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  std::optional<bool> same;
  for (;;) {
    const ssize_t na = fill(fa, left.get());
    const ssize_t nb = fill(fb, right.get());
    if (na < 0 || nb < 0) break;
    if (na != nb || std::memcmp(left.get(), right.get(), static_cast<size_t>(na)) != 0) {
      same = false;
      break;
    }
    if (na == 0) {
      same = true;
      break;
    }
  }
  close(fa);
  close(fb);
  return same;
}

// A file is compared with at most this many groups of its bucket; past
// them it is hashed instead, as comparing it with every group found so far
// would read the same files many times over.
constexpr size_t kMostCompared = 4;

// Splits one bucket of alike files into groups of identical bytes and
// gives every member of a group of two or more the SHA-256 of its first
// file: comparing bytes costs less than hashing each file. A file that
// finds no group among the first few is hashed on its own, and the hashes
// join it to its group afterwards.
void settle_bucket(const std::vector<std::string>& paths, const std::vector<size_t>& members,
                   std::vector<std::optional<std::string>>& hashes, std::vector<char>& failed) {
  const auto hash_into = [&](size_t i, const std::vector<size_t>& named) {
    auto hash = sha256_file(paths[i]);
    for (size_t n : named) {
      if (hash)
        hashes[n] = *hash;
      else
        failed[n] = 1;
    }
  };
  std::vector<std::vector<size_t>> groups;
  for (size_t i : members) {
    bool placed = false;
    for (auto& group : groups) {
      const std::optional<bool> same = same_bytes(paths[group.front()], paths[i]);
      if (same && !*same) continue;
      if (same)
        group.push_back(i);
      else
        failed[i] = 1;
      placed = true;
      break;
    }
    if (placed) continue;
    if (groups.size() < kMostCompared)
      groups.push_back({i});
    else
      hash_into(i, {i});
  }
  const bool overflowed = groups.size() == kMostCompared;
  for (const auto& group : groups)
    if (group.size() > 1 || overflowed) hash_into(group.front(), group);
}

// Hashes every present file whose size another present file shares, now,
// so that the groups hold only files that are byte for byte the same.
// Files are told apart first by their size on disk and first block, on
// the pool; those that still share both with another are compared byte
// for byte, and each group is named by the SHA-256 of one of its files.
// The present files whose size another present file shares, in the order
// their groups list them: ids and paths only. One pass over the table in
// its own order (the unary plus keeps SQLite from walking an index of
// `missing` and looking every row up), the sizes counted here.
Result<std::pair<std::vector<int64_t>, std::vector<std::string>>> shared_size_files(AppState& state) {
  auto stmt = prepare(state.db, "SELECT id,size,path FROM assets WHERE +missing=0 ORDER BY pick DESC,added_at,id");
  if (!stmt) return std::move(stmt).error();
  struct Present {
    int64_t id;
    int64_t size;
    std::string path;
  };
  std::vector<Present> present;
  std::unordered_map<int64_t, int64_t> per_size;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    if (stmt->is_null(1)) continue;  // a file of no known size shares none
    const int64_t size = stmt->int64(1);
    ++per_size[size];
    present.push_back({stmt->int64(0), size, sqlite3_column_type(stmt->get(), 2) == SQLITE_TEXT ? stmt->text(2) : ""});
  }
  std::pair<std::vector<int64_t>, std::vector<std::string>> files;
  for (Present& p : present) {
    if (per_size[p.size] < 2) continue;
    files.first.push_back(p.id);
    files.second.push_back(std::move(p.path));
  }
  return files;
}

// The rows a group lists for `ids`, in their order, read for the files
// that ended in a group only; null for an asset removed meanwhile.
Result<std::vector<Json>> listed_rows(AppState& state, const std::vector<int64_t>& ids) {
  std::vector<Json> rows(ids.size());
  if (ids.empty()) return rows;
  auto found = query_json_rows(
      state, "SELECT id,name,size,tv,kind FROM assets WHERE id IN(SELECT value FROM json_each(?))", {Json(ids).dump()});
  if (!found) return std::move(found).error();
  std::unordered_map<int64_t, Json> by_id;
  for (Json& row : *found) {
    const int64_t id = json_int(json_member(row, "id")).value_or(0);
    by_id.emplace(id, std::move(row));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = by_id.find(ids[i]);
    if (it != by_id.end()) rows[i] = std::move(it->second);
  }
  return rows;
}

Result<Json> review_exact(AppState& state) {
  auto files = shared_size_files(state);
  if (!files) return std::move(files).error();
  const std::vector<std::string>& paths = files->second;
  std::vector<FirstLook> looks(paths.size());
  for_each_index_parallel(paths.size(), 8, [&](size_t i) { looks[i] = first_look(paths[i]); });

  // Files that look alike (size on disk, first digest), by bucket; a file
  // alike with no other is in no group.
  std::map<std::pair<int64_t, size_t>, std::vector<size_t>> alike;
  for (size_t i = 0; i < looks.size(); ++i)
    if (looks[i].readable) alike[{looks[i].size, looks[i].digest}].push_back(i);
  std::vector<std::vector<size_t>> buckets;
  for (auto& [key, members] : alike)
    if (members.size() > 1) buckets.push_back(std::move(members));
  std::vector<std::optional<std::string>> hashes(paths.size());
  std::vector<char> failed(paths.size(), 0);
  for_each_index_parallel(buckets.size(), 8, [&](size_t b) { settle_bucket(paths, buckets[b], hashes, failed); });

  std::vector<int64_t> listed_ids;
  std::vector<size_t> listed;
  int64_t unreadable = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!looks[i].readable || failed[i]) {
      ++unreadable;
      continue;
    }
    if (!hashes[i]) continue;  // shares its size and first block with no other file
    listed_ids.push_back(files->first[i]);
    listed.push_back(i);
  }
  auto rows = listed_rows(state, listed_ids);
  if (!rows) return std::move(rows).error();
  std::map<std::string, Json> by_hash;  // ordered by hash text
  for (size_t n = 0; n < listed.size(); ++n) {
    if ((*rows)[n].is_null()) continue;
    auto [group, fresh] = by_hash.try_emplace(*hashes[listed[n]], Json::array());
    group->second.push_back(std::move((*rows)[n]));
  }
  Json groups = Json::array();
  int64_t bytes = 0;
  for (auto& [hash, group] : by_hash) {
    if (group.size() < 2) continue;
    const int64_t size = std::max<int64_t>(0, json_int(group[0]["size"]).value_or(0));
    bytes += size * static_cast<int64_t>(group.size() - 1);
    groups.push_back(std::move(group));
  }
  return Json{{"groups", std::move(groups)}, {"bytes", bytes}, {"unreadable", unreadable}};
}

// The path column of an asset, none when it has no row or no text path.
Result<std::optional<fs::path>> stored_path(AppState& state, int64_t id) {
  auto stmt = prepare(state.db, "SELECT path FROM assets WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row || sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(stmt->text(0)));
}

bool lists_id(const Json& members, int64_t id) {
  return std::any_of(members.begin(), members.end(), [&](const Json& m) { return json_int(m) == id; });
}

// Every group is checked and every file hashed before anything moves, so a
// refused request leaves all files in place; the removal itself is one
// journaled trash batch that merges each removed asset into its kept one.
Result<Json> dupe_clean(AppState& state, const JsonArgs& args) {
  const Json& request = arg_at(args, 0);
  const Json& listed = json_member(request, "groups");
  const std::vector<Json> groups =
      listed.is_array() ? std::vector<Json>(listed.begin(), listed.end()) : std::vector<Json>{request};
  std::unordered_set<int64_t> seen;
  int64_t bytes = 0;
  int64_t skipped = 0;
  std::vector<int64_t> removed;
  std::vector<DuplicateMerge> merges;
  for (const Json& group : groups) {
    const int64_t keep = member_int(group, "keepId");
    const Json& members = json_member(group, "members");
    if (keep <= 0 || !members.is_array() || members.empty() || !lists_id(members, keep) || seen.contains(keep))
      return UserError("每组需要选择独立的保留项");
    seen.insert(keep);

    auto kept_path = stored_path(state, keep);
    if (!kept_path) return std::move(kept_path).error();
    if (!*kept_path) return UserError("素材不存在");
    auto kept_hash = sha256_file(**kept_path);
    if (!kept_hash) return std::move(kept_hash).error();
    std::error_code ec;
    const auto kept_size = fs::file_size(**kept_path, ec);
    if (ec) return os_error(ec.value());

    DuplicateMerge merge{keep, {}};
    for (const Json& member : members) {
      const int64_t id = int_or_zero(member);
      if (id == keep) continue;
      if (seen.contains(id)) return UserError("清理列表含有重叠素材");
      seen.insert(id);
      auto path = stored_path(state, id);
      if (!path) return std::move(path).error();
      if (!*path || **path == **kept_path) {
        ++skipped;
        continue;
      }
      auto hash = sha256_file(**path);
      if (!hash || *hash != *kept_hash) {
        ++skipped;
        continue;
      }
      merge.removed.push_back(id);
      removed.push_back(id);
      bytes += static_cast<int64_t>(kept_size);
    }
    if (!merge.removed.empty()) merges.push_back(std::move(merge));
  }
  int64_t moved = 0;
  if (!removed.empty()) {
    auto trashed = move_duplicates_to_trash(state, removed, merges);
    if (!trashed) return std::move(trashed).error();
    moved = *trashed;
  }
  return Json{{"n", moved}, {"bytes", bytes}, {"skipped", skipped}};
}

// A dismissed pair is kept in the order of native_visual_pairs (smaller id
// first), or it would never match the pair it dismisses.
Status ignore_pair(AppState& state, const JsonArgs& args) {
  const auto first = json_int(arg_at(args, 0));
  const auto second = json_int(arg_at(args, 1));
  if (!first || !second || *first < 1 || *second < 1 || *first == *second)
    return UserError("忽略相似项需要两个不同的素材编号");
  auto stmt = prepare(state.db, "INSERT OR IGNORE INTO native_ignore VALUES(?,?)");
  TOVI_TRY(stmt);
  stmt->bind(1, std::min(*first, *second)).bind(2, std::max(*first, *second));
  return stmt->run();
}

}  // namespace

int64_t reclaimable_bytes(const std::vector<DuplicateGroupSize>& groups) {
  int64_t bytes = 0;
  for (const DuplicateGroupSize& group : groups) bytes += group.total - group.largest;
  return bytes;
}

Result<Json> review_pairs_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(review_pairs(state, args));
}

Result<Json> review_exact_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return json_result(review_exact(state));
}

Result<Json> review_ignore_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(ignore_pair(state, args));
}

Result<Json> review_restore_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return json_result(exec_batch(state.db, "DELETE FROM native_ignore"));
}

Result<Json> review_scan_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return json_result(build_visual_index(state, false));
}

Result<Json> review_start_method(AppState&, const MethodRow&, const JsonArgs&) {
  auto started = start_visual_index_scan();
  if (!started) return std::move(started).error();
  return Json(true);
}

Result<Json> dupe_clean_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(dupe_clean(state, args));
}

}  // namespace tovi
