// tovi-prepare-asr: turns the downloaded 4-bit speech checkpoint into the
// folder the speech engine reads.
//
//   tovi-prepare-asr --runtime-info
//   tovi-prepare-asr <source folder> <output folder>
//
// The three source files must match their pinned sizes and digests; they
// stay open from that check to the end, and the conversion and the copies
// read those same descriptors, so the bytes converted are the bytes
// checked. (Linux cannot keep another writer out; the core checks the
// result again.) Every output file is staged under a name of this run and
// moved into place, the manifest last, so a folder holding a manifest of
// this run holds the other three files of this run. On success the
// manifest is printed as one line; on failure one line on standard error
// and exit code 1, with no staging file left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helpers/tovi-prepare-asr/convert.h"
#include "helpers/tovi-prepare-asr/manifest.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/helper_main.h"
#include "shared/model_pins.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "用法：tovi-prepare-asr 输入模型目录 输出目录";

// The output names in staging order, and the order they are moved into
// place: the manifest last.
constexpr const char* kOutputNames[] = {"model.safetensors", "vocab.json", "merges.txt", "manifest.json"};
constexpr size_t kRenameOrder[] = {1, 2, 0, 3};

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void print_runtime_info() {
  std::fputs(
      "{\"backend\":\"qwen-mlx4bit-to-bf16\",\"protocolVersion\":1,\"revision\":"
      "\"313d850181767edf09f00a9c289becca70e58cd0\","
      "\"unicodePaths\":true}\n",
      stdout);
}

// Opens one source file, checks its kind, size and digest, and leaves it
// open at its start.
Result<Fd> verify_source_file(const fs::path& folder, const SourceFile& pin) {
  Fd file(::open((folder / pin.name).c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return UserError("读取" + pin.name, {os_error_code_text(errno)});
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return UserError("读取" + pin.name, {os_error_code_text(errno)});
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != pin.bytes)
    return UserError(pin.name + " 长度校验失败");
  int err = 0;
  const auto digest = sha256_fd(file.fd, err);
  if (!digest) return UserError("读取" + pin.name, {os_error_code_text(err)});
  if (*digest != pin.sha256) return UserError(pin.name + " SHA256 校验失败");
  if (::lseek(file.fd, 0, SEEK_SET) != 0) return os_code_error(errno);
  return file;
}

Status sync(int fd) {
  if (::fsync(fd) != 0) return os_code_error(errno);
  return {};
}

// Copies an open source file from its start into an open staging file.
Status copy_file(int from, int to) {
  if (::lseek(from, 0, SEEK_SET) != 0) return os_code_error(errno);
  std::vector<char> block(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_code_error(errno);
    }
    if (n == 0) return {};
    if (const int err = write_all(to, std::string_view(block.data(), static_cast<size_t>(n))))
      return os_code_error(err);
  }
}

// The staging token: process id and nanoseconds since 1970, once per run.
Result<std::string> staging_token() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return os_code_error(errno);
  if (now.tv_sec < 0) return UserError("系统时钟早于 1970 年");
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(now.tv_sec) * 1000000000u + static_cast<unsigned __int128>(now.tv_nsec);
  std::string digits;
  for (unsigned __int128 rest = nanos; digits.empty() || rest > 0; rest /= 10)
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
  return std::to_string(::getpid()) + "-" + digits;
}

// Steps 5 to 10 of a run: the four staging files made, filled, flushed,
// closed and moved into place. `created` collects every staging path as
// soon as it exists, for the caller's clean-up.
Result<SpeechModelManifest> stage_and_commit(const fs::path& output, const std::string& token,
                                             const std::vector<SourceFile>& pins, std::vector<Fd>& sources,
                                             std::vector<fs::path>& created) {
  std::vector<Fd> staged;
  for (const char* name : kOutputNames) {
    const fs::path path = output / ("." + std::string(name) + "." + token + ".part");
    Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (file.fd < 0) return os_code_error(errno);
    created.push_back(path);
    staged.push_back(std::move(file));
  }

  auto written = convert_checkpoint(sources[0].fd, staged[0].fd);
  TOVI_TRY(written);
  struct stat st {};
  if (::fstat(staged[0].fd, &st) != 0) return os_code_error(errno);
  if (static_cast<uint64_t>(st.st_size) != *written) return UserError("输出权重长度错误");
  TOVI_TRY(sync(staged[0].fd));

  SpeechModelManifest manifest;
  manifest.converted_bytes = *written;
  manifest.source_sha256 = pins[0].sha256;
  if (::lseek(staged[0].fd, 0, SEEK_SET) != 0) return os_code_error(errno);
  int err = 0;
  auto digest = sha256_fd(staged[0].fd, err);
  if (!digest) return os_code_error(err);
  manifest.converted_sha256 = std::move(*digest);

  for (size_t i : {size_t{1}, size_t{2}}) {
    TOVI_TRY(copy_file(sources[i].fd, staged[i].fd));
    TOVI_TRY(sync(staged[i].fd));
  }
  if (const int write_err = write_all(staged[3].fd, manifest_file_text(manifest))) return os_code_error(write_err);
  TOVI_TRY(sync(staged[3].fd));
  for (Fd& file : staged) {
    if (::close(std::exchange(file.fd, -1)) != 0) return os_code_error(errno);
  }

  Fd folder(::open(output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return os_code_error(errno);
  for (size_t i : kRenameOrder) {
    if (::rename(created[i].c_str(), (output / kOutputNames[i]).c_str()) != 0) return os_code_error(errno);
    TOVI_TRY(sync(folder.fd));
  }
  return manifest;
}

Result<SpeechModelManifest> prepare_speech_model(const fs::path& source, const fs::path& output) {
  auto pins = speech_source_files();
  TOVI_TRY(pins);
  std::vector<Fd> sources;
  for (const SourceFile& pin : *pins) {
    auto opened = verify_source_file(source, pin);
    TOVI_TRY(opened);
    sources.push_back(std::move(*opened));
  }

  std::error_code ec;
  fs::create_directories(output, ec);
  if (ec) return os_code_error(ec.value());
  const fs::path source_real = fs::canonical(source, ec);
  if (ec) return os_code_error(ec.value());
  const fs::path output_real = fs::canonical(output, ec);
  if (ec) return os_code_error(ec.value());
  if (source_real == output_real) return UserError("输入和输出目录必须不同");

  auto token = staging_token();
  TOVI_TRY(token);
  std::vector<fs::path> created;
  auto manifest = stage_and_commit(output, *token, *pins, sources, created);
  // Whatever happened, no staging file of this run stays behind; files
  // already moved into place keep their new contents.
  for (const fs::path& path : created) ::unlink(path.c_str());
  return manifest;
}

Status run(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--runtime-info") {
    print_runtime_info();
    return {};
  }
  // The probe's option is never taken for a folder, even with a second argument.
  if (argc != 3 || std::string(argv[1]) == "--runtime-info") return UserError(kUsage);
  auto manifest = prepare_speech_model(argv[1], argv[2]);
  TOVI_TRY(manifest);
  std::fputs((manifest_json(*manifest).dump() + "\n").c_str(), stdout);
  return {};
}

}  // namespace
}  // namespace tovi

int main(int argc, char** argv) { return tovi::run_helper_main(argc, argv, tovi::run); }
