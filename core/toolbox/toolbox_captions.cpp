/*
 * Turns an asset's stored speech passages into a new SRT file. export_srt_captions counts the
 * passages before it touches the disk, then creates the file and has write_cues stream the rows
 * into it one cue at a time. The file's guard object deletes it unless the export reaches its last
 * step, so an early error return needs no cleanup of its own. The text helpers repair invalid
 * UTF-8 first and only then walk the text by character.
 */
#include "core/toolbox/toolbox_captions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/toolbox/toolbox_process.h"
#include "shared/files.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxPassages = 100000;
constexpr size_t kMaxCueTextBytes = 65536;
constexpr size_t kMaxCaptionBytes = size_t{32} << 20;
constexpr double kMaxSeconds = 864000;
constexpr size_t kStemCharacters = 48;

// The passages the export reads: the same filter for the count and the
// rows, so the message's count is the number of cues written.
constexpr const char* kCountPassages = "SELECT count(*) FROM tovi_passages WHERE asset=?1 AND length(trim(body))>0";
// Reads at most one character more than kMaxCueTextBytes, so a huge body is never loaded whole.
// The rowid settles the order of passages with equal times, which keeps cue numbers the same from
// one export to the next.
constexpr const char* kReadPassages =
    "SELECT offset,stop,substr(body,1,65537) FROM tovi_passages WHERE asset=?1 AND length(trim(body))>0 "
    "ORDER BY offset,stop,rowid";

// "HH:MM:SS,mmm"; hours grow past two digits instead of wrapping.
std::string srt_time(int64_t ms) {
  char text[48];
  // 3723004 ms gives 1 hour, 62 % 60 = 2 minutes, 3723 % 60 = 3 seconds and 4 ms: "01:02:03,004".
  std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ",%03" PRId64, ms / 3600000,
                ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return text;
}

// The body's words joined by single spaces, NUL characters removed: a
// cue's text is one line whatever the transcript's line breaks were.
std::string cue_text(std::string_view body) {
  const std::string valid = to_valid_utf8(body);
  std::string text;
  bool gap = false;
  for (size_t i = 0; i < valid.size();) {
    const auto [c, length] = utf8_char_at(valid, i);
    const std::string_view ch(valid.data() + i, length);
    i += length;
    if (c == 0) continue;
    if (is_unicode_space(c)) {
      // White space only marks a gap; the blank is written when the next visible character
      // arrives. Leading and trailing space therefore vanish, and " a \n b " becomes "a b".
      gap = !text.empty();
      continue;
    }
    if (gap) text += ' ';
    gap = false;
    text += ch;
  }
  return text;
}

// The open caption file, deleted again unless the export finished.
struct NewCaptionFile {
  fs::path path;
  int fd = -1;
  bool kept = false;
  // Takes ownership of the descriptor, which the destructor closes; copying is deleted because two
  // owners would close and unlink twice.
  NewCaptionFile(fs::path file, int descriptor) : path(std::move(file)), fd(descriptor) {}
  NewCaptionFile(const NewCaptionFile&) = delete;
  NewCaptionFile& operator=(const NewCaptionFile&) = delete;
  ~NewCaptionFile() {
    if (fd >= 0) ::close(fd);
    if (!kept) ::unlink(path.c_str());  // a failed export leaves no file; errors change nothing here
  }
};

Status write_cues(AppState& state, int64_t asset, int fd) {
  auto rows = prepare(state.db, kReadPassages);
  if (!rows) return std::move(rows).error();
  rows->bind(1, asset);
  size_t total = 0;
  int64_t number = 0;
  for (;;) {
    auto more = rows->step();
    if (!more) return std::move(more).error();
    if (!*more) return {};
    const double start = rows->real(0), end = rows->real(1);
    // Written as a negated comparison so that a NaN time is refused too.
    if (!(start < end)) return UserError("转写片段结束时间不晚于开始时间");
    const double start_ms = std::round(start * 1000), end_ms = std::round(end * 1000);
    // Two distinct times can still round to one millisecond: 1.0001 s and 1.0004 s both give 1000.
    if (!(end_ms > start_ms)) return UserError("字幕片段时长不足一毫秒");
    const std::string text = cue_text(rows->text_view(2));
    if (text.size() > kMaxCueTextBytes) return UserError("单条字幕过长");
    ++number;
    auto within = [](double seconds) { return std::isfinite(seconds) && seconds >= 0 && seconds <= kMaxSeconds; };
    // Must stay ahead of the casts below, since converting an infinite or out-of-range double to
    // int64_t is undefined.
    if (!within(start) || !within(end)) return UserError("转写时间轴无效");
    const std::string cue = std::to_string(number) + "\r\n" + srt_time(static_cast<int64_t>(start_ms)) + " --> " +
                            srt_time(static_cast<int64_t>(end_ms)) + "\r\n" + text + "\r\n\r\n";
    total += cue.size();
    // Tested before the write, so the file on disk never grows past the limit.
    if (total > kMaxCaptionBytes) return UserError("字幕导出超过32 MiB上限");
    if (const int err = write_all(fd, cue); err != 0) return os_error(err);
  }
}

}  // namespace

// Every refusal that depends on the passage count comes before the folder is created, so an asset
// without passages leaves nothing behind.
Result<CaptionExport> export_srt_captions(AppState& state, const ToolInput& asset) {
  auto count = prepare(state.db, kCountPassages);
  if (!count) return std::move(count).error();
  count->bind(1, asset.id);
  auto counted = count->step();
  if (!counted) return std::move(counted).error();
  const int64_t passages = *counted ? count->int64(0) : 0;
  if (passages == 0) return UserError("此素材尚无本机转写，请先在语音搜索中转写所选素材再导出 SRT");
  if (passages > kMaxPassages) return UserError("字幕片段超过10万条上限");

  const fs::path folder = state.data_dir / "字幕导出";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(folder));
  std::string stem = caption_file_stem(fs::path(asset.path).stem().string(), kStemCharacters);
  if (stem.empty()) stem = "字幕";
  const fs::path path = folder / (stem + "-" + unique_token() + ".srt");
  // O_EXCL makes the open fail if the name already exists, so no earlier export can be
  // overwritten; O_NOFOLLOW refuses a symbolic link at that name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno, "无法写入文件：" + path_text(path));
  NewCaptionFile file{path, fd};

  TOVI_TRY(write_cues(state, asset.id, fd));
  // Flushed before the file is marked as kept, so a write error that surfaces only now still
  // deletes it.
  if (::fsync(fd) != 0) return os_error(errno, "无法写入文件：" + path_text(path));
  file.kept = true;
  return CaptionExport{path,
                       "已从本机转写导出 " + std::to_string(passages) + " 条 SRT 字幕；源音视频和转写记录保持不变"};
}

// Uses the same body filter as the export queries; EXISTS lets SQLite stop at the first match.
bool has_local_transcripts(AppState& state) {
  auto query = prepare(state.db, "SELECT EXISTS(SELECT 1 FROM tovi_passages WHERE length(trim(body))>0)");
  if (!query) return false;
  auto row = query->step();
  return row && *row && query->int64(0) != 0;
}

std::string caption_file_stem(std::string_view text, size_t limit) {
  const std::string valid = to_valid_utf8(text);
  constexpr std::string_view kRefused = "<>:\"/\\|?*";
  std::string kept;
  size_t count = 0;
  for (size_t i = 0; i < valid.size() && count < limit;) {
    // The lead byte alone gives the length because the text is valid UTF-8 by now; on raw input
    // the view could run past the end.
    const auto lead = static_cast<unsigned char>(valid[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view ch(valid.data() + i, length);
    i += length;
    // Dropped characters do not count towards the limit: "a:b?c" with a limit of 2 gives "ab".
    if (length == 1 && (lead < 0x20 || lead == 0x7F || kRefused.find(ch[0]) != std::string_view::npos)) continue;
    // U+0080 to U+009F: C2 80 to C2 9F.
    if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F) continue;
    kept += ch;
    ++count;
  }
  return kept;
}

}  // namespace tovi
