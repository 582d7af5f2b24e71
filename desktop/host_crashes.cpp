/*
 * Turns a fatal signal into a small file and, in a later run, such files into one diagnostics
 * import. install_crash_receipt_handler fills g_folder before it installs the handler, which then
 * builds its path from that buffer without allocating. On the reading side run_import scans the
 * folder, passes the receipts found to the core as a JSON array and may report a pending prompt.
 * The scan deletes only receipts past the retention time, so a recent one can be read again by a
 * later run.
 */
#include "desktop/host_crashes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

#include "shared/files.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/test_hooks.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int64_t kLookbackMs = 48LL * 3600 * 1000;
constexpr int64_t kRetentionMs = 14LL * 24 * 3600 * 1000;
constexpr size_t kMaxEntriesRead = 96;
constexpr size_t kMaxReceipts = 32;
constexpr auto kScanBudget = std::chrono::milliseconds(250);
constexpr size_t kReceiptMaxBytes = 96;

// Filled before the handler is installed and only read by it.
char g_folder[4096];
size_t g_folder_length = 0;

// Appends the decimal digits of `value`; async-signal-safe.
size_t put_number(char* out, uint64_t value) {
  // A uint64_t has at most 20 decimal digits. They come out lowest first, so 305 is gathered as 5,
  // 0, 3 and copied back reversed; the do loop gives 0 its one digit.
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// Writes "<signal> <ms> <record id>\n" into "<ms>-<record id>.receipt",
// then lets the signal end the process. Only async-signal-safe calls.
void write_receipt(int signal_number) {
  const int saved_errno = errno;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  const uint64_t record_id = static_cast<uint64_t>(getpid());  // at least 1, one crash per process
  // The installer refuses a folder of 4096 bytes or more, so the extra 64 bytes need to hold only
  // the slash, two numbers of up to 20 digits, the dash and the suffix with its final zero: 1 + 20
  // + 1 + 20 + 9 = 51.
  char path[4096 + 64];
  size_t p = 0;
  std::memcpy(path, g_folder, g_folder_length);
  p += g_folder_length;
  path[p++] = '/';
  p += put_number(path + p, ms);
  path[p++] = '-';
  p += put_number(path + p, record_id);
  std::memcpy(path + p, ".receipt", 9);
  char line[80];
  size_t l = put_number(line, static_cast<uint64_t>(signal_number));
  line[l++] = ' ';
  l += put_number(line + l, ms);
  line[l++] = ' ';
  l += put_number(line + l, record_id);
  line[l++] = '\n';
  // O_EXCL makes the open fail when the name exists, a link included, so an older receipt is not
  // overwritten. A failed open leaves no receipt, and the signal still goes on to end the process.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!write(fd, line, l);
    fsync(fd);
    close(fd);
  }
  errno = saved_errno;
}

void on_fatal_signal(int signal_number) {
  write_receipt(signal_number);
  // The default action again, set here as well as by SA_RESETHAND: a
  // handler installed later (the web engine's) may chain to this one and
  // would otherwise get the signal back. Blocked until the handler
  // returns, the signal then ends the process as it would have.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// One receipt file: "<signal> <ms> <record id>\n".
std::optional<HostCrashReceipt> parse_receipt(std::string_view text) {
  int64_t values[3];
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(at, end, values[i]);
    // The test for the end comes before *next is read. Each number must be followed directly by
    // its separator, so a doubled space fails, as does a last number without its newline. With "11
    // 5000 42\n" the values are 11, 5000 and 42, and 11, SIGSEGV on Linux, gives
    // host_access_violation.
    if (ec != std::errc() || next == end || *next != (i < 2 ? ' ' : '\n')) return std::nullopt;
    at = next + 1;
  }
  if (at != end || values[2] < 1) return std::nullopt;
  const bool access = values[0] == SIGSEGV || values[0] == SIGBUS;
  return HostCrashReceipt{access ? "host_access_violation" : "host_native_crash", static_cast<uint64_t>(values[2]),
                          values[1]};
}

Result<std::string> read_receipt_file(int dir_fd, const char* name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG test
  // then turns it down.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st;
  std::string bytes;
  int err = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (err == 0) err = read_all_capped(fd, kReceiptMaxBytes, bytes);
  ::close(fd);
  if (err != 0) return os_error(err);
  return bytes;
}

// A null callback still imports but reports nothing. With no receipts the core is not run at all.
void run_import(const DiagnosticsPaths& paths, const std::function<void()>* crash_prompt_ready) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto receipts = scan_host_crashes(paths.diagnostics_dir, now);
  if (!receipts || receipts->empty()) return;
  Json args = Json::array();
  for (const auto& r : *receipts)
    args.push_back(Json{{"code", r.code}, {"recordId", r.record_id}, {"occurredAt", r.occurred_at}});
  auto imported = run_core_diagnostics(paths, "diagnosticsImportHostCrashes", args);
  if (!imported || !crash_prompt_ready) return;
  if (json_member(*imported, "promptPending") == Json(true)) (*crash_prompt_ready)();
}

}  // namespace

Status install_crash_receipt_handler(const fs::path& diagnostics_dir) {
  const fs::path folder = diagnostics_dir / kHostCrashFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return UserError("无法创建崩溃记录目录：" + path_text(folder), {ec.message()});
  if (folder.native().size() >= sizeof(g_folder)) return UserError("崩溃记录目录路径过长");
  // The final zero is not copied; write_receipt works from g_folder_length alone.
  std::memcpy(g_folder, folder.c_str(), folder.native().size());
  g_folder_length = folder.native().size();
  // Its own stack, so that a stack overflow can still be written down.
  static std::unique_ptr<char[]> alternate(new char[64 * 1024]);
  stack_t stack{};
  stack.ss_sp = alternate.get();
  stack.ss_size = 64 * 1024;
  // An alternate stack belongs to the calling thread alone, so this has to run on the thread whose
  // stack overflow is to be recorded.
  if (sigaltstack(&stack, nullptr) != 0) return os_error(errno, "无法安装崩溃记录处理");
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFatalSignals) {
    if (sigaction(signal_number, &action, nullptr) != 0) return os_error(errno, "无法安装崩溃记录处理");
  }
  return {};
}

Result<std::vector<HostCrashReceipt>> scan_host_crashes(const fs::path& diagnostics_dir, int64_t now_ms) {
  const fs::path folder = diagnostics_dir / kHostCrashFolder;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    if (errno == ENOENT) return std::vector<HostCrashReceipt>();
    return os_error(errno, "无法读取崩溃记录目录：" + path_text(folder));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit_raised_by("TOVI_TEST_CRASH_SCAN_MS", kScanBudget);
  std::vector<HostCrashReceipt> receipts;
  size_t read = 0;
  // Files come in directory order, not by age. Names without the suffix do not count towards the
  // 96 but still use up the time.
  while (read < kMaxEntriesRead && std::chrono::steady_clock::now() < deadline) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return os_error(errno, "无法读取崩溃记录目录：" + path_text(folder));
      break;
    }
    const std::string_view name(entry->d_name);
    if (!name.ends_with(".receipt")) continue;
    ++read;
    auto bytes = read_receipt_file(::dirfd(dir.get()), entry->d_name);
    // A file that cannot be read or parsed is passed over and stays in the folder; one bad receipt
    // does not stop the scan.
    if (!bytes) continue;
    auto receipt = parse_receipt(*bytes);
    if (!receipt) continue;
    // Three ages: past 14 days the file is deleted, between 48 hours and 14 days it stays but is
    // not returned, and anything newer is returned.
    if (receipt->occurred_at < now_ms - kRetentionMs) {
      ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
      continue;
    }
    if (receipt->occurred_at >= now_ms - kLookbackMs) receipts.push_back(std::move(*receipt));
  }
  // Sorted before the cut, so that the oldest are the ones dropped; the record id settles equal
  // times.
  std::sort(receipts.begin(), receipts.end(), [](const HostCrashReceipt& a, const HostCrashReceipt& b) {
    return a.occurred_at != b.occurred_at ? a.occurred_at > b.occurred_at : a.record_id > b.record_id;
  });
  if (receipts.size() > kMaxReceipts) receipts.resize(kMaxReceipts);
  return receipts;
}

void import_host_crashes(DiagnosticsPaths paths, std::function<void()> crash_prompt_ready) {
  run_import(paths, &crash_prompt_ready);
}

void import_host_crashes_silent(DiagnosticsPaths paths) { run_import(paths, nullptr); }

}  // namespace tovi
