// The visual half of the duplicate index: scoring one image's print against
// the stored prints of similar shape into native_visual_pairs, and the scans
// that print and score every image that needs it, in the request
// ("reviewScan") or on one background thread ("reviewStart"). The duplicate
// review reads the pairs, the scan status, and runs the scoring as catch-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// Pairs scoring above this are never stored; the review filters below it.
inline constexpr double kMaxVisualScore = 0.24;

// The score of two prints (768 bytes each) of the given aspects: a fifth of
// |ln(aspect ratio)| plus the mean absolute byte difference over 255. None
// when a print is not 768 bytes or an aspect is not positive.
std::optional<double> visual_pair_score(double aspect, std::string_view print, double other_aspect,
                                        std::string_view other_print);

// Whether a print (768 bytes) varies enough to be compared: a plain
// picture of one colour would pair with every other of its colour.
bool print_has_detail(std::string_view print);

// Rewrites the pairs of image `id` from its stored print against every
// print within the aspect band, then records `stamp` as scored. Runs in the
// caller's transaction; a failed statement is the error.
Status score_visual_pairs(AppState& state, int64_t id, const std::string& stamp);

// A stored print as scoring sees it: its aspect (none when not a number),
// and whether its image is under the comparable side.
struct StoredPrint {
  int64_t id = 0;
  std::optional<double> aspect;
  bool small = false;
  std::string print;
};

// Every stored print with the size of its image.
Result<std::vector<StoredPrint>> read_stored_prints(AppState& state);

// What a search went through: candidates whose byte totals and shape left
// room under the limit, those of them scored exactly, pairs found, and the
// time spent sorting the prints and searching.
struct VisualPairStats {
  uint64_t candidates = 0;
  uint64_t scored = 0;
  uint64_t pairs = 0;
  double table_ms = 0;
  double search_ms = 0;
};

// `wide_kernel` lets the candidate loop use AVX2 where the processor has
// it (false keeps the portable loop, which finds the same); `stats`, when
// given, receives the search's counts.
struct VisualPairSearch {
  bool wide_kernel = true;
  VisualPairStats* stats = nullptr;
};

// The pairs that score_visual_pairs would find for each of `scored`
// (positions in `prints`) on a library holding exactly these prints: the
// other image's id and the score, by ascending id. The prints are filed by
// aspect and byte total; candidates are those of the aspect band whose byte
// totals and coarse 4x4-pixel block sums leave the distance within the
// limit (lower bounds, which cannot drop a pair within it); they are scored
// exactly, the images in parallel. When `scored` holds every pairable print
// of ordinary aspect once, each pair is looked at from one side only.
struct FoundPair {
  int64_t other = 0;
  double score = 0;
};
std::vector<std::vector<FoundPair>> find_visual_pairs(const std::vector<StoredPrint>& prints,
                                                      const std::vector<size_t>& scored,
                                                      const VisualPairSearch& search = {});

// Rewrites the pairs of each image of `ids`, in this order, as calling
// score_visual_pairs for each in turn would leave them, and records each
// stamp as scored; the prints are read once and scored in memory. Runs in
// the caller's transaction.
Status score_visual_pairs_batch(AppState& state, const std::vector<std::pair<int64_t, std::string>>& ids);

// The stamp under which the pairs of `id` were last scored, if any.
Result<std::optional<std::string>> visual_index_stamp(AppState& state, int64_t id);

// Prints and scores every present image whose scored stamp is not current.
// A print stored under the image's current stamp (by ingest or an earlier
// scan) is reused; the others are made in parallel on the measure pool
// before any write transaction; print, pairs and stamp then go in one short
// transaction per image. Images under 32 pixels a side or with a plain
// print are scored as having no visual pairs. `background` feeds the scan
// status; both kinds of scan feed the progress. Answers {checked, failed,
// running: false}.
Result<Json> build_visual_index(AppState& state, bool background);

// The process-wide state of the background scan.
struct VisualScanStatus {
  bool running = false;
  uint64_t pending = 0;  // images not processed yet
  uint64_t failed = 0;
  uint64_t done = 0;
};

// A copy taken under the status lock.
VisualScanStatus visual_scan_status();

// The progress of the running or last scan, in the request or in the
// background, as nativeProgress shows it while the page waits: images to go
// through, prints made so far, images finished and failed.
struct VisualScanProgress {
  bool running = false;
  uint64_t total = 0;
  uint64_t printed = 0;
  uint64_t done = 0;
  uint64_t failed = 0;
};
VisualScanProgress visual_scan_progress();

// "reviewStart": starts the background scan unless one runs. Fails only
// when the thread cannot be started.
Status start_visual_index_scan();

// The background scan's thread body: its own read-write connection, the
// scan, then the status back to idle.
void visual_index_thread();

}  // namespace tovi
