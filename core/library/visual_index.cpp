#include "core/library/visual_index.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/library/file_layout.h"
#include "core/media/poster_pixels.h"
#include "core/runtime/db.h"
#include "core/runtime/json_rows.h"

namespace tovi {
namespace {

// e^-0.34 and e^0.34: a candidate further apart in shape than this would
// score above the limit on its aspect alone.
constexpr double kAspectBandLow = 0.7117703227626097;
constexpr double kAspectBandHigh = 1.4049475905635938;
constexpr double kMaxByteDistance = 195840.0;  // 768 bytes x 255

struct ScanState {
  std::mutex lock;
  VisualScanStatus status;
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

std::string json_stamp_part(const Json& value) { return to_compact(value); }

// Prints and scores one image of a scan; the print is made before the write
// transaction so that ffmpeg never runs while the library is locked.
Status index_one_image(AppState& state, int64_t id) {
  auto rows = query_json_rows(state, "SELECT width,height,mtime,size,tv FROM assets WHERE id=?", {id});
  TOVI_TRY(rows);
  if (rows->empty()) return UserError("素材不存在");
  const Json& row = rows->front();
  const std::string stamp =
      json_stamp_part(row["mtime"]) + ":" + json_stamp_part(row["size"]) + ":" + json_stamp_part(row["tv"]);
  auto current = visual_index_stamp(state, id);
  TOVI_TRY(current);
  if (*current == stamp) return {};

  const auto print = thumbnail_print_pixels(state.resources_dir, thumbnail_path(state, id, "image"));
  if (!print) return UserError("无法读取图像缩略图");
  const int64_t width = json_int(row["width"]).value_or(0);
  const int64_t height = json_int(row["height"]).value_or(1);
  const double aspect = static_cast<double>(width) / static_cast<double>(height < 2 ? 1 : height);

  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  {
    auto stmt = prepare(state.db, "INSERT OR REPLACE INTO native_print(id,stamp,print,aspect) VALUES(?,?,?,?)");
    TOVI_TRY(stmt);
    stmt->bind(1, id).bind(2, stamp).bind(4, aspect);
    if (sqlite3_bind_blob(stmt->get(), 3, print->data(), static_cast<int>(print->size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
      return sqlite_error(state.db);
    TOVI_TRY(stmt->run());
  }
  TOVI_TRY(score_visual_pairs(state, id, stamp));
  return tx->commit();
}

}  // namespace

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
  {
    auto stmt = prepare(state.db, "SELECT aspect,print FROM native_print WHERE id=?");
    TOVI_TRY(stmt);
    stmt->bind(1, id);
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) return no_row_error();
    aspect = stmt->real(0);
    own = std::string(column_blob(*stmt, 1));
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
  {
    auto stmt = prepare(state.db, "SELECT id,aspect,print FROM native_print WHERE id<>?1 AND aspect BETWEEN ?2 AND ?3");
    TOVI_TRY(stmt);
    stmt->bind(1, id).bind(2, aspect * kAspectBandLow).bind(3, aspect * kAspectBandHigh);
    for (;;) {
      auto row = stmt->step();
      TOVI_TRY(row);
      if (!*row) break;
      if (auto score = visual_pair_score(aspect, own, stmt->real(1), column_blob(*stmt, 2)))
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
  std::vector<int64_t> ids;
  {
    auto stmt = prepare(state.db, "SELECT id FROM assets WHERE missing=0 AND kind='image'");
    if (!stmt) return std::move(stmt).error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      ids.push_back(stmt->int64(0));
    }
  }
  ScanState& scan = scan_state();
  if (background) {
    std::lock_guard lock(scan.lock);
    scan.status.pending = ids.size();
  }
  int64_t checked = 0;
  int64_t failed = 0;
  for (int64_t id : ids) {
    if (index_one_image(state, id)) ++checked;
    else ++failed;  // that image's transaction is rolled back; the scan goes on
    if (!background) continue;
    std::lock_guard lock(scan.lock);
    if (scan.status.pending > 0) --scan.status.pending;
    scan.status.done = static_cast<uint64_t>(checked);
    scan.status.failed = static_cast<uint64_t>(failed);
  }
  return Json{{"checked", checked}, {"failed", failed}, {"running", false}};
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
