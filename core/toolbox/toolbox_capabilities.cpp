/*
 * Works out what tools, their options and format extensions can do on this machine, and reports it
 * as JSON records. Single probes each give a record through `requirement_record`;
 * `tool_requirements` and `format_requirements` gather them in a list, and `requirement_summary`
 * folds the list into one flag with the joined reasons. `tool_options` judges the choices of a
 * tool, and `check_tool_option` adds the chosen ones to the tool's own requirements. Two
 * process-wide caches, each with its own lock, hold the encoder and muxer names read from ffmpeg;
 * the other results are not kept here.
 */
#include "core/toolbox/toolbox_capabilities.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "core/toolbox/toolbox_captions.h"
#include "core/toolbox/toolbox_heif.h"
#include "core/toolbox/toolbox_ocr.h"
#include "core/toolbox/toolbox_process.h"
#include "core/toolbox/toolbox_upscale.h"
#include "core/toolbox/toolbox_vision.h"
#include "shared/files.h"
#include "shared/platform_desktop.h"
#include "shared/platform_texts.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

using NameSet = std::set<std::string>;

// One process-wide list per ffmpeg file: keyed by path, size and change
// time so a replaced program is probed again; only successes are kept. The
// lock is never held while ffmpeg runs, so two threads that miss together
// both probe and the later insert wins.
struct ProbeCache {
  std::mutex lock;
  // The sets are const and shared, so a caller can go on reading one after the lock is released,
  // even if another thread replaces the entry.
  std::unordered_map<std::string, std::shared_ptr<const NameSet>> lists;
};

// Encoders and muxers need separate caches because the key names only the program file, not which
// list was asked for. The local static is built on first use, which C++ makes safe across threads.
ProbeCache& encoder_cache() {
  static ProbeCache cache;
  return cache;
}

ProbeCache& muxer_cache() {
  static ProbeCache cache;
  return cache;
}

// Builds path, size and change time into one text, such as "/usr/bin/ffmpeg:1000:1700000000.5" for
// 1000 bytes and 5 nanoseconds past the second. `stat` follows symbolic links, so pointing a link
// at another file normally changes the key too. Gives none when the file can't be examined.
std::optional<std::string> cache_key(const fs::path& program) {
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) return std::nullopt;
  return program.string() + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Splits on runs of white space and drops leading blanks: " V....D png  PNG image" gives "V....D",
// "png", "PNG", "image". A blank line gives an empty list.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Tells encoder rows from headings by the first word, which must be six characters, each a dot or
// a capital letter: "V....D" passes, while "Encoders:" and "------" do not.
bool is_encoder_flags(const std::string& word) {
  if (word.size() != 6) return false;
  for (char c : word)
    if (c != '.' && (c < 'A' || c > 'Z')) return false;
  return true;
}

// Looser than the encoder test: a capital E anywhere in the first word is enough, so "E" and "DE"
// pass and "D" does not.
bool is_muxer_flags(const std::string& word) { return word.find('E') != std::string::npos; }

// The names ffmpeg lists for `list_arg` ("-encoders" or "-muxers"), from
// the cache or from one run.
std::shared_ptr<const NameSet> ffmpeg_list(ProbeCache& cache, const fs::path& program, const char* list_arg,
                                           bool (*counts)(const std::string&)) {
  // The key is taken before ffmpeg runs. If the file is replaced meanwhile, the result is stored
  // under the old key, and the next call finds no entry for the new file and probes again.
  const auto key = cache_key(program);
  if (!key) return nullptr;
  {
    std::lock_guard<std::mutex> hold(cache.lock);
    if (auto hit = cache.lists.find(*key); hit != cache.lists.end()) return hit->second;
  }
  auto listed = run_tool_process(program, {"-hide_banner", list_arg}, 5, size_t{2} << 20);
  // A null pointer means the list could not be read, which is different from an empty set.
  if (!listed) return nullptr;
  auto names = std::make_shared<NameSet>();
  std::istringstream lines(to_valid_utf8(*listed));
  for (std::string line; std::getline(lines, line);) {
    const auto words = words_of(line);
    // The size test must come before either word is used, since blank lines have none. A row
    // "V....D libx264 H.264" adds "libx264".
    if (words.size() >= 2 && counts(words[0])) names->insert(words[1]);
  }
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.lists[*key] = names;
  return names;
}

// Copies the verdict of a requirement onto one choice of an option. `requirement` must hold both
// `available` and `reason`, as the output of `requirement_record` does.
Json option_value(const char* value, const char* label, const Json& requirement) {
  return Json{
      {"value", value}, {"label", label}, {"available", requirement["available"]}, {"reason", requirement["reason"]}};
}

Json always(const char* value, const char* label) {
  return Json{{"value", value}, {"label", label}, {"available", true}, {"reason", ""}};
}

// False for an empty list as well, so a tool that offers no choices does not pass.
bool any_available(const Json& values) {
  for (const Json& value : values)
    if (value["available"] == true) return true;
  return false;
}

// Turns the model's status into a record. A status that is not an object, or has no `ready`,
// counts as not ready, and the fixed text stands in when the status gives no reason.
Json offline_model_requirement(AppState& state, const std::string& tool_id) {
  const Json status = vision_model_status(state, tool_id);
  const bool ready = status.is_object() && status.value("ready", false) == true;
  const Json* reason = status.is_object() ? find_member(status, "reason") : nullptr;
  return requirement_record("offlineImageModel", "本机 CPU 图片模型", ready,
                            reason && reason->is_string() ? reason->get<std::string>() : "请先安装本机图片模型");
}

// Follows the same pattern as the model record: an answer of an unexpected shape means
// unavailable, with the platform's own text as the reason.
Json ocr_requirement(AppState& state) {
  const Json probe = probe_ocr_helper(state);
  const bool available = probe.is_object() && probe.value("available", false) == true;
  const Json* reason = probe.is_object() ? find_member(probe, "reason") : nullptr;
  return requirement_record("windowsOcr", kSystemOcrLabel, available,
                            reason && reason->is_string() ? reason->get<std::string>() : kSystemOcrUnavailable);
}

Json upscaler_requirement(AppState& state) {
  auto backend = resolve_upscale_backend(state);
  // The error is read only when there is no backend, so its text becomes the reason the page
  // shows.
  return requirement_record("realEsrgan", "Real-ESRGAN 程序和模型", backend.ok(),
                            backend ? std::string() : backend.error().joined());
}

// The program counts as present only if `probe_tool` returns a value for the given argument; what
// went wrong is not passed on, so `reason` must suit any failure.
Json probed_requirement(const AppState& state, const char* id, const char* label, const char* program,
                        const char* probe_arg, const char* reason) {
  return requirement_record(id, label, probe_tool(state, program, {probe_arg}).has_value(), reason);
}

}  // namespace

// Clears the reason when available, so callers can pass the failure text without testing first.
Json requirement_record(const std::string& id, const std::string& label, bool available, const std::string& reason) {
  return Json{{"id", id}, {"label", label}, {"available", available}, {"reason", available ? "" : reason}};
}

// An empty list is available. With three records, the first unmet with "A", the second met and the
// third unmet with "B", the result is unavailable with the reason "A；B".
Json requirement_summary(Json requirements) {
  bool available = true;
  std::string reason;
  for (const Json& requirement : requirements) {
    // Anything but true, including a missing field, counts as unmet.
    if (requirement.value("available", false) == true) continue;
    available = false;
    const Json* text = find_member(requirement, "reason");
    // A record without a text still makes the summary unavailable; it just adds nothing to the
    // reason.
    if (!text || !text->is_string()) continue;
    if (!reason.empty()) reason += "；";
    reason += text->get<std::string>();
  }
  // The list is moved only here, after the loop has finished reading it.
  return Json{{"available", available}, {"reason", reason}, {"requirements", std::move(requirements)}};
}

Status require_available(const Json& summary) {
  if (json_member(summary, "available") == true) return {};
  const Json& reason = json_member(summary, "reason");
  return UserError(reason.is_string() ? reason.get<std::string>() : "当前组件不可用");
}

Json native_tool_requirement(const AppState& state, const std::string& name, const std::string& label) {
  // Names with this prefix are refused without any search, so every tool that lists one is
  // unavailable.
  if (name.starts_with("toolbox-"))
    return requirement_record(name, label, false, label + "依赖 macOS 原生组件，当前平台不支持");
  const fs::path program = resolve_tool(state, name);
  // A path with a directory part is tested as it stands; a bare name is looked up in PATH instead.
  const bool available = program.has_parent_path() ? is_native_executable(program) : find_in_path(name).has_value();
  return requirement_record(name, label, available,
                            "当前安装缺少" + label + "（" + name + "），请重新安装包含原生组件的完整应用");
}

Json probe_ffmpeg_encoder(const AppState& state, const std::string& encoder) {
  fs::path program = resolve_tool(state, "ffmpeg");
  // Falls back to PATH when the resolved path is a bare name or not a plain file. If PATH has none
  // either, the path is empty, no probe runs and the encoder is reported missing.
  if (!program.has_parent_path() || !is_plain_file(program)) program = find_in_path("ffmpeg").value_or(fs::path());
  std::shared_ptr<const NameSet> names;
  if (!program.empty()) names = ffmpeg_list(encoder_cache(), program, "-encoders", is_encoder_flags);
  // `names` may be null here, so it is tested before the lookup.
  return requirement_record("encoder:" + encoder, "FFmpeg " + encoder + " 编码器", names && names->count(encoder) != 0,
                            "当前 FFmpeg 缺少 " + encoder + " 编码器，请安装包含该编码器的版本");
}

std::optional<std::set<std::string>> ffmpeg_muxers(const AppState& state) {
  auto names = ffmpeg_list(muxer_cache(), resolve_tool(state, "ffmpeg"), "-muxers", is_muxer_flags);
  if (!names) return std::nullopt;
  // Hands out a copy, so the caller's set is independent of the cached one.
  return *names;
}

// Returns an object from option name to its list of choices, empty for a tool without options. The
// option names must also appear in `kDefaults` in `check_tool_option`, or their values go
// unchecked.
Json tool_options(AppState& state, const std::string& tool_id) {
  if (tool_id == "convert") {
    Json values = Json::array();
    values.push_back(option_value("png", "PNG", probe_ffmpeg_encoder(state, "png")));
    // The choice and the encoder can have different names: "jpg" needs "mjpeg" and "avif" needs
    // "libaom-av1".
    values.push_back(option_value("jpg", "JPEG", probe_ffmpeg_encoder(state, "mjpeg")));
    values.push_back(option_value("webp", "WebP", probe_ffmpeg_encoder(state, "libwebp")));
    values.push_back(option_value("tiff", "TIFF", probe_ffmpeg_encoder(state, "tiff")));
    // HEIC is judged by its helper and not by ffmpeg's encoder list, so it can be offered whatever
    // ffmpeg supports.
    auto heif = probe_heif_helper(state);
    values.push_back(Json{{"value", "heic"},
                          {"label", "HEIC"},
                          {"available", heif.ok()},
                          {"reason", heif ? std::string() : heif.error().joined()}});
    Json avif = option_value("avif", "AVIF", probe_ffmpeg_encoder(state, "libaom-av1"));
    // AVIF needs the encoder and the muxer. The muxers are looked up only once the encoder is
    // found, so the reason for a missing encoder is not overwritten.
    if (avif["available"] == true) {
      const auto muxers = ffmpeg_muxers(state);
      if (!muxers || muxers->count("avif") == 0) {
        avif["available"] = false;
        avif["reason"] = "当前 FFmpeg 缺少 AVIF 封装器";
      }
    }
    values.push_back(std::move(avif));
    return Json{{"format", std::move(values)}};
  }
  if (tool_id == "audio") {
    return Json{{"audio", Json::array({option_value("m4a", "AAC · M4A", probe_ffmpeg_encoder(state, "aac")),
                                       option_value("wav", "PCM · WAV", probe_ffmpeg_encoder(state, "pcm_s16le"))})}};
  }
  if (tool_id == "crop") {
    // Aiming at the subject relies on the model of the "cutout" tool. Only this choice depends on
    // it; cropping around the centre stays available without the model.
    const Json status = vision_model_status(state, "cutout");
    const bool ready = status.is_object() && status.value("ready", false) == true;
    const Json* reason = status.is_object() ? find_member(status, "reason") : nullptr;
    const std::string why =
        reason && reason->is_string() ? reason->get<std::string>() : "请先安装去背景的 BiRefNet lite 模型";
    return Json{{"focus", Json::array({always("centre", "中心"), Json{{"value", "subject"},
                                                                      {"label", "对准主体"},
                                                                      {"available", ready},
                                                                      {"reason", ready ? "" : why}}})}};
  }
  if (tool_id == "privacy")
    return Json{{"scope", Json::array({always("all", "EXIF、位置与注释"), always("gps", "仅标准 GPS 信息")})}};
  return Json::object();
}

// Lists the ffmpeg programs for all tools but "caption", then what the given tool adds. An id with
// no branch here gets just those two records, not an error.
Json tool_requirements(AppState& state, const std::string& tool_id) {
  Json list = Json::array();
  if (tool_id != "caption") {
    list.push_back(native_tool_requirement(state, "ffmpeg", "FFmpeg"));
    list.push_back(native_tool_requirement(state, "ffprobe", "FFprobe"));
  }
  // Appends to `list` by reference, so the order of calls is the order of the reasons in the
  // summary.
  auto encoders = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) list.push_back(probe_ffmpeg_encoder(state, name));
  };
  if (tool_id == "crop" || tool_id == "resize" || tool_id == "collage" || tool_id == "frame") {
    encoders({"png"});
  } else if (tool_id == "video" || tool_id == "trim") {
    encoders({"libx264", "aac"});
  } else if (tool_id == "gif") {
    encoders({"gif"});
  } else if (tool_id == "live") {
    // The "toolbox-" prefix makes this record unavailable at all times, so the "live" tool is
    // refused here whatever encoders exist.
    list.push_back(native_tool_requirement(state, "toolbox-live", "Live Photo 写入组件"));
    encoders({"libx264", "aac"});
  } else if (tool_id == "audio") {
    // One working format is enough. With "pcm_s16le" but no "aac", the tool is available and only
    // its "m4a" choice is not. The image formats of "convert" are treated the same way.
    list.push_back(requirement_record("audioEncoder", "可用音频导出格式",
                                      any_available(tool_options(state, "audio")["audio"]),
                                      "当前 FFmpeg 缺少 AAC 和 PCM 音频编码器"));
  } else if (tool_id == "convert") {
    list.push_back(requirement_record("imageEncoder", "可用图片导出格式",
                                      any_available(tool_options(state, "convert")["format"]),
                                      "当前安装没有可用的图片导出编码器"));
  } else if (tool_id == "cutout" || tool_id == "erase") {
    list.push_back(offline_model_requirement(state, tool_id));
    encoders({"png"});
  } else if (tool_id == "upscale") {
    list.push_back(upscaler_requirement(state));
  } else if (tool_id == "ocr") {
    encoders({"png"});
    list.push_back(ocr_requirement(state));
  } else if (tool_id == "caption") {
    list.push_back(requirement_record("localTranscripts", "本机转写记录", has_local_transcripts(state),
                                      "请先在语音搜索中转写音视频，再导出本机 SRT 字幕"));
  }
  return requirement_summary(std::move(list));
}

// Extends the tool's own records with one for each option it offers, then summarises again. For
// "convert" with {"format":"avif"} and no AVIF muxer, the added record is "option:format:avif"
// with the muxer's reason, and the whole answer is unavailable.
Json check_tool_option(AppState& state, const std::string& tool_id, const Json& options) {
  Json list = tool_requirements(state, tool_id)["requirements"];
  const Json offered = tool_options(state, tool_id);
  // Used when the request leaves an option out or gives something other than text. Each default
  // must be a value that `tool_options` offers, or a request without the option would be refused
  // as unknown.
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"format", "png"}, {"audio", "m4a"}, {"focus", "centre"}, {"scope", "all"}};
  for (const auto& [key, fallback] : kDefaults) {
    const Json* values = find_member(offered, key);
    // Goes by what the tool offers, so other keys in the request are ignored.
    if (!values) continue;
    const Json* chosen_json = options.is_object() ? find_member(options, key) : nullptr;
    const std::string chosen = chosen_json && chosen_json->is_string() ? chosen_json->get<std::string>() : fallback;
    const Json* match = nullptr;
    for (const Json& value : *values)
      if (value["value"] == chosen) match = &value;
    // An unknown value gets an unmet record; skipping it would let the request pass.
    if (!match) {
      list.push_back(requirement_record(std::string("option:") + key, "所选工具选项", false, "未知的工具选项"));
      continue;
    }
    const Json& reason = (*match)["reason"];
    list.push_back(requirement_record(std::string("option:") + key + ":" + chosen, "所选工具选项",
                                      (*match)["available"] == true,
                                      reason.is_string() ? reason.get<std::string>() : "此选项不可用"));
  }
  return requirement_summary(std::move(list));
}

// Needs no "toolbox-" component, unlike the "live" tool, so a pair can be previewed where it can't
// be written.
Json live_preview_backend(AppState& state) {
  Json list = Json::array(
      {native_tool_requirement(state, "ffmpeg", "FFmpeg"), native_tool_requirement(state, "ffprobe", "FFprobe")});
  for (const char* name : {"png", "libx264", "aac"}) list.push_back(probe_ffmpeg_encoder(state, name));
  return requirement_summary(std::move(list));
}

Json format_requirements(AppState& state, const std::string& format_id, bool host_picker) {
  Json list = Json::array({requirement_record("filePicker", "文件选择器", host_picker, kFilePickerMissing)});
  if (format_id == "swf") {
    list.push_back(probed_requirement(state, "ruffle", "Ruffle 桌面版", "ruffle", "--version",
                                      "请安装当前平台的 Ruffle 桌面版，并将原生程序加入 PATH"));
  } else if (format_id == "eps") {
    list.push_back(
        requirement_record("ghostscript", "Ghostscript", find_ghostscript(state).has_value(), kGhostscriptMissing));
  } else if (format_id == "jxl") {
    list.push_back(probed_requirement(state, "jxlInfo", "JPEG XL 图片信息组件", "jxlinfo", "-h",
                                      "JPEG XL 预览需要 jxlinfo 以在解码前检查画面与动画大小，请安装完整JPEG XL组件"));
    list.push_back(probed_requirement(state, "jxlDecoder", "JPEG XL 解码组件", "djxl", "--version",
                                      "请安装 JPEG XL 的 djxl 原生解码器并加入 PATH；当前系统未提供 JXL 解码"));
  } else if (format_id == "live") {
    // Either route will do. `||` skips the ffmpeg probes once a default application is found.
    const bool available = has_default_app("live") || live_preview_backend(state)["available"] == true;
    list.push_back(requirement_record("livePreviewBackend", "配对预览或默认应用", available,
                                      "当前安装缺少配对预览的 FFmpeg 组件，且没有关联的默认应用"));
  } else if (format_id == "epub") {
  } else if (format_id == "movie") {
    list.push_back(native_tool_requirement(state, "ffmpeg", "FFmpeg 视频缩略图组件"));
    list.push_back(probe_ffmpeg_encoder(state, "png"));
  } else if (format_id == "office") {
    list.push_back(requirement_record("defaultApplication", kDefaultApplicationLabel, has_default_app("office"),
                                      kDefaultApplicationMissing));
  } else {
    // An unknown id is refused through an unmet record. "epub" needs nothing beyond the picker and
    // has its own empty branch so that it doesn't end up here.
    list.push_back(requirement_record("knownFormat", "已知格式", false, "未知的格式扩展"));
  }
  return requirement_summary(std::move(list));
}

std::optional<fs::path> find_ghostscript(const AppState& state) { return probe_tool(state, "gs", {"--version"}); }

// One associated extension is enough, so a machine that opens only "docx" passes for "office".
// Every id other than "office" is judged by the Live Photo extensions, so pass only "office" or
// "live".
bool has_default_app(const std::string& format_id) {
  static const char* const kOffice[] = {"doc", "docx", "xls", "xlsx", "ppt", "pptx"};
  static const char* const kLive[] = {"heic", "jpg", "jpeg", "mov"};
  // The arrays have six and four elements and so differ in type; converting both to a span gives
  // the conditional a common type.
  const auto& extensions =
      format_id == "office" ? std::span<const char* const>(kOffice) : std::span<const char* const>(kLive);
  for (const char* extension : extensions)
    if (default_app_for_extension(extension)) return true;
  return false;
}

Json tool_setup(AppState& state, const std::string& tool_id) {
  if (tool_id == "cutout" || tool_id == "erase") return vision_model_status(state, tool_id);
  if (tool_id != "upscale") return nullptr;
  auto backend = resolve_upscale_backend(state);
  // A missing backend gives null and no error text; the reason is found in the tool's requirements
  // instead.
  return backend ? describe_upscale_backend(*backend) : Json(nullptr);
}

// Adds `setup` to the summary, which leaves `available` and `reason` as they were.
Json tool_status(AppState& state, const std::string& tool_id) {
  Json status = tool_requirements(state, tool_id);
  status["setup"] = tool_setup(state, tool_id);
  return status;
}

}  // namespace tovi
