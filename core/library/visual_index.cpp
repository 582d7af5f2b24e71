#include "core/library/visual_index.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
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

// Why the candidate search below drops no pair that scores within the
// limit. The score is shape + S / 195840 with S the sum of |a_i - b_i| over
// the 768 bytes. For any split of the bytes into groups G, the triangle
// inequality in each group gives
//   sum over G of |sum_{i in G} a_i - sum_{i in G} b_i|  <=  S,
// so the distance of the byte totals (one group) and the distance of the 48
// block sums (4x4 pixels of one channel each) are lower bounds of S. The
// block sums are kept as B >> 4; with B = 16q + r (0 <= r < 16),
// |B - B'| >= 16|q - q'| - 15, so 16 x (coarse distance) - 720 is one too.
// The shape 0.2 |ln(a / c)| equals 0.2 |ln a - ln c| up to rounding, and the
// prints are filed by ln(aspect) in slices of kAspectSlice, so a whole slice
// is at least the slice's distance from ln a away in shape. A bound is
// compared with the room the shape leaves below the limit plus one byte,
// which covers every rounding of the score's own arithmetic: a print whose
// bound exceeds it scores above the limit. What survives is scored exactly
// as one-by-one scoring scores it, aspect band included.
constexpr double kAspectSlice = 0.02;
constexpr double kLogBand = 0.34;     // ln of the band's ends
constexpr double kRoundSlack = 1e-9;  // far above any rounding of ln and /
constexpr size_t kCoarseBytes = 64;   // 48 block sums and 16 zero bytes

// The room below the limit left by a shape of at least `shape`, in bytes
// of S, with the slack for rounding.
double byte_room(double shape) { return (kMaxVisualScore - shape) * kMaxByteDistance + 1.0; }

// Aspects whose band and logarithm are ordinary numbers; other aspects
// (zero, negative, infinite, next to zero) are compared with every print the
// plain way.
bool regular_aspect(double aspect) { return aspect >= 1e-300 && aspect <= 1e300; }

int64_t slice_of(double log_aspect) { return static_cast<int64_t>(std::floor(log_aspect / kAspectSlice)); }

void coarse_of(std::string_view print, unsigned char* out, int64_t& total) {
  const PrintSums sums = print_sums(print);
  std::fill(out, out + kCoarseBytes, 0);
  for (size_t k = 0; k < kSumBlocks; ++k) out[k] = static_cast<unsigned char>(sums.blocks[k] >> 4);
  total = sums.total;
}

// What the search keeps of each print, worked out once: whether it can be
// paired (and whether its aspect is an ordinary number), its aspect slice,
// byte total and coarse block sums.
struct PrintFacts {
  enum Kind : unsigned char { kUnpairable, kRegular, kIrregular };
  std::vector<Kind> kinds;
  std::vector<double> log_aspects;
  std::vector<int64_t> slices;
  std::vector<int64_t> totals;
  std::vector<unsigned char> coarse;  // kCoarseBytes a print
};

constexpr size_t kChunk = 2048;  // prints a thread takes at a time
constexpr size_t kNoPosition = static_cast<size_t>(-1);

PrintFacts facts_of(const std::vector<StoredPrint>& prints) {
  PrintFacts facts;
  const size_t count = prints.size();
  facts.kinds.assign(count, PrintFacts::kUnpairable);
  facts.log_aspects.assign(count, 0);
  facts.slices.assign(count, 0);
  facts.totals.assign(count, 0);
  facts.coarse.assign(count * kCoarseBytes, 0);
  for_each_index_parallel((count + kChunk - 1) / kChunk, 8, [&](size_t chunk) {
    for (size_t i = chunk * kChunk; i < std::min(count, (chunk + 1) * kChunk); ++i) {
      if (!pairable(prints[i])) continue;
      if (!regular_aspect(*prints[i].aspect)) {
        facts.kinds[i] = PrintFacts::kIrregular;
        continue;
      }
      facts.kinds[i] = PrintFacts::kRegular;
      facts.log_aspects[i] = std::log(*prints[i].aspect);
      facts.slices[i] = slice_of(facts.log_aspects[i]);
      coarse_of(prints[i].print, &facts.coarse[i * kCoarseBytes], facts.totals[i]);
    }
  });
  return facts;
}

// The pairable prints in the order of (aspect slice, byte total), in
// columns, each slice a run of positions; the prints themselves are copied
// in that order, so that the candidates of one window lie together.
struct PrintTable {
  struct Run {
    int64_t slice;
    size_t begin, end;
  };
  std::vector<Run> runs;
  std::vector<double> aspects;
  std::vector<int64_t> totals;
  std::vector<int64_t> ids;
  std::vector<unsigned char> coarse;  // kCoarseBytes a print
  std::vector<char> bytes;            // kVisualPrintBytes a print
  std::vector<size_t> irregular;      // pairable prints with an odd aspect
  std::vector<size_t> positions;      // of each print in the table (the others: none)

  std::string_view print_at(size_t at) const { return {&bytes[at * kVisualPrintBytes], kVisualPrintBytes}; }
};

PrintTable build_print_table(const std::vector<StoredPrint>& prints, const PrintFacts& facts) {
  PrintTable table;
  struct Key {
    int64_t slice, total;
    size_t index;
    bool operator<(const Key& other) const {
      return std::tie(slice, total, index) < std::tie(other.slice, other.total, other.index);
    }
  };
  std::vector<Key> keys;
  for (size_t i = 0; i < prints.size(); ++i) {
    if (facts.kinds[i] == PrintFacts::kRegular) keys.push_back({facts.slices[i], facts.totals[i], i});
    if (facts.kinds[i] == PrintFacts::kIrregular) table.irregular.push_back(i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<size_t> order(keys.size());
  for (size_t at = 0; at < keys.size(); ++at) order[at] = keys[at].index;
  const size_t count = order.size();
  table.positions.assign(prints.size(), kNoPosition);
  for (size_t at = 0; at < count; ++at) {
    table.positions[order[at]] = at;
    const int64_t slice = facts.slices[order[at]];
    if (table.runs.empty() || table.runs.back().slice != slice) table.runs.push_back({slice, at, at});
    ++table.runs.back().end;
  }
  table.aspects.resize(count);
  table.totals.resize(count);
  table.ids.resize(count);
  table.coarse.resize(count * kCoarseBytes);
  table.bytes.resize(count * kVisualPrintBytes);
  for_each_index_parallel((count + kChunk - 1) / kChunk, 8, [&](size_t chunk) {
    for (size_t at = chunk * kChunk; at < std::min(count, (chunk + 1) * kChunk); ++at) {
      const size_t i = order[at];
      table.aspects[at] = *prints[i].aspect;
      table.totals[at] = facts.totals[i];
      table.ids[at] = prints[i].id;
      std::copy_n(&facts.coarse[i * kCoarseBytes], kCoarseBytes, &table.coarse[at * kCoarseBytes]);
      std::copy_n(prints[i].print.data(), kVisualPrintBytes, &table.bytes[at * kVisualPrintBytes]);
    }
  });
  return table;
}

// Appends the positions in [begin, end) whose coarse distance from `own` is
// at most `most`: the loop that sees every candidate.
using CoarseScan = void (*)(const unsigned char* own, const unsigned char* coarse, size_t begin, size_t end,
                            uint32_t most, std::vector<size_t>& out);

void coarse_scan_plain(const unsigned char* own, const unsigned char* coarse, size_t begin, size_t end, uint32_t most,
                       std::vector<size_t>& out) {
  for (size_t at = begin; at < end; ++at)
    if (byte_distance(own, coarse + at * kCoarseBytes, kCoarseBytes) <= most) out.push_back(at);
}

#if defined(__x86_64__)
// Four candidates at a time: each SAD word holds at most 2 x 8 x 255, so the
// four candidates' words fit side by side in 16-bit fields of one word, and
// one horizontal sum gives their four distances (each at most 48 x 255).
__attribute__((target("avx2"))) __m256i coarse_words_avx2(__m256i low, __m256i high, const unsigned char* other) {
  return _mm256_add_epi64(_mm256_sad_epu8(low, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(other))),
                          _mm256_sad_epu8(high, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(other + 32))));
}

__attribute__((target("avx2"))) void coarse_scan_avx2(const unsigned char* own, const unsigned char* coarse,
                                                      size_t begin, size_t end, uint32_t most,
                                                      std::vector<size_t>& out) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(own));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(own + 32));
  const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(std::min<uint32_t>(most, 32767)));
  size_t at = begin;
  for (; at + 4 <= end; at += 4) {
    const unsigned char* other = coarse + at * kCoarseBytes;
    const __m256i packed =
        _mm256_or_si256(_mm256_or_si256(coarse_words_avx2(low, high, other),
                                        _mm256_slli_epi64(coarse_words_avx2(low, high, other + kCoarseBytes), 16)),
                        _mm256_or_si256(_mm256_slli_epi64(coarse_words_avx2(low, high, other + 2 * kCoarseBytes), 32),
                                        _mm256_slli_epi64(coarse_words_avx2(low, high, other + 3 * kCoarseBytes), 48)));
    const __m128i half = _mm_add_epi16(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
    const __m128i sums = _mm_add_epi16(half, _mm_unpackhi_epi64(half, half));
    const int over = _mm_movemask_epi8(_mm_cmpgt_epi16(sums, limit)) & 0xFF;
    if (over == 0xFF) continue;
    for (size_t k = 0; k < 4; ++k)
      if (!(over >> (2 * k) & 1)) out.push_back(at + k);
  }
  for (; at < end; ++at)
    if (byte_distance(own, coarse + at * kCoarseBytes, kCoarseBytes) <= most) out.push_back(at);
}
#endif

// The sum of absolute differences of two whole prints.
using PrintDistance = int64_t (*)(const char* a, const char* b);

int64_t print_distance_plain(const char* a, const char* b) {
  return byte_distance(reinterpret_cast<const unsigned char*>(a), reinterpret_cast<const unsigned char*>(b),
                       kVisualPrintBytes);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) int64_t print_distance_avx2(const char* a, const char* b) {
  __m256i sum = _mm256_setzero_si256();
  for (size_t i = 0; i < kVisualPrintBytes; i += 32)
    sum = _mm256_add_epi64(sum, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i))));
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  return _mm_cvtsi128_si64(_mm_add_epi64(half, _mm_unpackhi_epi64(half, half)));
}
#endif

// The loops of the search, AVX2 where the processor has it and `wide`.
struct Kernels {
  CoarseScan scan;
  PrintDistance distance;
};

Kernels pick_kernels(bool wide) {
#if defined(__x86_64__)
  if (wide && __builtin_cpu_supports("avx2")) return {coarse_scan_avx2, print_distance_avx2};
#endif
  (void)wide;
  return {coarse_scan_plain, print_distance_plain};
}

// One print to find pairs for, with what the search needs of it.
struct Query {
  size_t slot = 0;      // position in the answer
  size_t position = 0;  // in the table
  const StoredPrint* own = nullptr;
  double log_aspect = 0;
  int64_t slice = 0;
  int64_t total = 0;
  alignas(32) std::array<unsigned char, kCoarseBytes> coarse{};
};

// A range of table positions whose byte totals are close enough, and the
// most coarse distance a candidate in it may have.
struct Window {
  size_t begin, end;
  uint32_t most;
};

// `after`: positions before it are left out (their prints look the other
// way).
std::vector<Window> windows_of(const PrintTable& table, const Query& query, size_t after) {
  std::vector<Window> windows;
  const double la = query.log_aspect;
  const int64_t first = slice_of(la - kLogBand - kRoundSlack), last = slice_of(la + kLogBand + kRoundSlack);
  auto run = std::lower_bound(table.runs.begin(), table.runs.end(), first,
                              [](const PrintTable::Run& r, int64_t slice) { return r.slice < slice; });
  for (; run != table.runs.end() && run->slice <= last; ++run) {
    const double from = static_cast<double>(run->slice) * kAspectSlice, to = from + kAspectSlice;
    const double apart = std::max({0.0, from - la, la - to});
    const double room = byte_room(0.2 * std::max(0.0, apart - kRoundSlack));
    if (room < 0) continue;
    const auto reach = static_cast<int64_t>(std::floor(room));
    const auto begin = table.totals.begin() + static_cast<std::ptrdiff_t>(run->begin);
    const auto end = table.totals.begin() + static_cast<std::ptrdiff_t>(run->end);
    if (run->end <= after) continue;
    const auto first_at = begin + static_cast<std::ptrdiff_t>(std::max(run->begin, after) - run->begin);
    const auto low = std::lower_bound(first_at, end, query.total - reach);
    const auto high = std::upper_bound(low, end, query.total + reach);
    if (low == high) continue;
    windows.push_back({static_cast<size_t>(low - table.totals.begin()),
                       static_cast<size_t>(high - table.totals.begin()),
                       static_cast<uint32_t>(std::floor((room + 720.0) / 16.0))});
  }
  return windows;
}

// Scores `own` against a candidate the way one-by-one scoring does: the
// aspect band, then the exact score.
std::optional<double> score_candidate(int64_t own_id, double own_aspect, std::string_view own_print, int64_t id,
                                      double aspect, std::string_view print) {
  if (id == own_id || !(aspect >= own_aspect * kAspectBandLow && aspect <= own_aspect * kAspectBandHigh))
    return std::nullopt;
  return visual_pair_score(own_aspect, own_print, aspect, print);
}

// The same for two prints of 768 bytes whose distance is known: the score
// is computed with visual_pair_score's own expression, and its early stops
// only ever drop a score over the limit, which this drops too. A distance
// over the limit on its own needs no shape (which is never negative).
std::optional<double> exact_score(int64_t own_id, double own_aspect, int64_t id, double aspect, int64_t distance) {
  if (id == own_id || !(aspect >= own_aspect * kAspectBandLow && aspect <= own_aspect * kAspectBandHigh) ||
      static_cast<double>(distance) / kMaxByteDistance > kMaxVisualScore)
    return std::nullopt;
  const double shape = 0.2 * std::fabs(std::log(own_aspect / aspect));
  const double score = shape + static_cast<double>(distance) / kMaxByteDistance;
  if (score > kMaxVisualScore) return std::nullopt;
  return score;
}

void score_candidate(const StoredPrint& own, int64_t id, double aspect, std::string_view print,
                     std::vector<FoundPair>& pairs) {
  if (auto score = score_candidate(own.id, *own.aspect, own.print, id, aspect, print)) pairs.push_back({id, *score});
}

// Where the pairs go. When every filed print is searched once, a pair is
// looked at only from the print filed first, which scores it both ways, so
// a group also finds pairs of prints other threads search: a group gathers
// its pairs and hands them over a stripe of answers at a time, each under
// that stripe's lock.
struct PairSink {
  std::vector<std::vector<FoundPair>>& found;
  const std::vector<size_t>* slot_at = nullptr;  // table position -> answer, when both ways
  std::array<std::mutex, 256>* stripes = nullptr;
};

struct GroupPairs {
  const PairSink& sink;
  std::vector<std::pair<size_t, FoundPair>> gathered;

  void add(size_t slot, FoundPair pair) {
    if (sink.stripes)
      gathered.emplace_back(slot, pair);
    else
      sink.found[slot].push_back(pair);
  }
  void hand_over() {
    if (gathered.empty()) return;
    // Laid out by stripe (a counting sort), then one lock a stripe.
    const size_t stripes = sink.stripes->size();
    std::vector<size_t> starts(stripes + 1, 0);
    for (const auto& item : gathered) ++starts[item.first % stripes + 1];
    for (size_t k = 0; k < stripes; ++k) starts[k + 1] += starts[k];
    std::vector<std::pair<size_t, FoundPair>> laid(gathered.size());
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    for (const auto& item : gathered) laid[next[item.first % stripes]++] = item;
    for (size_t k = 0; k < stripes; ++k) {
      if (starts[k] == starts[k + 1]) continue;
      std::lock_guard lock((*sink.stripes)[k]);
      for (size_t at = starts[k]; at < starts[k + 1]; ++at) sink.found[laid[at].first].push_back(laid[at].second);
    }
    gathered.clear();
  }
};

// Finds the pairs of a few queries close together in the table's order at
// once: the candidates are read a tile at a time, and each tile is held in
// the cache while every query of the group goes through it.
void find_group(const PrintTable& table, const std::vector<StoredPrint>& prints, const std::vector<Query>& group,
                const Kernels& kernels, const PairSink& sink, VisualPairStats& stats) {
  constexpr size_t kTile = 256;
  GroupPairs pairs{sink, {}};
  std::vector<std::vector<Window>> windows;
  std::vector<std::pair<size_t, size_t>> spans;
  for (const Query& query : group) {
    windows.push_back(windows_of(table, query, sink.slot_at ? query.position + 1 : 0));
    for (const Window& w : windows.back()) {
      spans.emplace_back(w.begin, w.end);
      stats.candidates += w.end - w.begin;
    }
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::vector<size_t>> survivors(group.size());
  std::vector<size_t> cursor(group.size(), 0);
  size_t done = 0;  // positions below this were tiled already
  for (const auto& [span_begin, span_end] : spans) {
    for (size_t tile = std::max(span_begin, done); tile < span_end; tile += kTile) {
      const size_t tile_end = std::min(tile + kTile, span_end);
      for (size_t q = 0; q < group.size(); ++q) {
        const std::vector<Window>& mine = windows[q];
        while (cursor[q] < mine.size() && mine[cursor[q]].end <= tile) ++cursor[q];
        for (size_t w = cursor[q]; w < mine.size() && mine[w].begin < tile_end; ++w) {
          const size_t from = std::max(mine[w].begin, tile), to = std::min(mine[w].end, tile_end);
          if (from < to)
            kernels.scan(group[q].coarse.data(), table.coarse.data(), from, to, mine[w].most, survivors[q]);
        }
      }
    }
    done = std::max(done, span_end);
  }
  for (size_t q = 0; q < group.size(); ++q) {
    const StoredPrint& own = *group[q].own;
    const size_t slot = group[q].slot;
    stats.scored += survivors[q].size();
    for (size_t at : survivors[q]) {
      const int64_t distance = kernels.distance(own.print.data(), table.print_at(at).data());
      if (auto score = exact_score(own.id, *own.aspect, table.ids[at], table.aspects[at], distance))
        pairs.add(slot, {table.ids[at], *score});
      if (!sink.slot_at) continue;
      if (auto score = exact_score(table.ids[at], table.aspects[at], own.id, *own.aspect, distance))
        pairs.add((*sink.slot_at)[at], {own.id, *score});
    }
    std::vector<FoundPair> odd;
    for (size_t i : table.irregular) score_candidate(own, prints[i].id, *prints[i].aspect, prints[i].print, odd);
    for (const FoundPair& pair : odd) pairs.add(slot, pair);
    stats.scored += table.irregular.size();
  }
  pairs.hand_over();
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
                                                      const std::vector<size_t>& scored,
                                                      const VisualPairSearch& search) {
  const auto started = std::chrono::steady_clock::now();
  const PrintFacts facts = facts_of(prints);
  const PrintTable table = build_print_table(prints, facts);
  const Kernels kernels = pick_kernels(search.wide_kernel);

  // The queries in the table's order, so that a group's windows overlap;
  // those with an odd aspect go through every print the plain way.
  std::vector<Query> queries;
  std::vector<size_t> odd;
  for (size_t n = 0; n < scored.size(); ++n) {
    const size_t i = scored[n];
    if (facts.kinds[i] == PrintFacts::kIrregular) odd.push_back(n);
    if (facts.kinds[i] != PrintFacts::kRegular) continue;
    Query query;
    query.slot = n;
    query.own = &prints[i];
    query.log_aspect = facts.log_aspects[i];
    query.slice = facts.slices[i];
    query.total = facts.totals[i];
    query.position = table.positions[i];
    std::copy_n(&facts.coarse[i * kCoarseBytes], kCoarseBytes, query.coarse.data());
    queries.push_back(query);
  }
  // Every filed print searched once (a whole scan of fresh prints): each
  // pair is looked at from one side only.
  std::vector<size_t> slot_at(table.ids.size(), kNoPosition);
  bool both_ways = queries.size() == table.ids.size();
  for (const Query& query : queries) {
    both_ways = both_ways && slot_at[query.position] == kNoPosition;
    slot_at[query.position] = query.slot;
  }
  std::sort(queries.begin(), queries.end(), [](const Query& a, const Query& b) {
    return std::tie(a.slice, a.total, a.slot) < std::tie(b.slice, b.total, b.slot);
  });
  const auto searching = std::chrono::steady_clock::now();

  constexpr size_t kGroup = 32;
  std::vector<std::vector<FoundPair>> found(scored.size());
  std::array<std::mutex, 256> stripes;
  const PairSink sink{found, both_ways ? &slot_at : nullptr, both_ways ? &stripes : nullptr};
  std::mutex counting;
  VisualPairStats stats;
  const size_t groups = (queries.size() + kGroup - 1) / kGroup;
  for_each_index_parallel(groups + odd.size(), 8, [&](size_t g) {
    VisualPairStats mine;
    if (g < groups) {
      const auto first = queries.begin() + static_cast<std::ptrdiff_t>(g * kGroup);
      const std::vector<Query> group(
          first, first + static_cast<std::ptrdiff_t>(std::min(kGroup, queries.size() - g * kGroup)));
      find_group(table, prints, group, kernels, sink, mine);
    } else {
      const size_t n = odd[g - groups];
      const StoredPrint& own = prints[scored[n]];
      for (size_t i = 0; i < prints.size(); ++i)
        if (pairable(prints[i])) score_candidate(own, prints[i].id, *prints[i].aspect, prints[i].print, found[n]);
      mine.candidates = mine.scored = prints.size();
    }
    std::lock_guard lock(counting);
    stats.candidates += mine.candidates;
    stats.scored += mine.scored;
  });
  for_each_index_parallel((found.size() + kChunk - 1) / kChunk, 8, [&](size_t chunk) {
    for (size_t n = chunk * kChunk; n < std::min(found.size(), (chunk + 1) * kChunk); ++n)
      std::sort(found[n].begin(), found[n].end(),
                [](const FoundPair& a, const FoundPair& b) { return a.other < b.other; });
  });
  for (const std::vector<FoundPair>& pairs : found) stats.pairs += pairs.size();
  if (search.stats) {
    stats.table_ms = std::chrono::duration<double, std::milli>(searching - started).count();
    stats.search_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - searching).count();
    *search.stats = stats;
  }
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
