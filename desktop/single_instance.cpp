/*
 * Lets one process hold a name by pairing an flock on a lock file with a Unix socket in a private
 * folder of the user. create_named_event settles the lock first: the winner replaces the socket
 * and listens on it, the loser connects to it and sends one byte. The winner's NamedEvent can then
 * move into spawn_activation_listener, whose thread turns such bytes into ActivateWorkspace posts.
 * Both descriptors travel in that one object, so the name is held as long as it lives.
 */
#include "desktop/single_instance.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "desktop/event_queue.h"
#include "shared/paths.h"
#include "shared/test_hooks.h"

namespace tovi {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLocalPrefix = "Local\\";
// How long a second start keeps trying to reach a holder that has its lock
// but is not listening yet.
constexpr auto kConnectPatience = std::chrono::seconds(2);
constexpr auto kConnectRetry = std::chrono::milliseconds(50);

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Makes `dir` (0700) unless it exists, then refuses anything but a real
// folder of this user, and narrows a wider mode of our own folder.
Status own_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno, "无法创建文件夹：" + path_text(dir));
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder shows up as a link and is refused.
  if (::lstat(dir.c_str(), &st) != 0) return os_error(errno, "无法读取文件夹：" + path_text(dir));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return UserError("运行文件夹不是普通文件夹：" + path_text(dir));
  if (st.st_uid != ::getuid()) return UserError("运行文件夹属于其他用户：" + path_text(dir));
  // Any group or other bit triggers the change: 0755 & 077 is 055, so the mode becomes 0700. The
  // owner check has to come first, so that only a folder of this user is altered.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return os_error(errno, "无法设置文件夹权限：" + path_text(dir));
  return {};
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The comparison keeps room for the closing NUL: sun_path has 108 bytes on Linux, so 107 bytes
  // of path fit and 108 are refused.
  if (text.size() >= sizeof(address.sun_path)) return UserError("运行文件夹路径过长：" + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Binds and listens on `path`, replacing a socket a crashed holder left.
Result<int> listen_on(const fs::path& path) {
  auto address = socket_address(path);
  if (!address) return std::move(address).error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno, "无法创建套接字");
  // bind fails on a path that exists, so the old file goes first. The caller must hold the name's
  // lock, as create_named_event does, or this would remove the socket of a live holder.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    ::close(fd);
    return os_error(err, "无法移除旧的套接字：" + path_text(path));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 || ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error(err, "无法监听套接字：" + path_text(path));
  }
  return fd;
}

// Connects to the holder's socket and writes its one byte.
Status signal_holder(const fs::path& path) {
  auto address = socket_address(path);
  if (!address) return std::move(address).error();
  const auto deadline =
      std::chrono::steady_clock::now() + limit_raised_by("TOVI_TEST_CONNECT_PATIENCE_MS", kConnectPatience);
  // Each pass uses a fresh socket, and the deadline is checked only after a failed try, so one
  // attempt is made in any case. With pauses of 50 ms, 2 s allow about 40 tries.
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error(errno, "无法创建套接字");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
      const char byte = 1;
      const ssize_t wrote = ::send(fd, &byte, 1, MSG_NOSIGNAL);
      const int err = errno;
      ::close(fd);
      if (wrote == 1) return {};
      return os_error(err, "无法通知正在运行的 ToviDesign");
    }
    const int err = errno;
    ::close(fd);
    // Missing or refused: the holder has its lock and is about to listen.
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline)
      return os_error(err, "无法连接正在运行的 ToviDesign：" + path_text(path));
    std::this_thread::sleep_for(kConnectRetry);
  }
}

bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::getuid();
}

// Waits a short while for the one byte a second start writes.
bool received_byte(int fd) {
  // The listener serves one connection at a time, so this 2 s limit keeps a silent peer from
  // holding up the next one. A timeout or a close without data gives false.
  const timeval patience{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  char byte = 0;
  ssize_t got = 0;
  do {
    got = ::recv(fd, &byte, 1, 0);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

// The thread owns the event: returning destroys it, which closes the socket and releases the lock,
// so another start can take the name.
void run_activation_listener(NamedEvent event, LoopProxy proxy) {
  for (;;) {
    const int peer = ::accept4(event.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The byte is read before the connection closes: closing first would
    // leave the other start writing into a closed socket.
    const bool signalled = peer_is_this_user(peer) && received_byte(peer);
    ::close(peer);
    if (signalled && !post_event(proxy, UserEvent(user_event::ActivateWorkspace{}))) return;
  }
}

}  // namespace

// The source is left with -1 in both fields, so its destructor closes nothing and each descriptor
// keeps a single owner.
NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : outcome(other.outcome),
      lock_fd(std::exchange(other.lock_fd, -1)),
      listen_fd(std::exchange(other.listen_fd, -1)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this == &other) return *this;
  close_fd(lock_fd);
  close_fd(listen_fd);
  outcome = other.outcome;
  lock_fd = std::exchange(other.lock_fd, -1);
  listen_fd = std::exchange(other.listen_fd, -1);
  return *this;
}

NamedEvent::~NamedEvent() {
  close_fd(listen_fd);
  close_fd(lock_fd);
}

Result<fs::path> instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path dir;
  // An empty variable counts as unset. The temporary folder can be shared between users, so the
  // user id goes into the name there, as in ToviDesign-1000.
  if (runtime && *runtime) {
    dir = fs::path(runtime) / "ToviDesign";
  } else {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return UserError("无法定位临时文件夹", {ec.message()});
    dir = temp / ("ToviDesign-" + std::to_string(::getuid()));
  }
  TOVI_TRY(own_private_folder(dir));
  return dir;
}

Result<NamedEvent> create_named_event(std::string_view name) {
  if (name.substr(0, kLocalPrefix.size()) == kLocalPrefix) name.remove_prefix(kLocalPrefix.size());
  auto dir = instance_folder();
  if (!dir) return std::move(dir).error();
  // "Local\ToviDesign.Desktop" gives ToviDesign.Desktop.lock and ToviDesign.Desktop.sock.
  const fs::path lock_path = *dir / (std::string(name) + ".lock");
  const fs::path socket_path = *dir / (std::string(name) + ".sock");

  NamedEvent event;
  // O_CLOEXEC protects the lock as well: flock belongs to the open file, so a child program that
  // inherited it could keep the name taken after this run ends.
  event.lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (event.lock_fd < 0) return os_error(errno, "无法打开文件：" + path_text(lock_path));
  if (::flock(event.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) return os_error(err, "无法锁定文件：" + path_text(lock_path));
    close_fd(event.lock_fd);
    TOVI_TRY(signal_holder(socket_path));
    event.outcome = NamedEventOutcome::kAlreadyRunning;
    return event;
  }
  auto listening = listen_on(socket_path);
  if (!listening) return std::move(listening).error();
  event.listen_fd = *listening;
  event.outcome = NamedEventOutcome::kCreated;
  return event;
}

uint64_t fnv1a_64(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Bytes are read as unsigned, so values above 127 do not spread a sign into the high bits. The
  // XOR comes before the multiply, which wraps modulo 2^64; empty input returns the starting
  // value.
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

Result<std::string> workspace_event_name(const fs::path& folder) {
  char resolved[PATH_MAX];
  // Resolving first gives a link and its target the same name. The folder must exist, or realpath
  // fails.
  if (!::realpath(folder.c_str(), resolved)) return os_error(errno, "无法解析文件夹：" + path_text(folder));
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(fnv1a_64(resolved)));
  return std::string("Local\\ToviDesign.Workspace.") + hex;
}

Status spawn_activation_listener(NamedEvent event, LoopProxy proxy) {
  if (event.listen_fd < 0) return UserError("没有可监听的套接字");
  try {
    // The closure takes over the event, so when the thread cannot start, destroying the closure
    // releases the name.
    std::thread([event = std::move(event), proxy = std::move(proxy)]() mutable {
      // The kernel keeps 15 characters of a thread's name.
      pthread_setname_np(pthread_self(), std::string("workspace-activation").substr(0, 15).c_str());
      run_activation_listener(std::move(event), std::move(proxy));
    }).detach();
  } catch (const std::system_error& e) {
    return UserError("无法启动线程", {e.what()});
  }
  return {};
}

}  // namespace tovi
