#include "core/models/visual_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/models/clip_helper.h"
#include "core/models/clip_index.h"
#include "core/models/visual_ai.h"
#include "core/models/visual_ai_settings.h"
#include "shared/base64.h"
#include "shared/files.h"
#include "shared/formats/byte_reader.h"
#include "shared/parallel.h"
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

// One little-endian float of a stored vector.
float stored_float(const unsigned char* at) {
  return std::bit_cast<float>(le32_at(std::string_view(reinterpret_cast<const char*>(at), 4), 0).value_or(0));
}

// The vectors of one revision as a query scores them, read once from the
// database: the rows in blocks of eight, each block dimension by dimension
// (eight floats of one dimension side by side), so that one SIMD lane sums
// one row's products in index order, just as the per-row loop does, and the
// scores come out bit for bit the same.
constexpr size_t kDims = 512;
constexpr size_t kLanes = 8;
constexpr size_t kBlockFloats = kDims * kLanes;

struct ClipMatrix {
  std::string database;
  std::string revision;
  int64_t token = 0;
  std::vector<int64_t> ids;
  std::vector<float> blocks;  // ceil(rows / 8) blocks, unused lanes zero
};

struct MatrixCache {
  std::mutex lock;
  std::shared_ptr<const ClipMatrix> matrix;
};

// Never destroyed: a query on another thread may still hold it at exit.
MatrixCache& matrix_cache() {
  static auto* cache = new MatrixCache;
  return *cache;
}

std::string database_name(Connection& db) {
  const char* name = sqlite3_db_filename(db.get(), "main");
  return name ? name : "";
}

// The eligible current vectors of the revision, or none when a stored
// vector is not 512 floats (then only the per-row road scores them alike).
Result<std::shared_ptr<const ClipMatrix>> read_matrix(Connection& db, std::string_view vector_revision) {
  auto matrix = std::make_shared<ClipMatrix>();
  matrix->database = database_name(db);
  matrix->revision = std::string(vector_revision);
  auto before = clip_vectors_token(db);
  TOVI_TRY(before);
  // The kept count of the rows, so that the blocks are allocated once.
  auto counts = read_clip_index_counts(db, vector_revision);
  TOVI_TRY(counts);
  const auto expected = static_cast<size_t>(std::max<int64_t>(counts->done, 0));
  matrix->ids.reserve(expected);
  matrix->blocks.reserve((expected + kLanes - 1) / kLanes * kBlockFloats);
  auto stmt =
      prepare(db,
              "SELECT a.id,e.vec FROM assets a JOIN tovi_clip_vectors e ON e.asset_id=a.id WHERE e.revision=? AND "
              "e.mtime=a.mtime AND e.vec IS NOT NULL AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video')");
  TOVI_TRY(stmt);
  stmt->bind(1, vector_revision);
  bool uniform = true;
  for (;;) {
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) break;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt->get(), 1));
    if (static_cast<size_t>(sqlite3_column_bytes(stmt->get(), 1)) != kDims * 4) {
      uniform = false;
      continue;
    }
    const size_t index = matrix->ids.size();
    if (index % kLanes == 0) matrix->blocks.resize(matrix->blocks.size() + kBlockFloats, 0.0f);
    float* block = matrix->blocks.data() + (index / kLanes) * kBlockFloats + index % kLanes;
    for (size_t d = 0; d < kDims; ++d) block[d * kLanes] = stored_float(blob + 4 * d);
    matrix->ids.push_back(stmt->int64(0));
  }
  if (!uniform) return std::shared_ptr<const ClipMatrix>();
  auto after = clip_vectors_token(db);
  TOVI_TRY(after);
  // A write between the two reads may or may not be in the rows: they
  // answer this query but are not kept.
  matrix->token = *before == *after ? *after : 0;
  return std::shared_ptr<const ClipMatrix>(std::move(matrix));
}

// The kept vectors when the database has not changed them since, else
// those read now (kept for the next query).
Result<std::shared_ptr<const ClipMatrix>> current_matrix(Connection& db, std::string_view vector_revision) {
  auto token = clip_vectors_token(db);
  TOVI_TRY(token);
  const std::string database = database_name(db);
  MatrixCache& cache = matrix_cache();
  {
    std::lock_guard hold(cache.lock);
    const auto& kept = cache.matrix;
    if (kept && kept->token != 0 && kept->token == *token && kept->revision == vector_revision &&
        kept->database == database && !database.empty())
      return kept;
  }
  auto read = read_matrix(db, vector_revision);
  TOVI_TRY(read);
  if (*read && (*read)->token != 0) {
    std::lock_guard hold(cache.lock);
    cache.matrix = *read;
  }
  return read;
}

// Scores of blocks [first, last): the products of each row summed in a
// float in index order over the first `terms` dimensions.
void score_blocks_plain(const float* blocks, size_t first, size_t last, const float* query, size_t terms,
                        float* scores) {
  for (size_t b = first; b < last; ++b) {
    const float* block = blocks + b * kBlockFloats;
    float sums[kLanes] = {};
    for (size_t d = 0; d < terms; ++d)
      for (size_t lane = 0; lane < kLanes; ++lane) sums[lane] += block[d * kLanes + lane] * query[d];
    std::memcpy(scores + b * kLanes, sums, sizeof sums);
  }
}

#if defined(__x86_64__)
// The same with eight lanes an instruction: a multiply and an add, never
// fused, so that each product is rounded as the plain loop rounds it.
__attribute__((target("avx2"))) void score_blocks_avx2(const float* blocks, size_t first, size_t last,
                                                       const float* query, size_t terms, float* scores) {
  size_t b = first;
  for (; b + 2 <= last; b += 2) {
    const float* x = blocks + b * kBlockFloats;
    const float* y = x + kBlockFloats;
    __m256 sx = _mm256_setzero_ps(), sy = _mm256_setzero_ps();
    for (size_t d = 0; d < terms; ++d) {
      const __m256 q = _mm256_broadcast_ss(query + d);
      sx = _mm256_add_ps(sx, _mm256_mul_ps(_mm256_loadu_ps(x + d * kLanes), q));
      sy = _mm256_add_ps(sy, _mm256_mul_ps(_mm256_loadu_ps(y + d * kLanes), q));
    }
    _mm256_storeu_ps(scores + b * kLanes, sx);
    _mm256_storeu_ps(scores + (b + 1) * kLanes, sy);
  }
  if (b < last) score_blocks_plain(blocks, b, last, query, terms, scores);
}
#endif

// Every row's score, in row order, on up to eight threads.
std::vector<float> score_matrix(const ClipMatrix& matrix, const std::vector<float>& query) {
  const size_t rows = matrix.ids.size();
  const size_t block_count = (rows + kLanes - 1) / kLanes;
  std::vector<float> scores(block_count * kLanes);
  const size_t terms = std::min(kDims, query.size());
  auto* score = &score_blocks_plain;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) score = &score_blocks_avx2;
#endif
  // Chunks of 64 blocks (1 MiB of vectors) keep the threads busy to the end.
  constexpr size_t kChunk = 64;
  const size_t chunks = (block_count + kChunk - 1) / kChunk;
  for_each_index_parallel(chunks, 8, [&](size_t chunk) {
    const size_t first = chunk * kChunk;
    score(matrix.blocks.data(), first, std::min(block_count, first + kChunk), query.data(), terms, scores.data());
  });
  scores.resize(rows);
  return scores;
}

// True when a is listed before b: the higher total-order key, then the
// lower id.
bool listed_before(int32_t key_a, int64_t id_a, int32_t key_b, int64_t id_b) {
  return key_a != key_b ? key_a > key_b : id_a < id_b;
}

// The first `limit` rows in list order, kept in a heap whose top is the
// last of those kept so far.
std::vector<ScoredAsset> best_rows(const ClipMatrix& matrix, const std::vector<float>& scores, size_t limit) {
  struct Entry {
    int32_t key;
    int64_t id;
    float score;
  };
  const auto later = [](const Entry& a, const Entry& b) { return listed_before(a.key, a.id, b.key, b.id); };
  std::vector<Entry> heap;
  heap.reserve(limit);
  if (limit > 0) {
    for (size_t row = 0; row < scores.size(); ++row) {
      const Entry entry{total_order_key(scores[row]), matrix.ids[row], scores[row]};
      if (heap.size() < limit) {
        heap.push_back(entry);
        std::push_heap(heap.begin(), heap.end(), later);
      } else if (listed_before(entry.key, entry.id, heap.front().key, heap.front().id)) {
        std::pop_heap(heap.begin(), heap.end(), later);
        heap.back() = entry;
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  }
  std::vector<ScoredAsset> best;
  best.reserve(heap.size());
  for (const Entry& entry : heap) best.push_back(ScoredAsset{entry.id, entry.score});
  sort_scored(best);
  return best;
}

// The scores in list order (highest total-order key first), by a radix
// sort of their keys: the sums of a text search run over them in this order.
std::vector<float> scores_in_list_order(const std::vector<float>& scores) {
  std::vector<uint32_t> keys(scores.size()), spare(scores.size());
  // Descending signed keys are ascending keys of the complement.
  for (size_t i = 0; i < scores.size(); ++i)
    keys[i] = ~(static_cast<uint32_t>(total_order_key(scores[i])) ^ 0x80000000u);
  for (int shift = 0; shift < 32; shift += 8) {
    size_t counts[257] = {};
    for (uint32_t key : keys) ++counts[((key >> shift) & 0xff) + 1];
    for (size_t i = 1; i < 257; ++i) counts[i] += counts[i - 1];
    for (uint32_t key : keys) spare[counts[(key >> shift) & 0xff]++] = key;
    keys.swap(spare);
  }
  std::vector<float> ordered(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto key = static_cast<int32_t>(~keys[i] ^ 0x80000000u);
    // The key of a float is its own inverse.
    ordered[i] = std::bit_cast<float>(key ^ ((key >> 31) & 0x7fffffff));
  }
  return ordered;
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
  auto scored = best_clip_vectors(state, (*model)->vector_revision, *embedded, kImageHits);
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

// The ids of a text search: those scoring at least the threshold, at most
// the limit (both from the spread of all scores).
std::vector<int64_t> text_search_hits(const std::vector<ScoredAsset>& scored) {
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

void sort_scored(std::vector<ScoredAsset>& scored) {
  std::sort(scored.begin(), scored.end(), [](const ScoredAsset& a, const ScoredAsset& b) {
    const int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
    if (ka != kb) return ka > kb;
    return a.id < b.id;
  });
}

Result<std::vector<ScoredAsset>> score_clip_vectors(AppState& state, std::string_view vector_revision,
                                                    const std::vector<float>& query) {
  auto stmt =
      prepare(state.db,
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

Result<std::vector<ScoredAsset>> best_clip_vectors(AppState& state, std::string_view vector_revision,
                                                   const std::vector<float>& query, size_t limit) {
  auto matrix = current_matrix(state.db, vector_revision);
  TOVI_TRY(matrix);
  if (!*matrix) {
    auto scored = score_clip_vectors(state, vector_revision, query);
    TOVI_TRY(scored);
    if (scored->size() > limit) scored->resize(limit);
    return scored;
  }
  return best_rows(**matrix, score_matrix(**matrix, query), limit);
}

Result<std::vector<int64_t>> clip_text_hits(AppState& state, std::string_view vector_revision,
                                            const std::vector<float>& query) {
  auto matrix = current_matrix(state.db, vector_revision);
  TOVI_TRY(matrix);
  if (!*matrix) {
    auto scored = score_clip_vectors(state, vector_revision, query);
    TOVI_TRY(scored);
    return text_search_hits(*scored);
  }
  const ClipMatrix& rows = **matrix;
  const std::vector<float> scores = score_matrix(rows, query);
  const size_t n = scores.size();
  if (n <= 60) {
    std::vector<ScoredAsset> scored;
    for (size_t row = 0; row < n; ++row) scored.push_back(ScoredAsset{rows.ids[row], scores[row]});
    sort_scored(scored);
    return text_search_hits(scored);
  }
  // The mean and spread summed in list order, as text_search_hits sums
  // them; then the rows at or above the threshold, in list order.
  const std::vector<float> ordered = scores_in_list_order(scores);
  float sum = 0.0f;
  for (float score : ordered) sum += score;
  const float mean = sum / static_cast<float>(n);
  float squares = 0.0f;
  for (float score : ordered) squares += (score - mean) * (score - mean);
  const float threshold = mean + 1.5f * std::sqrt(squares / static_cast<float>(n));
  std::vector<ScoredAsset> above;
  for (size_t row = 0; row < n; ++row)
    if (scores[row] >= threshold) above.push_back(ScoredAsset{rows.ids[row], scores[row]});
  if (above.size() > kTextHits) {
    std::nth_element(above.begin(), above.begin() + kTextHits, above.end(),
                     [](const ScoredAsset& a, const ScoredAsset& b) {
                       return listed_before(total_order_key(a.score), a.id, total_order_key(b.score), b.id);
                     });
    above.resize(kTextHits);
  }
  sort_scored(above);
  return first_ids(above, kTextHits);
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
    auto scored = best_clip_vectors(state, (*model)->vector_revision, query, kSimilarHits);
    TOVI_TRY(scored);
    return first_ids(*scored, kSimilarHits);
  }
  if (trim_unicode_space_view(text).empty()) return std::vector<int64_t>{};
  auto embedded = clip_embed_text(state, (*model)->folder, text);
  TOVI_TRY(embedded);
  return clip_text_hits(state, (*model)->vector_revision, *embedded);
}

}  // namespace tovi
