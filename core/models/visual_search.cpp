#include "core/models/visual_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/models/clip_helper.h"
#include "core/models/clip_index.h"
#include "core/models/visual_ai.h"
#include "core/models/visual_ai_settings.h"
#include "shared/base64.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMostImageBytes = 12000000;
constexpr size_t kImageHits = 120;
constexpr size_t kSimilarHits = 240;
constexpr size_t kTextHits = 400;

// Makes the queries of one process that start in the same millisecond
// name different files.
std::atomic<uint64_t> g_query_counter{0};

// A key whose integer order is the total order of IEEE floats.
int32_t total_order_key(float score) {
  const auto bits = std::bit_cast<int32_t>(score);
  return bits ^ ((bits >> 31) & 0x7fffffff);
}

std::vector<int64_t> first_ids(const std::vector<ScoredAsset>& scored, size_t limit) {
  std::vector<int64_t> ids;
  for (size_t i = 0; i < scored.size() && i < limit; ++i) ids.push_back(scored[i].id);
  return ids;
}

// The ids of a text search: those scoring at least the threshold, at most
// the limit (both from the spread of all scores).
std::vector<int64_t> text_hits(const std::vector<ScoredAsset>& scored) {
  const size_t n = scored.size();
  if (n == 0) return {};
  float sum = 0.0f;
  for (const ScoredAsset& s : scored) sum += s.score;
  const float mean = sum / static_cast<float>(n);
  float squares = 0.0f;
  for (const ScoredAsset& s : scored) squares += (s.score - mean) * (s.score - mean);
  const float deviation = std::sqrt(squares / static_cast<float>(n));
  const bool many = n > 60;
  const float threshold = many ? mean + 1.5f * deviation : mean;
  const size_t limit = many ? kTextHits : std::max<size_t>(6, (n + 2) / 3);
  std::vector<int64_t> ids;
  for (const ScoredAsset& s : scored) {
    if (ids.size() >= limit) break;
    if (s.score >= threshold) ids.push_back(s.id);
  }
  return ids;
}

// One little-endian float of a stored vector.
float stored_float(const unsigned char* at) {
  return std::bit_cast<float>(uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24);
}

// The published model, or none when visual search cannot answer.
Result<std::optional<PublishedClipModel>> usable_model(AppState& state) {
  auto on = visual_ai_enabled(state);
  TOVI_TRY(on);
  if (!*on || !visual_ai_available(state)) return std::optional<PublishedClipModel>();
  return published_clip_model(state);
}

// The image text's bytes: a data URL's Base64 part, or all of it.
Result<std::string> decode_query_image(const std::string& text) {
  std::string_view payload = text;
  if (text.size() > 4 && text.starts_with("data:")) {
    const size_t marker = text.find(";base64,", 5);
    if (marker != std::string::npos) payload = std::string_view(text).substr(marker + 8);
  }
  if (payload.empty() || payload.size() > kMostImageBytes) return UserError("以图搜图图片数据无效或过大");
  auto bytes = base64_decode_strict(payload);
  if (!bytes) return UserError::wrap("无法解析待检索的图像数据", bytes.error());
  return bytes;
}

// The query file, deleted when the query ends whatever its outcome.
struct QueryFile {
  fs::path path;
  QueryFile(const QueryFile&) = delete;
  QueryFile& operator=(const QueryFile&) = delete;
  explicit QueryFile(fs::path file) : path(std::move(file)) {}
  ~QueryFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

Result<std::vector<int64_t>> search_by_image(AppState& state, const fs::path& file) {
  auto model = usable_model(state);
  TOVI_TRY(model);
  if (!*model) return std::vector<int64_t>{};
  const fs::path folder = (*model)->folder;
  auto embedded = with_resident_clip_helper(state, folder, [&](ClipHelper& helper, const ClipVocab&) {
    return extract_clip_frame(state, helper, file, "image", 0);
  });
  TOVI_TRY(embedded);
  auto scored = score_clip_vectors(state, (*model)->vector_revision, *embedded);
  TOVI_TRY(scored);
  return first_ids(*scored, kImageHits);
}

}  // namespace

Result<bool> visual_search_ready(AppState& state) {
  auto on = visual_ai_enabled(state);
  TOVI_TRY(on);
  if (!*on || !visual_ai_available(state)) return false;
  auto model = published_clip_model(state);
  TOVI_TRY(model);
  return model->has_value();
}

void sort_scored(std::vector<ScoredAsset>& scored) {
  std::sort(scored.begin(), scored.end(), [](const ScoredAsset& a, const ScoredAsset& b) {
    const int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
    if (ka != kb) return ka > kb;
    return a.id < b.id;
  });
}

Result<std::vector<ScoredAsset>> score_clip_vectors(AppState& state, std::string_view vector_revision,
                                                    const std::vector<float>& query) {
  auto stmt = prepare(state.db,
      "SELECT a.id,e.vec FROM assets a JOIN tovi_clip_vectors e ON e.asset_id=a.id WHERE e.revision=? AND "
      "e.mtime=a.mtime AND e.vec IS NOT NULL AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video')");
  TOVI_TRY(stmt);
  stmt->bind(1, vector_revision);
  std::vector<ScoredAsset> scored;
  for (;;) {
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) break;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt->get(), 1));
    const size_t floats = static_cast<size_t>(sqlite3_column_bytes(stmt->get(), 1)) / 4;
    const size_t terms = std::min(floats, query.size());
    float score = 0.0f;
    for (size_t i = 0; i < terms; ++i) score += stored_float(blob + 4 * i) * query[i];
    scored.push_back(ScoredAsset{stmt->int64(0), score});
  }
  sort_scored(scored);
  return scored;
}

Result<std::vector<int64_t>> clip_query(AppState& state, const std::string& image_base64) {
  auto bytes = decode_query_image(image_base64);
  TOVI_TRY(bytes);
  const fs::path folder = state.data_dir / "tmp-img-query";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(folder));
  const fs::path path = folder / ("q-" + std::to_string(::getpid()) + "-" + std::to_string(now_ms()) + "-" +
                                  std::to_string(g_query_counter.fetch_add(1)) + ".img");
  // A new file only: a name that somehow exists is never written through.
  TOVI_TRY(write_new_file(path, *bytes));
  const QueryFile query_file(path);
  return search_by_image(state, path);
}

Result<std::vector<int64_t>> clip_similar_assets(AppState& state, const std::string& text,
                                                 std::optional<int64_t> seed) {
  auto model = usable_model(state);
  TOVI_TRY(model);
  if (!*model) return std::vector<int64_t>{};
  if (seed) {
    auto stmt = prepare(state.db,
        "SELECT e.vec FROM tovi_clip_vectors e JOIN assets a ON a.id=e.asset_id WHERE e.asset_id=? AND "
        "e.revision=? AND e.vec IS NOT NULL AND e.mtime=a.mtime AND a.status=1 AND a.missing=0");
    TOVI_TRY(stmt);
    stmt->bind(1, *seed).bind(2, (*model)->vector_revision);
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) return std::vector<int64_t>{};
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt->get(), 0));
    std::vector<float> query(static_cast<size_t>(sqlite3_column_bytes(stmt->get(), 0)) / 4);
    for (size_t i = 0; i < query.size(); ++i) query[i] = stored_float(blob + 4 * i);
    auto scored = score_clip_vectors(state, (*model)->vector_revision, query);
    TOVI_TRY(scored);
    return first_ids(*scored, kSimilarHits);
  }
  if (trim_unicode_space_view(text).empty()) return std::vector<int64_t>{};
  auto embedded = clip_embed_text(state, (*model)->folder, text);
  TOVI_TRY(embedded);
  auto scored = score_clip_vectors(state, (*model)->vector_revision, *embedded);
  TOVI_TRY(scored);
  return text_hits(*scored);
}

}  // namespace tovi
