#include "shared/platform_desktop.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <elf.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "shared/files.h"
#include "shared/platform_texts.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

bool stat_path(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool is_executable_file(const fs::path& path) {
  struct stat st;
  return stat_path(path, st) && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

namespace {

UserError random_failure(int status) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(status));
  return UserError(std::string("系统随机数生成失败 (0x") + text + ")");
}

}  // namespace

Status random_bytes(void* data, size_t size) {
  // The contract has always been a 32-bit length; keep refusing more.
  if (size > 0xFFFFFFFFull) return random_failure(EINVAL);
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    // Flags 0: the urandom pool, blocking only until it is first seeded.
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return random_failure(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

namespace {

// The desktop's default application for a URI: the scheme's handler, else
// the handler of the file's content type (local files, or schemes that
// the virtual file system serves).
GAppInfo* default_app_for(const char* uri) {
  const char* scheme = g_uri_peek_scheme(uri);
  if (scheme && std::strcmp(scheme, "file") != 0) {
    if (GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme)) return app;
  }
  GFile* file = g_file_new_for_uri(uri);
  GAppInfo* app = g_file_query_default_handler(file, nullptr, nullptr);
  g_object_unref(file);
  return app;
}

// Runs in the launched program before exec: it must not inherit our
// ignored SIGPIPE.
void launched_child_setup(gpointer) { signal(SIGPIPE, SIG_DFL); }

bool launch_app(GAppInfo* app, const char* uri) {
  GList uris{const_cast<char*>(uri), nullptr, nullptr};
  GError* error = nullptr;
  gboolean launched = FALSE;
  if (G_IS_DESKTOP_APP_INFO(app)) {
    // The opened program must not hold our standard streams: standard
    // output is the reply pipe, whose end the desktop program waits for.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    launched = g_desktop_app_info_launch_uris_as_manager_with_fds(G_DESKTOP_APP_INFO(app), &uris, nullptr,
                                                                  G_SPAWN_SEARCH_PATH, launched_child_setup, nullptr,
                                                                  nullptr, nullptr, null_fd, null_fd, null_fd, &error);
    if (null_fd >= 0) close(null_fd);
  } else {
    launched = g_app_info_launch_uris(app, &uris, nullptr, &error);
  }
  if (error) g_error_free(error);
  return launched != FALSE;
}

}  // namespace

Result<bool> open_external(std::string_view target) {
  if (target.find('\0') != std::string_view::npos) return UserError("无效的打开目标");
  if (target.empty()) return false;
  const std::string text(target);
  std::string uri;
  if (text.front() != '/' && g_uri_peek_scheme(text.c_str()) != nullptr) {
    uri = text;
  } else {
    GFile* file = g_file_new_for_path(text.c_str());
    char* file_uri = g_file_get_uri(file);
    uri = file_uri;
    g_free(file_uri);
    g_object_unref(file);
  }
  // The handler is started directly with the URI as one argument: no shell
  // ever sees the text.
  GAppInfo* app = default_app_for(uri.c_str());
  if (!app) return false;
  const bool launched = launch_app(app, uri.c_str());
  g_object_unref(app);
  return launched;
}

std::optional<uint32_t> windows_build_number() { return std::nullopt; }

fs::path native_tool_path(const fs::path& resources, const std::string& name) {
  // Only a plain file name is looked up beside us; anything else is taken as given.
  if (name.empty() || name.find('/') != std::string::npos || resources.empty()) return name;
  fs::path bundled = resources / "native" / "bin" / name;
  if (is_plain_file(bundled)) return bundled;
  return name;
}

namespace {

// The one walk over PATH: the first absolute folder whose `name` passes
// `accept`. Empty or relative entries would mean the current folder, which
// is no program folder.
template <class Accept>
std::optional<fs::path> search_path_for(const std::string& name, Accept accept) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* search = std::getenv("PATH");
  if (!search) return std::nullopt;
  std::string_view rest(search);
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / name;
      if (accept(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool read_at(int fd, void* buf, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, static_cast<char*>(buf) + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A position-independent program names its interpreter; a shared library
// of the same type does not.
bool has_interpreter(int fd, const Elf64_Ehdr& header) {
  if (header.e_phentsize < sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum == PN_XNUM) return false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr entry{};
    const off_t at = static_cast<off_t>(header.e_phoff + static_cast<uint64_t>(i) * header.e_phentsize);
    if (!read_at(fd, &entry, sizeof entry, at)) return false;
    if (entry.p_type == PT_INTERP) return true;
  }
  return false;
}

}  // namespace

Result<fs::path> curl_program(const fs::path& resources) {
  fs::path path = native_tool_path(resources, "curl");
  // Debian's own program by its absolute path: a PATH entry could put
  // another program in its place.
  if (!path.has_parent_path()) path = "/usr/bin/curl";
  struct stat st;
  if (!stat_path(path, st)) return UserError(kCurlMissing);
  if (!is_executable_file(path)) return UserError(kCurlInvalid);
  return path;
}

bool tool_available(const fs::path& resources, const std::string& name) {
  const fs::path path = native_tool_path(resources, name);
  if (path.has_parent_path()) return is_executable_file(path);
  return search_path_for(name, is_executable_file).has_value();
}

std::optional<fs::path> find_in_path(const std::string& name) {
  return search_path_for(name, [](const fs::path& candidate) { return is_native_executable(candidate); });
}

bool is_native_executable(const fs::path& path) {
  if (!is_executable_file(path)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf64_Ehdr header{};
  bool native = read_at(fd, &header, sizeof header, 0) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
                header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
                header.e_machine == EM_X86_64;
  if (native) native = header.e_type == ET_EXEC || (header.e_type == ET_DYN && has_interpreter(fd, header));
  ::close(fd);
  return native;
}

bool is_program_like_file(const fs::path& path) {
  struct stat st;
  if (!stat_path(path, st) || !S_ISREG(st.st_mode)) return true;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::string head;
  const int err = read_all_capped(fd, 4095, head);
  ::close(fd);
  if (err != 0) return true;
  if (head.starts_with("\x7f"
                       "ELF") ||
      head.starts_with("#!"))
    return true;
  static const char* const kProgramTypes[] = {"application/x-executable",
                                              "application/x-sharedlib",
                                              "application/x-pie-executable",
                                              "application/x-shellscript",
                                              "application/x-desktop",
                                              "application/x-ms-dos-executable",
                                              "application/x-msdownload",
                                              "application/x-msi",
                                              "application/vnd.appimage",
                                              "application/x-iso9660-appimage",
                                              "application/x-java-archive",
                                              "text/x-python",
                                              "text/x-python3",
                                              "application/x-perl",
                                              "application/x-ruby",
                                              "application/x-php",
                                              "application/x-csh",
                                              "application/x-bat",
                                              "text/x-script",
                                              "application/x-flatpak",
                                              "application/x-flatpakref",
                                              "application/x-deb",
                                              "application/vnd.debian.binary-package",
                                              "application/x-rpm"};
  // The name alone decides when it matches one type, so the content is
  // also asked on its own: a launcher named like a text file is seen too.
  bool program = false;
  for (const char* name : {path.filename().c_str(), static_cast<const char*>(nullptr)}) {
    gboolean uncertain = FALSE;
    char* type = g_content_type_guess(name, reinterpret_cast<const guchar*>(head.data()), head.size(), &uncertain);
    if (!type) continue;
    // JSON descends from JavaScript, which the type tree counts among
    // programs; it is data.
    if (!g_content_type_is_a(type, "application/json"))
      for (const char* kind : kProgramTypes) program = program || g_content_type_is_a(type, kind);
    g_free(type);
  }
  return program;
}

std::optional<fs::path> default_app_for_extension(std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  for (char c : extension)
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 0x7f) return std::nullopt;
  const std::string file_name = "file." + std::string(extension);
  gboolean uncertain = FALSE;
  char* type = g_content_type_guess(file_name.c_str(), nullptr, 0, &uncertain);
  if (!type) return std::nullopt;
  if (uncertain) {  // an unknown extension: whatever opens any file is no answer
    g_free(type);
    return std::nullopt;
  }
  GAppInfo* app = g_app_info_get_default_for_type(type, FALSE);
  g_free(type);
  if (!app) return std::nullopt;
  std::optional<fs::path> program;
  if (const char* executable = g_app_info_get_executable(app); executable && *executable) {
    const fs::path named(executable);
    if (named.is_absolute()) {
      if (is_executable_file(named)) program = named;
    } else {
      program = search_path_for(executable, is_executable_file);
    }
  }
  g_object_unref(app);
  return program;
}

std::optional<fs::path> user_home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc != ERANGE || buf.size() >= (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  if (found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
  return std::nullopt;
}

std::optional<uint64_t> total_physical_memory() {
  struct sysinfo info {};
  if (sysinfo(&info) == 0 && info.totalram > 0)
    return static_cast<uint64_t>(info.totalram) * std::max<uint64_t>(info.mem_unit, 1);
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  return std::nullopt;
}

std::string processor_name_from_cpuinfo(std::string_view cpuinfo) {
  // Lines read "key<tabs>: value"; each processor has a block of them and
  // the first block's model name is the one shown.
  while (!cpuinfo.empty()) {
    const size_t end = cpuinfo.find('\n');
    const std::string_view line = cpuinfo.substr(0, end);
    cpuinfo.remove_prefix(end == std::string_view::npos ? cpuinfo.size() : end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim_ascii_space(line.substr(0, colon)) != "model name") continue;
    const std::string_view value = trim_ascii_space(line.substr(colon + 1));
    if (!value.empty()) return std::string(value);
    break;
  }
  return kArchName;
}

std::string processor_name() {
  std::ifstream file("/proc/cpuinfo");
  std::stringstream text;
  text << file.rdbuf();
  return processor_name_from_cpuinfo(text.str());
}

}  // namespace tovi
