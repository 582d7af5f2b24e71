/*
 * Finds, checks and downloads the pinned model files, whose names, sizes and digests come from
 * speech_source_files(). For each file download_speech_model keeps a proven target; otherwise
 * inspect_part settles the leftover part, transfer lets curl continue it, and file_matches must
 * prove it before the rename. This code therefore gives a download its final name only after the
 * digest agreed. The presence check compares sizes alone, so a folder from
 * find_local_speech_source still has unproven contents.
 */
#include "core/speech/speech_sources.h"

#include <cstdlib>

#include "core/models/model_policy.h"
#include "core/speech/speech_jobs.h"
#include "core/speech/speech_runner.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/model_pins.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// Bounds one file's whole client run, retries included; curl's max-time in transfer() carries the
// same number of seconds.
constexpr auto kTransferLimit = std::chrono::seconds(1800);

UserError mismatch(const SourceFile& file) { return UserError("语音模型文件校验失败：" + file.name); }

// The pinned size and digest, checked without following a link; false
// for anything that cannot be read.
bool file_matches(const fs::path& path, const SourceFile& file) {
  std::error_code ec;
  // The size is compared first, so a short or oversized file is turned down without hashing it.
  if (!is_plain_file_nofollow(path) || fs::file_size(path, ec) != file.bytes || ec) return false;
  auto digest = speech_file_sha256(path);
  return digest && *digest == file.sha256;
}

// Settles "<name>.part" before a transfer: a missing or short part stays
// (to be resumed), a complete and proven one stays, anything else goes.
Status inspect_part(const fs::path& part, const SourceFile& file) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(part, ec);
  if (ec || !fs::exists(status)) return {};
  // Curl would write through a link into whatever it points at, so a link is an error here and is
  // not deleted.
  if (fs::is_directory(status) || fs::is_symlink(status)) return UserError("语音模型下载缓存无效");
  const uintmax_t size = fs::file_size(part, ec);
  if (ec) return {};
  // For a pinned size of 100, a part of 40 stays unhashed and one of 100 stays if its digest
  // agrees. A wrong one of 100, or one of 120, is removed.
  if (size < file.bytes || file_matches(part, file)) return {};
  // remove() answers false with a clear `ec` when the file is already gone, which counts as
  // success.
  if (!fs::remove(part, ec) && ec) return os_error(ec.value(), "无法删除文件：" + part.string());
  return {};
}

uint64_t part_size(const fs::path& part) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(part, ec);
  return ec ? 0 : size;
}

Status transfer(AppState& state, std::string_view token, const fs::path& folder, const fs::path& part,
                const SourceFile& file, uint64_t done, uint64_t total, const fs::path& log_path) {
  const std::string url =
      model_hub_origin() + kSpeechCheckpointRepository + "/resolve/" + kSpeechCheckpointRevision + "/" + file.name;
  CurlConfig transfer;
  // "fail" makes an HTTP error a failed exit; otherwise the error page could be saved in the part
  // and later resumed as model data.
  transfer.flag("fail").flag("location").set("connect-timeout", 15).set("max-time", 1800).set("retry", 2);
  // "-" lets curl take the offset from the size of the output file, which is why short parts are
  // kept.
  transfer.set("continue-at", "-").set("max-filesize", static_cast<long long>(file.bytes));
  transfer.set("output", part.string());
  auto command = model_download_command(state, url, transfer);
  TOVI_TRY(command);
  const uint64_t have = part_size(part);
  // Only the bytes still to come need room: 1000 pinned with 400 present asks for 600. The
  // comparison keeps the unsigned subtraction from wrapping.
  TOVI_TRY(ensure_model_disk_space(folder, file.bytes > have ? file.bytes - have : 0));
  auto ran = run_speech_process(state, token, std::move(command).value(), log_path, false, kTransferLimit,
                                ProgressWatch{part, done, file.bytes, total});
  TOVI_TRY(ran);
  return {};
}

}  // namespace

bool speech_source_files_present(const fs::path& folder) {
  auto files = speech_source_files();
  if (!files) return false;
  for (const SourceFile& file : *files) {
    std::error_code ec;
    const fs::path path = folder / file.name;
    if (!is_plain_file_nofollow(path) || fs::file_size(path, ec) != file.bytes || ec) return false;
  }
  return true;
}

Status verify_speech_source_files(const fs::path& folder) {
  auto files = speech_source_files();
  TOVI_TRY(files);
  for (const SourceFile& file : *files) {
    const fs::path path = folder / file.name;
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return os_error(ec.value(), "无法读取文件：" + path.string());
    // A wrong size is reported like a wrong digest, but before the costly read; a file that cannot
    // be read gives a system error instead.
    if (size != file.bytes) return mismatch(file);
    auto digest = speech_file_sha256(path);
    TOVI_TRY(digest);
    if (*digest != file.sha256) return mismatch(file);
  }
  return {};
}

Result<std::string> speech_file_sha256(const fs::path& path) { return sha256_file(path); }

std::optional<fs::path> find_local_speech_source() {
  if (const char* source = std::getenv("TOVI_SPEECH_SOURCE")) {
    const fs::path folder(source);
    // A relative path would depend on the working directory. An unfit value raises no error; the
    // search moves on to the cache.
    if (folder.is_absolute() && speech_source_files_present(folder)) return folder;
  }
  const std::optional<fs::path> home = user_home_dir();
  if (!home) return std::nullopt;
  std::string cached = std::string("models--") + kSpeechCheckpointRepository;
  // The hub cache writes "--" for each slash, so "org/name" becomes "models--org--name". The
  // inserted dashes hold no slash, so the loop ends.
  for (size_t at = cached.find('/'); at != std::string::npos; at = cached.find('/', at)) cached.replace(at, 1, "--");
  const fs::path snapshot = *home / ".cache" / "huggingface" / "hub" / cached / "snapshots" / kSpeechCheckpointRevision;
  if (speech_source_files_present(snapshot)) return snapshot;
  return std::nullopt;
}

Status download_speech_model(AppState& state, std::string_view token, const fs::path& folder,
                             const fs::path& log_path) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + folder.string());
  auto files = speech_source_files();
  TOVI_TRY(files);
  const uint64_t total = source_files_bytes(*files);
  uint64_t done = 0;
  for (const SourceFile& file : *files) {
    const fs::path target = folder / file.name;
    const fs::path part = folder / (file.name + ".part");
    if (!file_matches(target, file)) {
      TOVI_TRY(inspect_part(part, file));
      TOVI_TRY(set_speech_job_message(state, token, "正在下载 " + file.name));
      // A part of full size got past inspect_part only with the right digest, so it needs no
      // transfer. Asking curl to continue a complete file could fail.
      if (part_size(part) != file.bytes) TOVI_TRY(transfer(state, token, folder, part, file, done, total, log_path));
      if (!file_matches(part, file)) {
        // A part that fails the check is dropped, so the next attempt starts afresh and does not
        // build on bad bytes. The mismatch is reported even if the removal fails.
        fs::remove(part, ec);
        return mismatch(file);
      }
      if (fs::remove(target, ec); ec) return os_error(ec.value(), "无法删除文件：" + target.string());
      // Part and target share a folder, so the move stays within one file system and copies no
      // data.
      fs::rename(part, target, ec);
      if (ec) return os_error(ec.value(), "无法移动文件：" + part.string());
    }
    // Kept files count too: with sizes 10, 20 and 30 and the first two present, the third starts
    // at 30 of 60. This write also covers the last bytes that the timed reports may have missed.
    done += file.bytes;
    TOVI_TRY(write_speech_progress(state, token, done, total));
  }
  return {};
}

}  // namespace tovi
