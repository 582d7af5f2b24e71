#include "core/library/visual_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/library/file_layout.h"
#include "core/media/measure_pool.h"
#include "core/media/media_measure.h"
#include "core/media/poster_pixels.h"
#include "core/runtime/db.h"
#include "core/runtime/json_rows.h"
#include "shared/parallel.h"

namespace tovi {
namespace {

// e^-0.34 and e^0.34: a candidate further apart in shape than this would
// score above the limit on its aspect alone.
constexpr double kAspectBandLow = 0.7117703227626097;
constexpr double kAspectBandHigh = 1.4049475905635938;
constexpr double kMaxByteDistance = 195840.0;  // 768 bytes x 255

// Smaller images (icons, stubs, placeholders) say too little to be
// compared: scaled up to 16x16 they all look alike.
constexpr int64_t kMinComparableSide = 32;
// The mean over red, green and blue of a print's variance over its 256
// pixels. Below it the picture is one colour, give or take compression
// noise, and would pair with every other plain picture of that colour.
constexpr double kMinPrintVariance = 16.0;

struct ScanState {
  std::mutex lock;
  VisualScanStatus status;
  VisualScanProgress progress;
};

// Never destroyed: the detached scan thread may still use it while the
// process exits.
ScanState& scan_state() {
  static ScanState* state = new ScanState;
  return *state;
}

std::string_view column_blob(const Stmt& stmt, int col) {
  const void* data = sqlite3_column_blob(stmt.get(), col);
  const int size = sqlite3_column_bytes(stmt.get(), col);
  if (!data || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

// The sum of absolute differences of `n` bytes. Scoring compares one print
// with every print of similar shape, so this loop is most of a scan's time;
// SSE2 sums 16 bytes an instruction.
int64_t byte_distance(const unsigned char* a, const unsigned char* b, size_t n) {
  int64_t sum = 0;
  size_t i = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(x, y));
  }
  sum = _mm_cvtsi128_si64(acc) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
#endif
  for (; i < n; ++i) sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  return sum;
}

// What the candidate search keeps of a print: the sums of its 48 blocks (4x4
// pixels of one channel) and of all its bytes. The distance of two prints is
// at least the distance of their block sums, and at least the difference of
// their byte sums.
constexpr size_t kSumBlocks = 48;
struct PrintSums {
  std::array<int32_t, kSumBlocks> blocks{};
  int64_t total = 0;
};

PrintSums print_sums(std::string_view print) {
  PrintSums sums;
  const auto* bytes = reinterpret_cast<const unsigned char*>(print.data());
  for (size_t pixel = 0; pixel < kVisualPrintBytes / 3; ++pixel) {
    const size_t block = (pixel / 16 / 4) * 4 + pixel % 16 / 4;
    for (size_t channel = 0; channel < 3; ++channel) sums.blocks[block * 3 + channel] += bytes[pixel * 3 + channel];
  }
  for (int32_t block : sums.blocks) sums.total += block;
  return sums;
}

// A print another image can be paired with: 768 bytes with some detail, a
// positive aspect, an image not too small.
bool pairable(const StoredPrint& print) { return !print.small && print.aspect && print_has_detail(print.print); }

std::string json_stamp_part(const Json& value) { return to_compact(value); }

// Whether the row's stored width or height is under the comparable side.
// A size that is not an integer keeps no image out (its aspect does).
bool too_small(const Stmt& stmt, int width_col, int height_col) {
  for (int col : {width_col, height_col})
    if (sqlite3_column_type(stmt.get(), col) == SQLITE_INTEGER && stmt.int64(col) < kMinComparableSide) return true;
  return false;
}

// One image of a scan: its current stamp, whether its stored print can be
// scored as it is, and the print made for it when it cannot.
struct ScanItem {
  int64_t id = 0;
  std::string stamp;
  double aspect = 0;
  bool current = false;        // pairs already scored under this stamp
  bool print_current = false;  // the stored print was made under this stamp
  bool small = false;          // under the comparable side
  std::filesystem::path thumbnail;
  std::optional<std::string> print;
};

void publish_progress(bool background, const VisualScanProgress& progress) {
  ScanState& scan = scan_state();
  std::lock_guard lock(scan.lock);
  scan.progress = progress;
  if (!background) return;
  scan.status.done = progress.done;
  scan.status.failed = progress.failed;
  scan.status.pending = progress.total - std::min(progress.total, progress.done + progress.failed);
}

}  // namespace

bool print_has_detail(std::string_view print) {
  if (print.size() != kVisualPrintBytes) return false;
  constexpr size_t kPixels = kVisualPrintBytes / 3;
  double variance = 0;
  for (size_t channel = 0; channel < 3; ++channel) {
    double sum = 0, squares = 0;
    for (size_t i = channel; i < kVisualPrintBytes; i += 3) {
      const double v = static_cast<unsigned char>(print[i]);
      sum += v;
      squares += v * v;
    }
    const double mean = sum / kPixels;
    variance += squares / kPixels - mean * mean;
  }
  return variance / 3 >= kMinPrintVariance;
}

std::optional<double> visual_pair_score(double aspect, std::string_view print, double other_aspect,
                                        std::string_view other_print) {
  if (other_print.size() != kVisualPrintBytes || !(aspect > 0) || !(other_aspect > 0)) return std::nullopt;
  const double shape = 0.2 * std::fabs(std::log(aspect / other_aspect));
  const size_t length = std::min(print.size(), kVisualPrintBytes);
  const auto* a = reinterpret_cast<const unsigned char*>(print.data());
  const auto* b = reinterpret_cast<const unsigned char*>(other_print.data());
  // Summed in blocks, stopping once the part summed already puts the score
  // over the limit: the sum only grows, so the answer is the same.
  constexpr size_t kBlock = 96;
  int64_t distance = 0;
  for (size_t start = 0; start < length; start += kBlock) {
    distance += byte_distance(a + start, b + start, std::min(length, start + kBlock) - start);
    if (shape + static_cast<double>(distance) / kMaxByteDistance > kMaxVisualScore) return std::nullopt;
  }
  return shape + static_cast<double>(distance) / kMaxByteDistance;
}

Status score_visual_pairs(AppState& state, int64_t id, const std::string& stamp) {
  double aspect = 0;
  std::string own;
  bool comparable = false;
  {
    auto stmt = prepare(state.db,
                        "SELECT p.aspect,p.print,a.width,a.height FROM native_print p "
                        "LEFT JOIN assets a ON a.id=p.id WHERE p.id=?");
    TOVI_TRY(stmt);
    stmt->bind(1, id);
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) return no_row_error();
    aspect = stmt->real(0);
    own = std::string(column_blob(*stmt, 1));
    comparable = !too_small(*stmt, 2, 3) && print_has_detail(own);
  }
  {
    auto stmt = prepare(state.db, "DELETE FROM native_visual_pairs WHERE a=?1 OR b=?1");
    TOVI_TRY(stmt);
    stmt->bind(1, id);
    TOVI_TRY(stmt->run());
  }
  struct Pair {
    int64_t other;
    double score;
  };
  std::vector<Pair> pairs;
  // An image too small or too plain to compare keeps no visual pairs (its
  // exact copies are still found by hash); it is recorded as scored.
  if (comparable) {
    auto stmt = prepare(state.db,
                        "SELECT p.id,p.aspect,p.print FROM native_print p LEFT JOIN assets a ON a.id=p.id "
                        "WHERE p.id<>?1 AND p.aspect BETWEEN ?2 AND ?3 AND "
                        "NOT (typeof(a.width)='integer' AND a.width<?4) AND "
                        "NOT (typeof(a.height)='integer' AND a.height<?4)");
    TOVI_TRY(stmt);
    stmt->bind(4, kMinComparableSide);
    stmt->bind(1, id).bind(2, aspect * kAspectBandLow).bind(3, aspect * kAspectBandHigh);
    for (;;) {
      auto row = stmt->step();
      TOVI_TRY(row);
      if (!*row) break;
      const std::string_view other = column_blob(*stmt, 2);
      if (auto score = visual_pair_score(aspect, own, stmt->real(1), other); score && print_has_detail(other))
        pairs.push_back({stmt->int64(0), *score});
    }
  }
  for (const Pair& pair : pairs) {
    auto stmt = prepare(state.db, "INSERT OR REPLACE INTO native_visual_pairs VALUES(?,?,?)");
    TOVI_TRY(stmt);
    stmt->bind(1, std::min(id, pair.other)).bind(2, std::max(id, pair.other)).bind(3, pair.score);
    TOVI_TRY(stmt->run());
  }
  auto stmt = prepare(state.db, "INSERT OR REPLACE INTO native_visual_index VALUES(?,?)");
  TOVI_TRY(stmt);
  stmt->bind(1, id).bind(2, stamp);
  return stmt->run();
}

Result<std::vector<StoredPrint>> read_stored_prints(AppState& state) {
  auto stmt = prepare(state.db,
                      "SELECT p.id,p.aspect,p.print,a.width,a.height FROM native_print p "
                      "LEFT JOIN assets a ON a.id=p.id");
  TOVI_TRY(stmt);
  std::vector<StoredPrint> prints;
  for (;;) {
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) break;
    StoredPrint print;
    print.id = stmt->int64(0);
    // The band's BETWEEN only ever holds for a number.
    const int type = sqlite3_column_type(stmt->get(), 1);
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) print.aspect = stmt->real(1);
    print.print = std::string(column_blob(*stmt, 2));
    print.small = too_small(*stmt, 3, 4);
    prints.push_back(std::move(print));
  }
  return prints;
}

std::vector<std::vector<FoundPair>> find_visual_pairs(const std::vector<StoredPrint>& prints,
                                                      const std::vector<size_t>& scored) {
  // The prints that can be candidates, by aspect, each with its byte sum and
  // its block sums over 16 (one byte each, in 64 for whole SSE2 words).
  struct Candidate {
    double aspect;
    int64_t total;
    int64_t id;
    size_t index;
    alignas(16) std::array<unsigned char, 64> coarse;
  };
  std::vector<Candidate> order;
  for (size_t i = 0; i < prints.size(); ++i) {
    if (!pairable(prints[i])) continue;
    const PrintSums sums = print_sums(prints[i].print);
    Candidate candidate{*prints[i].aspect, sums.total, prints[i].id, i, {}};
    for (size_t k = 0; k < kSumBlocks; ++k) candidate.coarse[k] = static_cast<unsigned char>(sums.blocks[k] >> 4);
    order.push_back(candidate);
  }
  std::sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) { return a.aspect < b.aspect; });
  // No pair within the limit differs by more than this in its byte sums.
  const auto widest = static_cast<int64_t>(kMaxVisualScore * kMaxByteDistance) + 1;

  std::vector<std::vector<FoundPair>> found(scored.size());
  for_each_index_parallel(scored.size(), 8, [&](size_t n) {
    const StoredPrint& own = prints[scored[n]];
    if (own.small || !print_has_detail(own.print) || !own.aspect) return;
    const double aspect = *own.aspect;
    const PrintSums mine = print_sums(own.print);
    alignas(16) std::array<unsigned char, 64> coarse{};
    for (size_t k = 0; k < kSumBlocks; ++k) coarse[k] = static_cast<unsigned char>(mine.blocks[k] >> 4);
    const double low = aspect * kAspectBandLow, high = aspect * kAspectBandHigh;
    auto at = std::lower_bound(order.begin(), order.end(), low,
                               [](const Candidate& c, double value) { return c.aspect < value; });
    std::vector<FoundPair>& pairs = found[n];
    for (; at != order.end() && at->aspect <= high; ++at) {
      if (at->id == own.id || std::abs(at->total - mine.total) > widest) continue;
      if (aspect > 0 && at->aspect > 0) {
        // A block sum B = 16q + r (r below 16) differs from another by at
        // least 16|q - q'| - 15, so the distance is at least 16 times the
        // coarse distance less 720; scored with the score's own arithmetic,
        // a bound over the limit means the distance is over it too.
        const int64_t coarse_distance =
            byte_distance(coarse.data(), at->coarse.data(), 64) * 16 - 15 * static_cast<int64_t>(kSumBlocks);
        const double shape = 0.2 * std::fabs(std::log(aspect / at->aspect));
        if (shape + static_cast<double>(std::max<int64_t>(coarse_distance, 0)) / kMaxByteDistance > kMaxVisualScore)
          continue;
      }
      if (auto score = visual_pair_score(aspect, own.print, at->aspect, prints[at->index].print))
        pairs.push_back({at->id, *score});
    }
    std::sort(pairs.begin(), pairs.end(), [](const FoundPair& a, const FoundPair& b) { return a.other < b.other; });
  });
  return found;
}

namespace {

// Writes the pairs of `id` found by the batch, leaving out those with an
// image the batch scores later (its own scoring decides them, as its
// rewrite would replace them), and its stamp.
Status write_found_pairs(AppState& state, int64_t id, const std::string& stamp, const std::vector<FoundPair>& pairs,
                         const std::unordered_map<int64_t, size_t>& rank, size_t own_rank) {
  {
    auto stmt = prepare(state.db, "DELETE FROM native_visual_pairs WHERE a=?1 OR b=?1");
    TOVI_TRY(stmt);
    stmt->bind(1, id);
    TOVI_TRY(stmt->run());
  }
  for (const FoundPair& pair : pairs) {
    if (auto later = rank.find(pair.other); later != rank.end() && later->second > own_rank) continue;
    auto stmt = prepare(state.db, "INSERT OR REPLACE INTO native_visual_pairs VALUES(?,?,?)");
    TOVI_TRY(stmt);
    stmt->bind(1, std::min(id, pair.other)).bind(2, std::max(id, pair.other)).bind(3, pair.score);
    TOVI_TRY(stmt->run());
  }
  auto stmt = prepare(state.db, "INSERT OR REPLACE INTO native_visual_index VALUES(?,?)");
  TOVI_TRY(stmt);
  stmt->bind(1, id).bind(2, stamp);
  return stmt->run();
}

// Stores a print made by this scan (a reused one is in place already) and
// the pairs found for it, in one short transaction.
Status store_and_score(AppState& state, const ScanItem& item, const std::vector<FoundPair>& pairs,
                       const std::unordered_map<int64_t, size_t>& rank, size_t own_rank) {
  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  {
    auto stmt = prepare(state.db, "SELECT 1 FROM assets WHERE id=?");
    TOVI_TRY(stmt);
    stmt->bind(1, item.id);
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) return UserError("素材不存在");
  }
  if (!item.print_current) {
    auto stmt = prepare(state.db, "INSERT OR REPLACE INTO native_print(id,stamp,print,aspect) VALUES(?,?,?,?)");
    TOVI_TRY(stmt);
    stmt->bind(1, item.id).bind(2, item.stamp).bind(4, item.aspect);
    if (sqlite3_bind_blob(stmt->get(), 3, item.print->data(), static_cast<int>(item.print->size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
      return sqlite_error(state.db);
    TOVI_TRY(stmt->run());
  }
  TOVI_TRY(write_found_pairs(state, item.id, item.stamp, pairs, rank, own_rank));
  return tx->commit();
}

}  // namespace

Status score_visual_pairs_batch(AppState& state, const std::vector<std::pair<int64_t, std::string>>& ids) {
  if (ids.empty()) return {};
  auto prints = read_stored_prints(state);
  TOVI_TRY(prints);
  std::unordered_map<int64_t, size_t> position;
  for (size_t i = 0; i < prints->size(); ++i) position.emplace((*prints)[i].id, i);
  std::unordered_map<int64_t, size_t> rank;
  std::vector<size_t> scored;
  for (size_t n = 0; n < ids.size(); ++n) {
    auto at = position.find(ids[n].first);
    if (at == position.end()) return no_row_error();
    rank[ids[n].first] = n;  // an id listed twice counts where it comes last
    scored.push_back(at->second);
  }
  const auto found = find_visual_pairs(*prints, scored);
  for (size_t n = 0; n < ids.size(); ++n)
    TOVI_TRY(write_found_pairs(state, ids[n].first, ids[n].second, found[n], rank, rank[ids[n].first]));
  return {};
}

Result<std::optional<std::string>> visual_index_stamp(AppState& state, int64_t id) {
  auto stmt = prepare(state.db, "SELECT stamp FROM native_visual_index WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->text(0));
}

Result<Json> build_visual_index(AppState& state, bool background) {
  auto rows = query_json_rows(state,
                              "SELECT a.id,a.width,a.height,a.mtime,a.size,a.tv,v.stamp AS scored,p.stamp AS printed "
                              "FROM assets a LEFT JOIN native_visual_index v ON v.id=a.id "
                              "LEFT JOIN native_print p ON p.id=a.id WHERE a.missing=0 AND a.kind='image'",
                              {});
  TOVI_TRY(rows);
  std::vector<ScanItem> items;
  items.reserve(rows->size());
  for (const Json& row : *rows) {
    ScanItem item;
    item.id = json_int(row["id"]).value_or(0);
    item.stamp = json_stamp_part(row["mtime"]) + ":" + json_stamp_part(row["size"]) + ":" + json_stamp_part(row["tv"]);
    item.current = row["scored"].is_string() && row["scored"].get_ref<const std::string&>() == item.stamp;
    item.print_current = row["printed"].is_string() && row["printed"].get_ref<const std::string&>() == item.stamp;
    const int64_t width = json_int(row["width"]).value_or(0);
    const int64_t height = json_int(row["height"]).value_or(1);
    for (const char* side : {"width", "height"})
      if (row[side].is_number_integer() && row[side].get<int64_t>() < kMinComparableSide) item.small = true;
    item.aspect = static_cast<double>(width) / static_cast<double>(height < 2 ? 1 : height);
    if (!item.current && !item.print_current) item.thumbnail = thumbnail_path(state, item.id, "image");
    items.push_back(std::move(item));
  }

  VisualScanProgress progress{.running = true, .total = items.size()};
  for (const ScanItem& item : items)
    if (item.current) ++progress.done;
  publish_progress(background, progress);

  // Prints a stored one cannot stand in for are made in parallel, by the
  // pool's resident media workers, before any write transaction.
  std::vector<MeasureTask> tasks;
  std::vector<ScanItem*> printing;
  for (ScanItem& item : items) {
    if (item.current || item.print_current) continue;
    printing.push_back(&item);
    tasks.push_back([&state, &item](MeasureSlot* slot) {
      item.print = measure_thumbnail_print(slot, state.resources_dir, item.thumbnail);
      ScanState& scan = scan_state();
      std::lock_guard lock(scan.lock);
      ++scan.progress.printed;
    });
  }
  const std::vector<bool> threw = run_on_measure_pool(std::move(tasks));
  for (size_t i = 0; i < threw.size() && i < printing.size(); ++i)
    if (threw[i]) printing[i]->print.reset();
  {
    ScanState& scan = scan_state();
    std::lock_guard lock(scan.lock);
    progress.printed = scan.progress.printed;
  }

  // The pairs of every image to score, found at once against the prints
  // as they will stand: those stored, with this scan's new ones in place.
  auto stored = read_stored_prints(state);
  TOVI_TRY(stored);
  std::unordered_map<int64_t, size_t> position;
  for (size_t i = 0; i < stored->size(); ++i) position.emplace((*stored)[i].id, i);
  std::vector<const ScanItem*> scoring;
  std::vector<size_t> scored;
  std::unordered_map<int64_t, size_t> rank;
  for (const ScanItem& item : items) {
    if (item.current) continue;
    const bool made = !item.print_current && item.print && item.print->size() == kVisualPrintBytes;
    if (!made && !item.print_current) continue;
    auto at = position.find(item.id);
    if (made) {
      StoredPrint print{.id = item.id, .aspect = item.aspect, .small = item.small, .print = *item.print};
      if (at == position.end()) {
        at = position.emplace(item.id, stored->size()).first;
        stored->push_back(std::move(print));
      } else {
        (*stored)[at->second] = std::move(print);
      }
    } else if (at == position.end()) {
      continue;  // removed since the scan read it
    }
    rank[item.id] = scoring.size();
    scoring.push_back(&item);
    scored.push_back(at->second);
  }
  const auto found = find_visual_pairs(*stored, scored);

  // Written one image a transaction, so that other writers get their turn.
  size_t next = 0;
  for (const ScanItem& item : items) {
    if (item.current) continue;
    bool ok = next < scoring.size() && scoring[next] == &item;
    if (ok) {
      ok = static_cast<bool>(store_and_score(state, item, found[next], rank, next));  // a failure rolls it back
      ++next;
    }
    if (ok)
      ++progress.done;
    else
      ++progress.failed;
    publish_progress(background, progress);
  }
  progress.running = false;
  publish_progress(background, progress);
  return Json{{"checked", static_cast<int64_t>(progress.done)},
              {"failed", static_cast<int64_t>(progress.failed)},
              {"running", false}};
}

VisualScanProgress visual_scan_progress() {
  ScanState& scan = scan_state();
  std::lock_guard lock(scan.lock);
  return scan.progress;
}

VisualScanStatus visual_scan_status() {
  ScanState& scan = scan_state();
  std::lock_guard lock(scan.lock);
  return scan.status;
}

Status start_visual_index_scan() {
  ScanState& scan = scan_state();
  std::lock_guard lock(scan.lock);
  if (scan.status.running) return {};
  scan.status = VisualScanStatus{.running = true};
  try {
    std::thread(visual_index_thread).detach();
  } catch (const std::system_error& e) {
    scan.status.running = false;
    return UserError("无法启动相似查重", {e.what()});
  }
  return {};
}

void visual_index_thread() {
  std::optional<UserError> error;
  auto state = open_state_rw();
  if (!state) {
    error = std::move(state).error();
  } else if (auto built = build_visual_index(*state, true); !built) {
    error = std::move(built).error();
  }
  ScanState& scan = scan_state();
  std::lock_guard lock(scan.lock);
  if (error) {
    std::fprintf(stderr, "相似查重：%s\n", error->joined().c_str());
    ++scan.status.failed;
  }
  scan.status.running = false;
  scan.status.pending = 0;
}

}  // namespace tovi
