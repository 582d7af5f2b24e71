// nativeFetchUrl with every piece real: a network namespace whose loopback
// carries a public address, its own hosts file and a name server that never
// answers, an HTTPS server trusted through a test CA, Debian's curl and a
// real tovi-core. WebFetchNetwork sets the namespace up (as root) and runs
// this same program inside it for the WebFetchInNamespace tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInsideVariable = "TOVI_TEST_WEB_FETCH_DIR";
constexpr const char* kPublicAddress = "11.22.33.44";

// ---------------------------------------------------------------------------
// Outside: the namespace, its files and the certificates.

struct Namespace {
  std::string name = "tovi-wf-" + std::to_string(getpid());
  fs::path etc = fs::path("/etc/netns") / name;
  bool made = false;
  ~Namespace() {
    if (made) run_process({"ip", "netns", "del", name});
    std::error_code ec;
    fs::remove_all(etc, ec);
  }
};

bool run_ok(const std::vector<std::string>& argv, std::string& why) {
  const auto r = run_process(argv);
  if (r.exit_code == 0) return true;
  why = argv[0] + " " + argv[1] + ": " + r.err;
  return false;
}

bool make_certificates(const fs::path& dir, std::string& why) {
  write_file(dir / "san.cnf", "subjectAltName=DNS:cdn.tovitest.net,DNS:mixed.tovitest.net\n");
  const std::string ec = "ec:" + (dir / "curve.pem").string();
  return run_ok({"openssl", "ecparam", "-name", "prime256v1", "-out", (dir / "curve.pem").string()}, why) &&
         run_ok({"openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout", (dir / "ca.key").string(), "-out",
                 (dir / "ca.pem").string(), "-days", "2", "-subj", "/CN=Tovi fetch test CA"},
                why) &&
         run_ok({"openssl", "req", "-newkey", ec, "-nodes", "-keyout", (dir / "server.key").string(), "-out",
                 (dir / "server.csr").string(), "-subj", "/CN=cdn.tovitest.net"},
                why) &&
         run_ok({"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", (dir / "ca.pem").string(),
                 "-CAkey", (dir / "ca.key").string(), "-CAcreateserial", "-days", "2", "-out",
                 (dir / "server.pem").string(), "-extfile", (dir / "san.cnf").string()},
                why);
}

TEST(WebFetchNetwork, FetchesInsideANetworkNamespace) {
  if (getuid() != 0) GTEST_SKIP() << "network namespaces need root (ip netns add)";
  Namespace ns;
  const auto added = run_process({"ip", "netns", "add", ns.name});
  if (added.exit_code != 0) GTEST_SKIP() << "network namespaces are unavailable here: " << added.err;
  ns.made = true;
  std::string why;
  ASSERT_TRUE(run_ok({"ip", "-n", ns.name, "link", "set", "lo", "up"}, why)) << why;
  ASSERT_TRUE(run_ok({"ip", "-n", ns.name, "addr", "add", std::string(kPublicAddress) + "/32", "dev", "lo"}, why))
      << why;
  // `ip netns exec` puts these over /etc/hosts and /etc/resolv.conf.
  fs::create_directories(ns.etc);
  write_file(ns.etc / "hosts", std::string("127.0.0.1 localhost\n") + kPublicAddress + " cdn.tovitest.net\n" +
                                   kPublicAddress + " mixed.tovitest.net\n10.0.0.5 mixed.tovitest.net\n");
  write_file(ns.etc / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:8 attempts:1\n");

  TempDir dir;
  ASSERT_TRUE(make_certificates(dir.path(), why)) << why;
  ASSERT_TRUE(make_png(dir / "files" / "photo.png"));
  ASSERT_TRUE(make_jpeg(dir / "files" / "dir.jpg"));

  const auto inside = run_process({"ip", "netns", "exec", ns.name, fs::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=WebFetchInNamespace.*"},
                                  {{kInsideVariable, dir.path().string()}}, "", 280);
  EXPECT_EQ(inside.exit_code, 0) << inside.out << inside.err;
  EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out;
}

// ---------------------------------------------------------------------------
// Inside: the server, and tovi-core fetching from it.

struct Server {
  pid_t pid = -1;
  ~Server() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The curl child of `parent`, or -1.
pid_t curl_child_of(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.substr(line.find('(') + 1, close - line.find('(') - 1) != "curl") continue;
    if (std::stoi(line.substr(close + 4)) == parent) return std::stoi(name);
  }
  return -1;
}

std::string fetch_error(LibraryService& lib, const std::string& address) {
  return lib.error("nativeFetchUrl", Json::array({address}));
}

TEST(WebFetchInNamespace, FetchesChecksAndPins) {
  const char* dir_text = std::getenv(kInsideVariable);
  if (!dir_text) GTEST_SKIP() << "runs inside the network namespace that WebFetchNetwork sets up";
  const fs::path dir = dir_text;

  Server server;
  const std::vector<std::string> argv = {"/usr/bin/python3",
                                         TOVI_SOURCE_DIR "/tests/core/library/web_fetch_server.py",
                                         (dir / "server.pem").string(),
                                         (dir / "server.key").string(),
                                         (dir / "files").string(),
                                         (dir / "ready").string()};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&server.pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "ready"); }, std::chrono::seconds(120)));

  const fs::path data = dir / "data";
  LibraryService lib(data, {{"CURL_CA_BUNDLE", (dir / "ca.pem").string()}});
  const fs::path drops = data / "collected" / "web-drops";
  const std::string photo = read_file(dir / "files" / "photo.png");
  const std::string good = "https://cdn.tovitest.net/files/photo.png?token=SECRET#part";

  // A plain fetch: named after the address's last piece, typed from the bytes.
  const Json fetched = lib.result("nativeFetchUrl", Json::array({good}));
  ASSERT_TRUE(fetched.is_array() && fetched.size() == 1) << fetched;
  const fs::path saved = fetched[0].get<std::string>();
  EXPECT_EQ(saved.parent_path(), drops);
  EXPECT_TRUE(saved.filename().string().starts_with("photo-")) << saved;
  EXPECT_EQ(saved.extension(), ".png");
  EXPECT_EQ(read_file(saved), photo);
  const Json folder = lib.result("nativeFetchUrl", Json::array({"https://cdn.tovitest.net/files/dir/"}));
  ASSERT_TRUE(folder.is_array() && folder.size() == 1) << folder;
  EXPECT_TRUE(fs::path(folder[0].get<std::string>()).filename().string().starts_with("image-")) << folder;
  EXPECT_EQ(fs::path(folder[0].get<std::string>()).extension(), ".jpg");

  // Statuses: a redirect is never followed, a 404 is curl's failure.
  EXPECT_EQ(fetch_error(lib, "https://cdn.tovitest.net/moved"), "网页素材服务未提供直接下载");
  EXPECT_TRUE(
      fetch_error(lib, "https://cdn.tovitest.net/missing").starts_with("无法读取网页素材，可下载到本机后导入: "));

  // A second address in a private range refuses the host; the failed
  // resolution lets go of the lock, so the next fetch resolves again.
  EXPECT_EQ(fetch_error(lib, "https://mixed.tovitest.net/files/photo.png"),
            "网页图片地址解析到了本机、局域网或其他保留地址");
  EXPECT_TRUE(lib.call("nativeFetchUrl", Json::array({good})).contains("result"));

  // A name only the silent name server could answer: the request gives up
  // after 5 s while the resolver thread still waits, and holds the lock
  // until the resolver ends; then fetching works again.
  EXPECT_TRUE(fetch_error(lib, "https://hang.tovitest.net/a.png").starts_with("解析网页图片地址超时"));
  EXPECT_EQ(fetch_error(lib, good), "正在解析另一项网页图片");
  EXPECT_TRUE(eventually([&] { return lib.call("nativeFetchUrl", Json::array({good})).contains("result"); },
                         std::chrono::seconds(60)));

  // A server that never answers: curl's own time limit ends the download.
  // Meanwhile nothing but the fixed words is on curl's command line.
  lib.core.send_line(to_compact(Json{{"id", "stall"},
                                     {"method", "nativeFetchUrl"},
                                     {"args", Json::array({"https://cdn.tovitest.net/stall?token=STALLSECRET"})}}));
  pid_t curl = -1;
  ASSERT_TRUE(eventually([&] { return (curl = curl_child_of(lib.core.pid())) > 0; }, std::chrono::seconds(120)));
  const std::string cmdline = read_file(fs::path("/proc") / std::to_string(curl) / "cmdline");
  // Every option, the pin to the checked address among them, travels in
  // the configuration on curl's standard input.
  EXPECT_EQ(cmdline, std::string("/usr/bin/curl\0-q\0--config\0-\0", 28)) << cmdline;
  EXPECT_EQ(cmdline.find("STALLSECRET"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("/stall"), std::string::npos) << cmdline;
  const auto reply = parse_json(lib.core.read_line(120000));
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->value("error", std::string()).starts_with("无法读取网页素材，可下载到本机后导入: ")) << *reply;

  // Everything fetched above is in the staging folder, nothing else.
  EXPECT_EQ(names_in(drops).size(), 4u);

  // A curl that is not an executable file is named as such.
  const fs::path other = dir / "other";
  write_file(other / "resources" / "native" / "bin" / "curl", "not a program");
  LibraryService broken(other);
  EXPECT_EQ(fetch_error(broken, good), "curl 程序无效");
}

}  // namespace
}  // namespace tovi::test
