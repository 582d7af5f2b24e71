// Single instance: the names' lock files and sockets, the workspace name's
// hash, and the listener that turns a second start into ActivateWorkspace.
#include "desktop/single_instance.h"

#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/event_queue.h"
#include "tests/desktop/fake_core_fixture.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private runtime folder for the names of one test.
struct RuntimeFolder {
  // The order of these members matters: runtime and folder are initialised from dir, so dir must
  // come first. Destruction runs in reverse, so the environment guard goes before the folder it
  // points to.
  test::TempDir dir;
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().c_str()};
  fs::path folder = dir / "ToviDesign";
};

// Accepts one connection on `fd` and reads what the peer wrote.
std::string accept_one(int fd) {
  // This blocks until a peer connects. Failures come back as text, so a failed comparison in a
  // test shows which call went wrong.
  const int peer = ::accept(fd, nullptr, nullptr);
  if (peer < 0) return "accept failed";
  char buffer[8];
  const ssize_t got = ::recv(peer, buffer, sizeof(buffer), 0);
  ::close(peer);
  // A peer that closes without writing gives an empty string, which differs from the single byte 1
  // the tests expect.
  return got < 0 ? "recv failed" : std::string(buffer, static_cast<size_t>(got));
}

// The hash must stay fixed because workspace names are built from it: two programs that hash
// differently would not find each other. The empty input returns the starting value, since no byte
// is mixed in.
TEST(SingleInstanceTest, FnvOfKnownBytes) {
  struct Case {
    const char* bytes;
    uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(fnv1a_64(c.bytes), c.hash) << c.bytes;
}

TEST(SingleInstanceTest, WorkspaceNameHashesTheRealPath) {
  test::TempDir dir;
  fs::create_directories(dir / "State");
  fs::create_directory_symlink(dir / "State", dir / "link");
  // The expected hash is taken from the canonical path, so the test also holds when the temporary
  // folder is itself reached through a link.
  const fs::path real = fs::canonical(dir / "State");

  auto name = workspace_event_name(dir / "State");
  ASSERT_TRUE(name) << name.error().joined();
  char hex[17];
  // The zero padding keeps the hash at 16 digits whatever its value; the buffer's 17th place is
  // for the terminator.
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(fnv1a_64(real.string())));
  EXPECT_EQ(*name, std::string("Local\\ToviDesign.Workspace.") + hex);
  // The prefix has 27 characters and the hash 16, which makes 43.
  EXPECT_EQ(name->size(), 43u);

  // A link, a trailing slash and a detour all name the same folder.
  for (const fs::path& spelling :
       {dir / "link", fs::path((dir / "State").string() + "/"), dir / "State" / ".." / "State"}) {
    auto other = workspace_event_name(spelling);
    ASSERT_TRUE(other) << spelling;
    EXPECT_EQ(*other, *name) << spelling;
  }
  // Case is kept: another spelling is another folder.
  fs::create_directories(dir / "state");
  EXPECT_NE(*workspace_event_name(dir / "state"), *name);
  // A folder that does not exist gives an error, not a hash of the unresolved spelling.
  EXPECT_FALSE(workspace_event_name(dir / "missing"));
}

TEST(SingleInstanceTest, TheFirstHoldsTheNameAndASecondSignalsIt) {
  RuntimeFolder runtime;
  auto first = create_named_event("Local\\ToviDesign.Test");
  ASSERT_TRUE(first) << first.error().joined();
  EXPECT_EQ(first->outcome, NamedEventOutcome::kCreated);
  // The "Local\" prefix is not part of the file names, so "Local\ToviDesign.Test" and
  // "ToviDesign.Test" lead to the same socket and lock file.
  EXPECT_TRUE(fs::is_socket(runtime.folder / "ToviDesign.Test.sock"));
  EXPECT_TRUE(fs::is_regular_file(runtime.folder / "ToviDesign.Test.lock"));
  struct stat st {};
  ASSERT_EQ(::stat(runtime.folder.c_str(), &st), 0);
  // Only the owner may enter the folder, which keeps other users away from the sockets inside.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = create_named_event("Local\\ToviDesign.Test");
  ASSERT_TRUE(second) << second.error().joined();
  EXPECT_EQ(second->outcome, NamedEventOutcome::kAlreadyRunning);
  // The second start gets no lock descriptor: the name stays with the first.
  EXPECT_EQ(second->lock_fd, -1);
  // The second start has already connected and returned. Its connection and byte wait in the
  // backlog of the listening socket, so accepting only now still finds them.
  EXPECT_EQ(accept_one(first->listen_fd), std::string(1, '\1'));

  // Once the holder lets go, the next start holds the name again.
  *first = NamedEvent();
  auto third = create_named_event("ToviDesign.Test");
  ASSERT_TRUE(third) << third.error().joined();
  EXPECT_EQ(third->outcome, NamedEventOutcome::kCreated);
}

TEST(SingleInstanceTest, AStaleSocketIsReplaced) {
  RuntimeFolder runtime;
  fs::create_directories(runtime.folder);
  // A socket file nobody listens on, as a killed holder leaves it.
  const fs::path stale = runtime.folder / "ToviDesign.Test.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, stale.c_str());
  // Binding creates the socket file, and closing the descriptor does not remove it. That leaves a
  // path which exists but refuses connections.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);

  auto held = create_named_event("ToviDesign.Test");
  ASSERT_TRUE(held) << held.error().joined();
  EXPECT_EQ(held->outcome, NamedEventOutcome::kCreated);
  std::thread signaller([] { (void)create_named_event("ToviDesign.Test"); });
  // Receiving the byte shows that the path now leads to the new holder's socket; the outcome alone
  // would not prove that later starts can reach it.
  EXPECT_EQ(accept_one(held->listen_fd), std::string(1, '\1'));
  signaller.join();
}

TEST(SingleInstanceTest, ASecondStartWaitsForAHolderThatIsNotListeningYet) {
  RuntimeFolder runtime;
  fs::create_directories(runtime.folder);
  const fs::path lock = runtime.folder / "ToviDesign.Test.lock";
  const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  // An flock lock belongs to the open file, not to the process, so this descriptor can play
  // another holder within one process. With the lock taken and no socket bound, it is in the state
  // between claiming the name and listening.
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);

  // Nobody ever listens: the start gives up with the reason.
  auto unanswered = create_named_event("ToviDesign.Test");
  ASSERT_FALSE(unanswered);
  EXPECT_NE(unanswered.error().joined().find("无法连接正在运行的 ToviDesign"), std::string::npos)
      << unanswered.error().joined();

  // The holder starts listening while the second start retries; the two
  // seconds of patience may pass before a busy machine runs the holder.
  test::ScopedEnv patience("TOVI_TEST_CONNECT_PATIENCE_MS", "120000");
  // The holder thread writes this and the test reads it only after the join, so it needs no lock.
  std::string received;
  std::thread holder([&] {
    // The delay lets the start below meet a missing socket first, so that it has to retry.
    std::this_thread::sleep_for(300ms);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (runtime.folder / "ToviDesign.Test.sock").c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd, 1);
    received = accept_one(fd);
    ::close(fd);
  });
  auto late = create_named_event("ToviDesign.Test");
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable would terminate the program.
  holder.join();
  ASSERT_TRUE(late) << late.error().joined();
  EXPECT_EQ(late->outcome, NamedEventOutcome::kAlreadyRunning);
  EXPECT_EQ(received, std::string(1, '\1'));
  ::close(lock_fd);
}

TEST(SingleInstanceTest, TheFolderIsTheUsersOwnOrRefused) {
  test::TempDir dir;
  // Without XDG_RUNTIME_DIR the folder is placed under TMPDIR with the user's id in its name, for
  // example ToviDesign-1000 for user 1000.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  test::ScopedEnv temp("TMPDIR", dir.path().c_str());
  const fs::path own = dir / ("ToviDesign-" + std::to_string(::getuid()));

  auto made = instance_folder();
  ASSERT_TRUE(made) << made.error().joined();
  EXPECT_EQ(*made, own);
  // A wider mode of our own folder is narrowed.
  fs::permissions(own, fs::perms::all);
  ASSERT_TRUE(instance_folder());
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::remove(own);
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", own);
  // The link leads to a folder this user owns, yet it is refused: the path itself must be a plain
  // folder.
  auto linked = instance_folder();
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().joined().find("运行文件夹不是普通文件夹"), std::string::npos) << linked.error().joined();

  // Giving a folder to another user takes root's rights, so this part is left out for ordinary
  // users.
  if (::getuid() == 0) {
    // Removing the link leaves its target alone and frees the path for a real folder.
    fs::remove(own);
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    auto foreign = instance_folder();
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().joined().find("运行文件夹属于其他用户"), std::string::npos) << foreign.error().joined();
  }
}

TEST(SingleInstanceTest, EachConnectionOfThisUserPostsOneActivation) {
  RuntimeFolder runtime;
  std::atomic<int> activations = 0;
  auto proxy = new_event_proxy<UserEvent>([&](UserEvent&& event) {
    if (std::holds_alternative<user_event::ActivateWorkspace>(event)) ++activations;
  });
  auto held = create_named_event("ToviDesign.Test");
  ASSERT_TRUE(held);
  // The listener takes over the descriptors here, so held must not be used for them afterwards.
  ASSERT_TRUE(spawn_activation_listener(std::move(*held), proxy));
  for (int i = 0; i < 3; ++i) {
    auto second = create_named_event("ToviDesign.Test");
    ASSERT_TRUE(second) << second.error().joined();
    EXPECT_EQ(second->outcome, NamedEventOutcome::kAlreadyRunning);
  }
  EXPECT_TRUE(test::eventually([&] {
    // No main loop runs in this test, so it dispatches the posted events itself. The call does not
    // block and returns false once nothing is ready; eventually then tries again until the count
    // is 3.
    while (g_main_context_iteration(nullptr, false)) {
    }
    return activations == 3;
  }));
  EXPECT_EQ(activations, 3);
  // The handler refers to the local counter, so the queue is ended before that counter goes out of
  // scope.
  end_event_queue(proxy);
}

}  // namespace
}  // namespace tovi
