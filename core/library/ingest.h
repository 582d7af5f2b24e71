// The one road by which files enter the library: index_paths finds or makes
// the covering source, walks the folder and, chunk by chunk, probes new and
// changed files, writes thumbnails, asset rows, classification, duplicate
// keys, full-text and file-index rows. Called by addPaths/dropOnProject (also
// when the import queue replays them), catalogue upkeep, tools and capture.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/library/walk.h"
#include "core/media/media_measure.h"
#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// Adds one file or folder (and all media below it) to the library, linking
// each asset to `project` when given. Answers the ids handled, in processing
// order. A file that vanishes or turns unreadable after the walk is skipped
// (and counted as done in the import progress), not an error; a cancelled
// queued import answers the ids recorded so far with success. Files and
// folders whose names are not UTF-8 are never stored: each is reported with
// its reason and counted in the import signals (note_skipped_entry).
Result<std::vector<int64_t>> index_paths(AppState& state, const std::string& path, std::optional<int64_t> project);

// Called after index_paths or index_path_list added or refreshed assets
// (speech search starts transcribing them); installed by the service.
using MediaAddedHook = void (*)(AppState& state);
void set_media_added_hook(MediaAddedHook hook);

// index_paths for one file whose bytes `measured` describes (measure_media
// ran over them ahead, perhaps under another name). It starts no child
// process, so a caller may hold its own write transaction around it, which
// the add then joins: a tool's output is measured in the tool's work folder
// and added after it moved into the library inside the import transaction.
Result<std::vector<int64_t>> index_measured_file(AppState& state, const std::string& path, MediaMeasure measured);

// One media file for index_measured_files: its path, what measure_media
// found of its bytes (none: the add measures it), and their SHA-256
// (lower-case hex) when the caller hashed them as it wrote the file; empty,
// they are read when needed.
struct MeasuredFile {
  std::string path;
  std::optional<MediaMeasure> measured;
  std::string sha256;
};

// What index_measured_files added: the ids of each file, in the files'
// order, and the assets whose prompt metadata is still to be read.
struct MeasuredAdd {
  std::vector<std::vector<int64_t>> ids;
  std::vector<int64_t> scan_later;
};

// index_measured_file over many files as one run, in order, so that rows
// and ids come as if each were added by itself, one after another, with the
// work per file that one run shares done once. A caller holding a write
// transaction around it is left reading the files' prompt metadata
// (scan_prompt_metadata_batch over `scan_later` once its transaction
// committed), so that its transaction holds only the rows. Files without a
// measure are measured here as index_paths measures, on the pool, the next
// chunk's while this one is written; without a transaction of the
// caller's, each chunk is then a write transaction of its own, so other
// writers wait for one chunk's rows at a time, and its files' prompt
// metadata is read after its commit (`scan_later` stays empty). Each
// file's source is made in its chunk's transaction.
Result<MeasuredAdd> index_measured_files(AppState& state, std::vector<MeasuredFile> files);

// index_paths over several paths in order, as one run of chunks, so that
// files named one by one are measured together (a queued import still
// takes them one at a time). A path that cannot be read ends the list: the
// paths before it are added, then its error is the answer.
Result<std::vector<int64_t>> index_path_list(AppState& state, const std::vector<std::string>& paths,
                                             std::optional<int64_t> project);

// What this build reads media with: its version and which of the helper
// readers it finds. A file that could not be read is tried again by the
// background pass once this changes (or the file does).
std::string media_readers(const AppState& state);

// Files per chunk, and so per write transaction and per step of the
// import progress: four for each thread of the measure pool.
size_t ingest_chunk_files();

// Whether an index_paths call on some thread is adding files of this source
// right now. The background pass leaves such a source alone, so that a
// folder being added is probed once, by the add.
bool source_add_in_progress(int64_t source_id);

// ---------------------------------------------------------------------------
// Import signals: shared between the import queue thread (which replays a
// request), the ingest it drives, the progress method and cancelImport.

struct ImportSignals {
  std::atomic<uint64_t> generation{0};  // raised by cancelImport only
  std::atomic<int64_t> source_id{0};    // source being walked, 0 = none
  std::atomic<uint64_t> total{0};       // files of the current walk
  std::atomic<uint64_t> pending{0};     // of those, not yet committed
  std::atomic<bool> scanning{false};    // a queued request is being replayed
  std::atomic<uint64_t> skipped{0};     // files and folders left out since the replay began
};
ImportSignals& import_signals();

// Marks the calling thread as replaying a queued request that started at
// the current generation; end_import_request clears the mark.
void begin_import_request();
void end_import_request();
// The calling thread replays a queued request that cancelImport has
// cancelled since it began; never true on any other thread.
bool import_cancelled();

// The pause of imports and the catalogue upkeep, which ingest checks at
// each checkpoint. True while the setting nativePause is "true".
Result<bool> import_paused(AppState& state);

// setPaused: keeps the compact JSON text of `value` under nativePause;
// the text "true" pauses imports and the catalogue upkeep.
Status set_import_paused(AppState& state, const Json& value);

// Reports a file or folder left out for its name (report_skipped_entry) and,
// while a queued import runs on this thread, counts it in the signals.
void note_skipped_entry(const SkippedEntry& skipped);

}  // namespace tovi
