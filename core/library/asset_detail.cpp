/*
 * Gathers what the library knows of one asset into a single JSON object. The prompt scan runs
 * before the row is read, so that the row already carries what the scan stored; the row then
 * becomes the object that the later steps extend key by key. Tags, projects and versions come from
 * queries of their own, reachability from the file system and the duplicate count from the stored
 * hashes. Last, the raw probe text under "meta" gives way to a short summary built by the helpers
 * at the top. A failed query ends the whole answer, while a failed scan is only logged.
 */
#include "core/library/asset_detail.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/list_items.h"
#include "core/library/prompt_scan.h"
#include "core/library/versions.h"
#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "core/runtime/json_rows.h"

namespace tovi {
namespace {

// ffprobe writes counts and rates as decimal texts; one leading "+" is
// allowed, anything else that is not a whole number within `max` gives null.
Json decimal_text(const Json& value, uint64_t max) {
  // A JSON number gives null too, since only texts are read. "+48000" gives 48000, while "-5" and
  // "++5" give null.
  if (!value.is_string()) return nullptr;
  std::string_view digits = value.get_ref<const std::string&>();
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return nullptr;
  uint64_t number = 0;
  // Parsing stops without an error at the first character that is no digit, so the comparison of
  // `end` is what rejects "30000/1001"; a number too large for 64 bits is reported through `ec`.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size() || number > max) return nullptr;
  return number;
}

// The pointer leads into `streams` and is valid only as long as that document lives unchanged.
// Null when no stream has the type.
const Json* first_stream_of_type(const Json& streams, const char* codec_type) {
  for (const Json& stream : streams) {
    const Json& type = json_member(stream, "codec_type");
    if (type.is_string() && type.get_ref<const std::string&>() == codec_type) return &stream;
  }
  return nullptr;
}

const Json* find_audio_stream(const Json& streams) { return first_stream_of_type(streams, "audio"); }
const Json* find_video_stream(const Json& streams) { return first_stream_of_type(streams, "video"); }

// Only the sample rate is converted, from text such as "44100" to a number that must fit 32 bits;
// the other three facts are copied as they stand.
Json audio_stream_facts(const Json& stream) {
  return Json{{"codec", json_member(stream, "codec_name")},
              {"rate", decimal_text(json_member(stream, "sample_rate"), std::numeric_limits<uint32_t>::max())},
              {"channels", json_member(stream, "channels")},
              {"layout", json_member(stream, "channel_layout")}};
}

// The query must take the id as its one parameter and call its column "name", the key picked from
// each row.
Result<std::vector<Json>> column_values(AppState& state, const std::string& sql, const Json& id) {
  auto rows = query_json_rows(state, sql, {id});
  if (!rows) return std::move(rows).error();
  return pick_item_key(*rows, "name");
}

// The summary of a stored ffprobe result: format, bit rate, audio track
// count, the first video stream ("v") and the first audio stream ("a").
// A result without a streams array comes back unchanged.
Json stream_summary(const Json& probe) {
  const Json& streams = json_member(probe, "streams");
  if (!streams.is_array()) return probe;
  const Json& format = json_member(probe, "format");
  // Counts every audio stream, though only the first is described: one video and two audio streams
  // give audioTracks 2 and an "a" for the earlier of the two.
  int64_t audio_tracks = 0;
  for (const Json& stream : streams) {
    const Json& type = json_member(stream, "codec_type");
    if (type.is_string() && type.get_ref<const std::string&>() == "audio") ++audio_tracks;
  }
  // Without a video stream "v" remains an object of four nulls, whereas "a" becomes null itself
  // when there is no audio.
  Json video{{"codec", nullptr}, {"pix", nullptr}, {"profile", nullptr}, {"frames", nullptr}};
  if (const Json* v = find_video_stream(streams)) {
    video = Json{{"codec", json_member(*v, "codec_name")},
                 {"pix", json_member(*v, "pix_fmt")},
                 {"profile", json_member(*v, "profile")},
                 {"frames", decimal_text(json_member(*v, "nb_frames"), std::numeric_limits<uint64_t>::max())}};
  }
  const Json* a = find_audio_stream(streams);
  return Json{{"format", json_member(format, "format_name")},
              {"bitrate", decimal_text(json_member(format, "bit_rate"), std::numeric_limits<uint64_t>::max())},
              {"audioTracks", audio_tracks},
              {"v", std::move(video)},
              {"a", a ? audio_stream_facts(*a) : Json()}};
}

// Null both for a column that holds no text and for text that does not parse, so a damaged probe
// result does not fail the detail.
Json parsed_meta(const Json& column) {
  if (!column.is_string()) return nullptr;
  auto parsed = parse_json(column.get_ref<const std::string&>());
  return parsed ? stream_summary(*parsed) : Json();
}

}  // namespace

Result<int64_t> exact_duplicate_count(AppState& state, int64_t id) {
  // A hash counts only while the size and time stored with it equal those in the asset's row.
  // Three present files of one content give 2; if one of the others has since changed its time, 1;
  // if this asset's own hash is stale, 0, whatever the others hold.
  auto stmt = prepare(state.db,
                      "SELECT count(*) FROM native_exact mine JOIN native_exact x ON mine.hash=x.hash AND "
                      "mine.id<>x.id JOIN assets a ON a.id=x.id AND a.missing=0 AND x.mtime=a.mtime AND "
                      "x.size=a.size JOIN assets me ON me.id=mine.id AND mine.size=me.size AND mine.mtime=me.mtime "
                      "WHERE mine.id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row ? stmt->int64(0) : 0;
}

Result<Json> asset_detail(AppState& state, const Json& id) {
  // A prompt written into the file since the last scan shows up at once; a
  // file that cannot be read still has a detail to show.
  if (auto refreshed = scan_prompt_metadata_asset(state, int_or_zero(id)); !refreshed) {
    std::fprintf(stderr, "读取素材提示词失败：%s\n", refreshed.error().joined().c_str());
  }

  auto rows = query_json_rows(state, "SELECT * FROM assets WHERE id=?", {id});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return Json();
  Json asset = std::move(rows->front());
  // The row's own id: the argument may have been a text that SQLite matched.
  const int64_t asset_id = int_or_zero(json_member(asset, "id"));

  TOVI_TRY(primary_version_facts(state, asset_id, asset));

  auto tags = column_values(state, "SELECT name FROM tags JOIN asset_tags ON tag_id=tags.id WHERE asset_id=?", id);
  if (!tags) return std::move(tags).error();
  asset["tags"] = std::move(*tags);

  auto projects = query_json_rows(
      state, "SELECT projects.id,name FROM projects JOIN asset_projects ON project_id=projects.id WHERE asset_id=?",
      {id});
  if (!projects) return std::move(projects).error();
  asset["projects"] = std::move(*projects);

  // The asset itself is in its own group's list unless it is missing. An empty or NULL group
  // matches nothing, which keeps ungrouped assets from being listed as versions of one another.
  auto versions = query_json_rows(state,
                                  "SELECT id,name,kind,mtime,pick,tv,color FROM assets WHERE grp=? AND grp<>'' AND "
                                  "missing=0 ORDER BY mtime DESC",
                                  {json_member(asset, "grp")});
  if (!versions) return std::move(versions).error();
  asset["versions"] = std::move(*versions);

  struct stat st {};
  const std::string path = text_or_empty(json_member(asset, "path"));
  // Asked of the disk at each call, not taken from the row. stat follows links, so a link whose
  // target is gone counts as offline.
  asset["online"] = !path.empty() && ::stat(path.c_str(), &st) == 0;

  auto dupes = exact_duplicate_count(state, asset_id);
  if (!dupes) return std::move(dupes).error();
  asset["dupes"] = *dupes;

  // Replaces the column's text under the same key, so a caller gets parsed JSON or null here, not
  // the stored string.
  asset["meta"] = parsed_meta(json_member(asset, "meta"));
  return asset;
}

}  // namespace tovi
