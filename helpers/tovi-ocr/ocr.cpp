// tovi-ocr: recognises the text of one grey PNG that the toolbox prepared
// with ffmpeg, with Tesseract 5 and the installed language data, and exits.
//
//   tovi-ocr --probe          whether recognition can run, the installed
//                             languages and the largest picture side
//   tovi-ocr <absolute PNG>   the recognised text
//
// Exit 0 with one compact JSON line on standard output (keys in byte
// order); 1 with one line on standard error. Tesseract and Leptonica talk
// on standard error themselves, so every call into them runs with standard
// error pointed at the null device: the caller reads one line of ours.

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shared/error.h"
#include "shared/formats/byte_reader.h"
#include "shared/formats/png_chunks.h"
#include "shared/helper_main.h"
#include "shared/json.h"
#include "shared/platform_texts.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "用法：tovi-ocr --probe 或 tovi-ocr <预处理PNG绝对路径>";
// Debian's tesseract-ocr-* packages put their data here; TESSDATA_PREFIX,
// as Tesseract itself reads it, names another data folder.
constexpr const char* kDebianTessdata = "/usr/share/tesseract-ocr/5/tessdata";
// The largest side handed to Tesseract: its page layout keeps coordinates
// in 16 bits, and a grey picture of 10000 × 10000 already takes 100 MB.
constexpr uint32_t kMaxImageDimension = 10000;
// The most pixels a picture may declare: the toolbox prepares at most
// 3200 × 3200, and a picture's header is checked against this before any
// of it is decoded, so that a few bytes cannot ask for a giant page.
constexpr uint64_t kMaxImagePixels = 25'000'000;
// The address space a recognition may take, page, language data and
// Tesseract's own working copies together: a file cannot make the program
// grow past it.
constexpr rlim_t kRecognitionAddressSpace = rlim_t(2) << 30;
constexpr uintmax_t kMinPngBytes = 24;
constexpr uintmax_t kMaxPngBytes = 33554432;
constexpr size_t kMaxTextBytes = 1048576;

// Standard error on the null device for the scope's life.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// BCP-47 tags of Tesseract's language data names; a name not listed keeps
// its own letters, with "_" turned into "-".
std::string language_tag(const std::string& name) {
  static const std::pair<std::string_view, std::string_view> kTags[] = {
      {"chi_sim", "zh-Hans"}, {"chi_tra", "zh-Hant"}, {"eng", "en"}, {"jpn", "ja"}, {"kor", "ko"},
      {"fra", "fr"},          {"deu", "de"},          {"spa", "es"}, {"ita", "it"}, {"por", "pt"},
      {"rus", "ru"},          {"ara", "ar"},          {"nld", "nl"}, {"pol", "pl"}, {"tur", "tr"},
      {"ukr", "uk"},          {"vie", "vi"},          {"tha", "th"}, {"hin", "hi"}, {"swe", "sv"}};
  for (const auto& [data, tag] : kTags)
    if (name == data) return std::string(tag);
  std::string tag = name;
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

struct InstalledLanguage {
  std::string data;  // the traineddata name Tesseract loads
  std::string tag;
};

std::string tessdata_folder() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  return prefix && *prefix ? prefix : kDebianTessdata;
}

// The recognition languages in the data folder, by name: orientation
// detection ("osd") and the equation model ("equ") recognise no language.
Result<std::vector<InstalledLanguage>> installed_languages(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return UserError::wrap(kOcrLanguagesUnreadable, os_code_error(ec.value()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".traineddata") continue;
    const std::string name = path.stem().string();
    if (name != "osd" && name != "equ") names.push_back(name);
  }
  if (ec) return UserError::wrap(kOcrLanguagesUnreadable, os_code_error(ec.value()));
  std::sort(names.begin(), names.end());
  std::vector<InstalledLanguage> languages;
  for (const std::string& name : names) languages.push_back({name, language_tag(name)});
  return languages;
}

// The tag a locale value ("zh_CN.UTF-8", "en_GB@euro", "zh_TW") asks for;
// empty for the C locale.
std::string wanted_tag(std::string value) {
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return "";
  const size_t sep = value.find_first_of("_-");
  const std::string language = value.substr(0, sep);
  const std::string region = sep == std::string::npos ? "" : value.substr(sep + 1);
  if (language != "zh") return language;
  return region == "TW" || region == "HK" || region == "MO" || region == "Hant" ? "zh-Hant" : "zh-Hans";
}

// The first installed language that the user's locale asks for, in the
// order the C library consults it for messages; else the first listed.
size_t user_language(const std::vector<InstalledLanguage>& languages) {
  std::vector<std::string> values;
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      values.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = std::getenv(name)) values.emplace_back(value);
  for (const std::string& value : values) {
    const std::string wanted = wanted_tag(value);
    if (wanted.empty()) continue;
    for (size_t i = 0; i < languages.size(); ++i) {
      const std::string& tag = languages[i].tag;
      if (tag == wanted || tag.substr(0, tag.find('-')) == wanted) return i;
    }
  }
  return 0;
}

struct OcrEngineChoice {
  std::vector<std::string> languages;  // tags, never empty
  std::unique_ptr<tesseract::TessBaseAPI> engine;
  std::string tag;  // the engine's language
  uint32_t max_image_dimension = kMaxImageDimension;
};

std::unique_ptr<tesseract::TessBaseAPI> load_engine(const std::string& folder, const std::string& data) {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  const QuietStderr quiet;
  if (api->Init(folder.c_str(), data.c_str()) != 0) return nullptr;
  api->SetPageSegMode(tesseract::PSM_AUTO);
  return api;
}

Result<OcrEngineChoice> select_ocr_engine() {
  const std::string folder = tessdata_folder();
  auto installed = installed_languages(folder);
  if (!installed) return std::move(installed).error();
  if (installed->empty()) return UserError(kOcrNoLanguage);
  OcrEngineChoice choice;
  for (const InstalledLanguage& language : *installed) choice.languages.push_back(language.tag);
  size_t pick = user_language(*installed);
  choice.engine = load_engine(folder, (*installed)[pick].data);
  if (!choice.engine && pick != 0) choice.engine = load_engine(folder, (*installed)[pick = 0].data);
  if (!choice.engine)
    return UserError(kOcrEngineFailed, {"无法加载语言数据 " + folder + "/" + (*installed)[pick].data + ".traineddata"});
  choice.tag = (*installed)[pick].tag;
  return choice;
}

Json ocr_probe_report() {
  // No package identity exists on Linux: the installation's own native/bin
  // is what a packaged run would trust, so the record says packaged.
  Json record{
      {"available", false}, {"languages", Json::array()}, {"packaged", true}, {"protocolVersion", 1}, {"reason", ""}};
  auto choice = select_ocr_engine();
  if (!choice) {
    record["reason"] = choice.error().joined();
    return record;
  }
  record["languages"] = choice->languages;
  record["maxImageDimension"] = choice->max_image_dimension;
  record["selectedLanguage"] = choice->tag;
  record["available"] = true;
  return record;
}

// The first 24 bytes of the regular file at `path`, after every check of
// its name and size.
Result<std::string> png_header(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return os_code_error(errno);
  if (!S_ISREG(info.st_mode) || static_cast<uintmax_t>(info.st_size) < kMinPngBytes ||
      static_cast<uintmax_t>(info.st_size) > kMaxPngBytes)
    return UserError("OCR 输入必须为不超过32 MiB的 PNG 图片");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_code_error(errno);
  std::string header(kMinPngBytes, '\0');
  size_t filled = 0;
  int err = 0;
  while (filled < header.size()) {
    const ssize_t n = ::read(fd, header.data() + filled, header.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;  // a file that shrank under us
      break;
    }
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  if (err != 0) return os_code_error(err);
  return header;
}

Result<Json> ocr_recognize(const std::string& argument) {
  auto choice = select_ocr_engine();
  if (!choice) return std::move(choice).error();
  if (argument.empty() || argument.front() != '/') return UserError("OCR 图片路径必须为绝对路径");
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(argument.c_str(), nullptr), &std::free);
  if (!resolved) return UserError::wrap("OCR 图片不存在", os_code_error(errno));
  auto header = png_header(resolved.get());
  if (!header) return std::move(header).error();
  const auto ihdr = read_png_chunk_head(std::string_view(*header).substr(kPngSignature.size()));
  if (!header->starts_with(kPngSignature) || !ihdr || ihdr->type != "IHDR")
    return UserError("OCR 输入必须为预处理后的 PNG 图片");
  const uint32_t width = be32_at(*header, 16).value_or(0), height = be32_at(*header, 20).value_or(0);
  const uint32_t largest = choice->max_image_dimension;
  if (width == 0 || height == 0 || width > largest || height > largest)
    return UserError("OCR 图片超过系统识别尺寸上限（" + std::to_string(largest) + "像素）");
  if (uint64_t(width) * height > kMaxImagePixels)
    return UserError("OCR 图片像素总数超过上限（" + std::to_string(kMaxImagePixels) + "像素）");

  std::string text;
  {
    const QuietStderr quiet;
    Pix* decoded = pixRead(resolved.get());
    if (!decoded) return UserError("Leptonica 无法解码 PNG 图片");
    const bool same =
        pixGetWidth(decoded) == static_cast<l_int32>(width) && pixGetHeight(decoded) == static_cast<l_int32>(height);
    Pix* grey = same ? pixConvertTo8(decoded, 0) : nullptr;
    pixDestroy(&decoded);
    if (!same) return UserError("OCR 图片尺寸不匹配");
    if (!grey) return UserError::wrap(kOcrRecognitionFailed, UserError("Leptonica 无法转换为 8 位灰度"));
    tesseract::TessBaseAPI& engine = *choice->engine;
    engine.SetImage(grey);
    // The prepared picture carries no resolution; Tesseract's default
    // guess is made for scans.
    engine.SetSourceResolution(300);
    int failed = 1;
    std::unique_ptr<char[]> recognised;
    try {
      failed = engine.Recognize(nullptr);
      if (failed == 0) recognised.reset(engine.GetUTF8Text());
    } catch (const std::bad_alloc&) {
      recognised.reset();  // past the address-space bound: reported as a failed recognition
    }
    pixDestroy(&grey);
    if (!recognised) return UserError::wrap(kOcrRecognitionFailed, UserError("Tesseract 未能完成识别"));
    text = recognised.get();
  }
  if (text.size() > kMaxTextBytes) return UserError("OCR 文字结果超过上限");
  return Json{{"height", height}, {"language", choice->tag}, {"protocolVersion", 1}, {"text", text}, {"width", width}};
}

void print_line(const Json& record) {
  const std::string line = to_compact(record) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Status ocr_main(int argc, char** argv) {
  if (argc != 2) return UserError(kUsage);
  const std::string argument = argv[1];
  if (argument == "--probe") {
    print_line(ocr_probe_report());
    return {};
  }
  // A lower bound that the caller set is kept (the hard limit is never
  // below the soft one, so lowering the soft one always succeeds).
  struct rlimit space {};
  if (::getrlimit(RLIMIT_AS, &space) == 0 &&
      (space.rlim_cur == RLIM_INFINITY || space.rlim_cur > kRecognitionAddressSpace)) {
    space.rlim_cur = kRecognitionAddressSpace;
    ::setrlimit(RLIMIT_AS, &space);
  }
  auto record = ocr_recognize(argument);
  if (!record) return std::move(record).error();
  print_line(*record);
  return {};
}

}  // namespace
}  // namespace tovi

int main(int argc, char** argv) {
  // Tesseract runs its loops on OpenMP threads, which spin while they wait:
  // on a busy machine one line takes a minute of processor time instead of
  // a fraction of a second. The OpenMP runtime reads its thread limit when
  // it loads, before main, so the program starts itself once more with the
  // limit set (a user's own setting is kept). Should that fail it goes on
  // as it is, only slower.
  if (!std::getenv("OMP_THREAD_LIMIT") && ::setenv("OMP_THREAD_LIMIT", "1", 1) == 0) ::execv("/proc/self/exe", argv);
  return tovi::run_helper_main(argc, argv, tovi::ocr_main);
}
