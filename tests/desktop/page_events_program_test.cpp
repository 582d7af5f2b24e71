// Events the real ToviDesign sends its pages at start-up reach a page that
// loads slowly: a local server holds one of the page's scripts back until
// the test lets it go, after the event was sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/host_crashes.h"
#include "tests/desktop/desktop_program.h"
#include "tests/desktop/page_program.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::PageProgram;

class PageEventsProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOVI_DISPLAY_TEST")) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
  }
};

// Answers every request on 127.0.0.1 with `body` (a script), but only once
// released.
struct GatedServer {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> released{false};
  std::atomic<bool> ending{false};
  std::string body;
  std::thread thread;

  explicit GatedServer(std::string script) : body(std::move(script)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~GatedServer() {
    ending = true;
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }

  void serve() {
    while (!ending) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::thread([this, client] {
        char buffer[4096];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(client, buffer, sizeof buffer);
          if (n <= 0) break;
          head.append(buffer, static_cast<size_t>(n));
        }
        while (!released && !ending) std::this_thread::sleep_for(20ms);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(client, answer.data(), answer.size());
        ::close(client);
      }).detach();
    }
  }
};

TEST_F(PageEventsProgramTest, TheCrashNoticeWaitsForAPageThatLoadsSlowly) {
  GatedServer gate("window.slowScript = true;");
  PageProgram app("");
  // The page's listener comes after a script the server holds back.
  test::write_file(app.core.program_dir / "ui" / "index.html",
                   "<!doctype html><html><body><script src=\"helpers.js\"></script>"
                   "<script src=\"http://127.0.0.1:" +
                       std::to_string(gate.port) +
                       "/slow.js\"></script><script>\n"
                       "window.toviEvent = function (name) { report('event', name, window.slowScript === true); };\n"
                       "</script></body></html>");
  Json script = test::page_core_script(false);
  script["diagnostics"]["diagnosticsImportHostCrashes"] = {{"stdout", R"({"inserted":1,"promptPending":true})"}};
  test::write_file(app.core.script, to_compact(script));
  // A receipt of the last run's crash.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto receipts = app.core.data / ".diagnostics" / kHostCrashFolder;
  std::filesystem::create_directories(receipts);
  test::write_file(receipts / (std::to_string(now) + "-4242.receipt"), "11 " + std::to_string(now) + " 4242\n");

  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& event : app.core.events_of("diagnostics"))
          if (event["argv"][1] == "diagnosticsImportHostCrashes") return true;
        return false;
      },
      120s))
      << run.err();
  // The notice is sent as soon as the import is answered; the page is
  // still waiting for its script then.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(app.report("event").has_value());
  gate.released = true;
  auto event = app.wait_report("event");
  ASSERT_TRUE(event) << run.err();
  EXPECT_EQ(*event, Json::parse(R"(["event","crash-feedback-ready",true])"));
}

}  // namespace
}  // namespace tovi
