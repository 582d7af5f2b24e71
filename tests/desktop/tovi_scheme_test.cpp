// The tovi scheme's router and file responder without a web view: a
// temporary resource root with a "ui" folder, and a resolver that records
// what the core would be asked.
#include "desktop/tovi_scheme.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "desktop/media_server.h"
#include "tests/support/test_support.h"

namespace tovi::tovi_scheme_test {
namespace {

namespace fs = std::filesystem;

std::string header(const SchemeResponse& response, const std::string& name) {
  for (const auto& [n, v] : response.headers)
    if (n == name) return v;
  return "<none>";
}

// The whole body of a response, streamed or buffered.
std::string body_of(SchemeResponse& response) {
  // Reading moves the descriptor's file position, so a streamed body can be collected only once
  // from a response; a second call would find the end of the file and return less.
  if (!response.stream) return response.body;
  // The buffer has the length the response promised, not the file's size. A stream that delivers
  // fewer bytes is cut back by the resize below and shows up as a wrong size or body in the test.
  std::string out(response.stream->length, '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(response.stream->fd, out.data() + done, out.size() - done);
    // End of file and a read error both stop the loop. Without this a file shorter than the
    // promised length would keep it running forever.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// Each test gets a fresh resource root under its own temporary directory. `asked` and `answer` are
// the two ends of the fake core: what it was asked, and what it says next.
struct SchemeFixture : testing::Test {
  test::TempDir dir;
  fs::path root = dir / "app";
  // One entry for each resolver call, in order: the arguments and the time limit that came with
  // them.
  std::vector<std::pair<JsonArgs, std::chrono::seconds>> asked;
  // Null unless a test sets it. A null answer becomes a 404, so the media tests look at `asked` to
  // tell a request that reached the core from one that was refused earlier.
  Result<Json> answer = Json();

  void SetUp() override {
    // The tree holds the same name in two places with different contents: other.svg is under both
    // ui/build and build, while icon.svg is only under build. The body that comes back therefore
    // tells which folder was used.
    fs::create_directories(root / "ui" / "js");
    fs::create_directories(root / "build");
    test::write_file(root / "ui" / "index.html", "<p>index</p>");
    test::write_file(root / "ui" / "js" / "main.js", "main();");
    test::write_file(root / "ui" / "build" / "other.svg", "<svg id='ui'/>");
    test::write_file(root / "build" / "icon.svg", "<svg id='icon'/>");
    test::write_file(root / "build" / "other.svg", "<svg id='build'/>");
    // This file exists inside the root but outside "ui", so the traversal cases aim at something
    // that really could be read.
    test::write_file(root / "secret.txt", "outside");
    // "ui-old" begins with the same letters as "ui". A containment check that compared path
    // strings by prefix alone would let this folder through.
    fs::create_directories(root / "ui-old");
    test::write_file(root / "ui-old" / "x.js", "old");
  }

  // Sends one request through the router with this fixture's root. The resolver reads `answer`
  // when it is called, so a test may change it between two requests.
  SchemeResponse get(const std::string& uri, std::optional<std::string> range = std::nullopt,
                     const std::string& method = "GET") {
    return serve_tovi_request(SchemeRequest{method, uri, std::move(range)}, root,
                              [this](const JsonArgs& args, std::chrono::seconds limit) -> Result<Json> {
                                asked.emplace_back(args, limit);
                                return answer;
                              });
  }
};

TEST_F(SchemeFixture, AppFilesComeFromTheUiFolder) {
  struct Case {
    const char* uri;
    int status;
    const char* body;
  };
  // Repeated slashes collapse, the query is ignored, and build/icon.svg comes from the root's
  // build folder while ui/build/other.svg wins over its namesake there. Leaving "ui" gives 403
  // when the target exists and 404 when it does not. "%2e%2e" is not treated as "..", since that
  // would give 403 like the plain form. A directory such as js is a 404.
  const Case cases[] = {
      {"tovi://app/", 200, "<p>index</p>"},
      {"tovi://app", 200, "<p>index</p>"},
      {"tovi://app/index.html?winMode=board", 200, "<p>index</p>"},
      {"http://tovi.localhost/app/js/main.js", 200, "main();"},
      {"tovi://app//js///main.js", 200, "main();"},
      {"tovi://app/build/icon.svg", 200, "<svg id='icon'/>"},
      {"tovi://app/build/other.svg", 200, "<svg id='ui'/>"},
      {"tovi://app/../secret.txt", 403, ""},
      {"tovi://app/js/../../secret.txt", 403, ""},
      {"tovi://app/../ui-old/x.js", 403, ""},
      {"tovi://app/../missing.txt", 404, ""},
      {"tovi://app/%2e%2e/secret.txt", 404, ""},
      {"tovi://app/js", 404, ""},
      {"tovi://other/index.html", 404, ""},
      {"file:///etc/passwd", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    SchemeResponse response = get(c.uri);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(body_of(response), c.body);
  }
  // Neither the served files nor the refused addresses may involve the resolver.
  EXPECT_TRUE(asked.empty());
}

TEST_F(SchemeFixture, WithoutThePageApplicationTheMainPageSaysWhereItIsLookedFor) {
  // Only index.html goes; js/main.js stays, so the test can show that the substitute page stands
  // in for the main page alone.
  fs::remove(root / "ui" / "index.html");
  EXPECT_FALSE(page_application_installed(root));
  // The message names the full path that was tried, so the expected text has to be built from this
  // run's temporary root.
  const std::string expected_text =
      "页面程序未安装：找不到 " + (root / "ui" / "index.html").string() +
      "。页面程序另行提供，不随本程序构建；请把它放在资源目录的 ui 文件夹中，然后重新启动 ToviDesign。";
  EXPECT_EQ(page_application_missing_text(root), expected_text);
  for (const char* uri : {"tovi://app/", "tovi://app/index.html?winMode=board"}) {
    SCOPED_TRACE(uri);
    SchemeResponse response = get(uri);
    // The notice is sent as a successful page, not as a 404, and it must carry a content policy
    // like any page; only the policy's presence is checked, not its value.
    EXPECT_EQ(response.status, 200);
    const std::string body = body_of(response);
    EXPECT_NE(body.find(expected_text), std::string::npos) << body;
    bool policy = false;
    for (const auto& [name, value] : response.headers) policy |= name == "Content-Security-Policy";
    EXPECT_TRUE(policy);
  }
  // Every other file is still only what the folder holds.
  EXPECT_EQ(get("tovi://app/js/main.js").status, 200);
  EXPECT_EQ(get("tovi://app/other.html").status, 404);
  // Installation is looked up on disk at each call: once the file is back, the same root serves it
  // at the next request.
  test::write_file(root / "ui" / "index.html", "<p>index</p>");
  EXPECT_TRUE(page_application_installed(root));
  SchemeResponse installed = get("tovi://app/");
  EXPECT_EQ(body_of(installed), "<p>index</p>");
}

TEST_F(SchemeFixture, MediaRoutesAskTheCoreWithTheirKindIdAndBoard) {
  struct Case {
    const char* uri;
    Json args;
    int seconds;
  };
  // The arguments are kind, id, name and board. Without a name the id's text takes its place, so
  // thumb/42 gives "42". For a frame the third value is a number, and "x" falls back to 0. The
  // board is null unless the query has "zurar" in exactly that case: "Zurar=x" is passed over and
  // "B_2" is taken. Display files may take 180 seconds, frames and thumbs 30.
  const Case cases[] = {
      {"tovi://app/media/file/42/photo.png", Json::array({"display", 42, "photo.png", nullptr}), 180},
      {"tovi://file/42/photo.png", Json::array({"display", 42, "photo.png", nullptr}), 180},
      {"tovi://frame/42/1500", Json::array({"frame", 42, 1500, nullptr}), 30},
      {"tovi://frame/42/x", Json::array({"frame", 42, 0, nullptr}), 30},
      {"tovi://thumb/42", Json::array({"thumb", 42, "42", nullptr}), 30},
      {"tovi://thumb/-7/a", Json::array({"thumb", -7, "a", nullptr}), 30},
      {"tovi://thumb/42/p?zurar=b-1", Json::array({"thumb", 42, "p", "b-1"}), 30},
      {"tovi://thumb/42/p?Zurar=x&other=1&zurar=B_2", Json::array({"thumb", 42, "p", "B_2"}), 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // The fixture lives through the whole loop, so earlier calls must be cleared for the count of
    // one below to mean this case.
    asked.clear();
    SchemeResponse response = get(c.uri);
    EXPECT_EQ(response.status, 404);  // the resolver answered null
    // This has to stop the test on failure, because the next lines index the first call.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(Json(asked[0].first), c.args);
    EXPECT_EQ(asked[0].second.count(), c.seconds);
  }
}

TEST_F(SchemeFixture, BadMediaAddressesNeverReachTheCore) {
  // One character more than the longest board accepted; the end of this test sends 128 and gets
  // through.
  const std::string long_board(129, 'a');
  struct Case {
    std::string uri;
    int status;
  };
  // A bad board value (empty, too long, with a character that is not allowed, or given twice) is a
  // 400. An address without a usable id or route is a 404. 9223372036854775808 is one more than a
  // signed 64-bit integer can hold, so it is refused rather than wrapped to a negative id.
  const Case cases[] = {
      {"tovi://thumb/42?zurar=", 400},
      {"tovi://thumb/42?zurar=" + long_board, 400},
      {"tovi://thumb/42?zurar=a%20b", 400},
      {"tovi://thumb/42?zurar=a&zurar=b", 400},
      {"tovi://thumb/abc", 404},
      {"tovi://thumb/+", 404},
      {"tovi://thumb/9223372036854775808", 404},
      {"tovi://thumb", 404},
      {"tovi://app/media", 404},
      {"tovi://app/media/video/1", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(get(c.uri).status, c.status);
  }
  // The 404 cases look the same as a core that answered null, so only the empty list proves that
  // nothing was asked.
  EXPECT_TRUE(asked.empty());
  // A board of 128 characters passes the check. The 404 here comes from the resolver's null
  // answer, and the call count rises to one.
  EXPECT_EQ(get("tovi://thumb/42?zurar=" + std::string(128, 'a')).status, 404);
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(SchemeFixture, TheResolvedFileIsServedAndFailuresAre404) {
  // The upper-case extension also checks that the type lookup ignores case on this path.
  const fs::path clip = dir / "clip.MOV";
  test::write_file(clip, "moov");
  answer = Json(clip.string());
  SchemeResponse served = get("tovi://file/3/clip.MOV");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(header(served, "Content-Type"), "video/quicktime");
  EXPECT_EQ(body_of(served), "moov");

  // An error from the core, an answer that is not a string and a path with no file behind it all
  // end as the same 404.
  answer = UserError("请先还原回收站里的素材");
  EXPECT_EQ(get("tovi://file/3/clip.MOV").status, 404);
  answer = Json(42);
  EXPECT_EQ(get("tovi://file/3/clip.MOV").status, 404);
  answer = Json((dir / "gone.mp4").string());
  EXPECT_EQ(get("tovi://file/3/gone.mp4").status, 404);
}

TEST_F(SchemeFixture, OnlyGetAndHeadAreAnswered) {
  SchemeResponse posted = get("tovi://app/index.html", std::nullopt, "POST");
  EXPECT_EQ(posted.status, 405);
  SchemeResponse got = get("tovi://app/index.html");
  // HEAD must describe exactly what GET would send. The headers are compared as a whole, and
  // Content-Length stays 12, the length of "<p>index</p>", although the body is empty.
  SchemeResponse head = get("tovi://app/index.html", std::nullopt, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, got.headers);
  EXPECT_EQ(header(head, "Content-Length"), "12");
  EXPECT_EQ(body_of(head), "");
}

struct RangeCase {
  const char* name;
  uint64_t size;
  std::optional<std::string> range;
  int status;
  std::string content_range;
  uint64_t length;
};

TEST(FileResponse, RangesCarryAtMostFourMebibytes) {
  test::TempDir dir;
  const fs::path big = dir / "big.bin";
  const fs::path small = dir / "small.bin";
  const fs::path empty = dir / "empty.bin";
  // 10485760 bytes is 10 MiB, well above the 4 MiB (4194304 byte) limit on one range.
  std::string bytes(10485760, '\0');
  // Because 7 is odd, the pattern repeats only every 256 bytes, so a slice taken a few bytes off
  // cannot match by chance.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  test::write_file(big, bytes);
  test::write_file(small, bytes.substr(0, 100));
  test::write_file(empty, "");
  // A last byte beyond the end is pulled back to the end, and a suffix longer than the file
  // becomes the whole file, still as 206. When a suffix exceeds the cap its end is kept: 9000000
  // bytes are asked for, and the answer starts at 10485760 - 4194304 = 6291456. A range that
  // cannot be used gives 416 with "*" and the size, whereas a value with non-ASCII bytes counts as
  // no range at all and gives 200.
  const RangeCase cases[] = {
      {"open range", 10485760, "bytes=0-", 206, "bytes 0-4194303/10485760", 4194304},
      {"closed range", 100, "bytes=10-19", 206, "bytes 10-19/100", 10},
      {"last beyond the end", 100, "bytes=90-500", 206, "bytes 90-99/100", 10},
      {"plus signs", 100, "bytes=+5-+6", 206, "bytes 5-6/100", 2},
      {"suffix above the size", 100, "bytes=-500", 206, "bytes 0-99/100", 100},
      {"suffix", 10485760, "bytes=-10", 206, "bytes 10485750-10485759/10485760", 10},
      {"suffix above the cap", 10485760, "bytes=-9000000", 206, "bytes 6291456-10485759/10485760", 4194304},
      {"no range", 100, std::nullopt, 200, "<none>", 100},
      {"non-ASCII value ignored", 100, "bytes=0-1\xc3\xa9", 200, "<none>", 100},
      {"suffix of 0", 100, "bytes=-0", 416, "bytes */100", 0},
      {"start at the size", 100, "bytes=100-", 416, "bytes */100", 0},
      {"last below first", 100, "bytes=50-10", 416, "bytes */100", 0},
      {"two ranges", 100, "bytes=0-1,5-6", 416, "bytes */100", 0},
      {"capital unit", 100, "Bytes=0-1", 416, "bytes */100", 0},
      {"no hyphen", 100, "bytes=5", 416, "bytes */100", 0},
      {"empty file", 0, "bytes=0-", 416, "bytes */0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The small file is the first 100 bytes of the big one, so `bytes` serves as the reference for
    // both.
    const fs::path& file = c.size == 0 ? empty : c.size == 100 ? small : big;
    SchemeResponse response = serve_file_response(file, visible_range(c.range), false);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "Content-Range"), c.content_range);
    EXPECT_EQ(header(response, "Content-Length"), std::to_string(c.length));
    const std::string body = body_of(response);
    // Stops the case when the size is wrong, before the contents are compared.
    ASSERT_EQ(body.size(), c.length);
    if (c.status == 206) {
      // "bytes " is six characters long, and stoull stops at the hyphen: "bytes 90-99/100" gives
      // 90.
      const uint64_t start = std::stoull(c.content_range.substr(6));
      EXPECT_EQ(body, bytes.substr(start, c.length));
    }
  }
}

TEST(FileResponse, AWholeFileIsStreamedNotBuffered) {
  test::TempDir dir;
  const fs::path file = dir / "movie.webm";
  // Larger than the 4 MiB range cap, so a 200 response that was cut like a range would be noticed.
  test::write_file(file, std::string(5000000, 'v'));
  SchemeResponse response = serve_file_response(file, std::nullopt, false);
  EXPECT_EQ(response.status, 200);
  ASSERT_TRUE(response.stream.has_value());
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(response.stream->length, 5000000u);
  // The vectors compare element by element, so the order of the headers is part of the
  // expectation, as is the absence of any further header.
  const std::vector<std::pair<std::string, std::string>> expected{{"Content-Type", "video/webm"},
                                                                  {"Accept-Ranges", "bytes"},
                                                                  {"Cache-Control", "no-cache"},
                                                                  {"Content-Length", "5000000"}};
  EXPECT_EQ(response.headers, expected);
  EXPECT_EQ(body_of(response), std::string(5000000, 'v'));
}

TEST(FileResponse, TheLoopbackRoadStreamsOpenRangesToTheEnd) {
  test::TempDir dir;
  const fs::path file = dir / "clip.mp4";
  std::string bytes(6000000, '\0');
  // The same kind of pattern as above; 13 is odd too, so a wrong start offset changes the bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  test::write_file(file, bytes);
  // The last argument switches this mode on. The open range then yields 6000000 - 1000 = 5999000
  // bytes in one stream, more than the cap would allow.
  SchemeResponse open = serve_file_response(file, std::string("bytes=1000-"), false, true);
  EXPECT_EQ(open.status, 206);
  EXPECT_EQ(header(open, "Content-Range"), "bytes 1000-5999999/6000000");
  ASSERT_TRUE(open.stream.has_value());
  EXPECT_EQ(body_of(open), bytes.substr(1000));
  // Closed and suffix ranges keep the cap and the buffer.
  SchemeResponse closed = serve_file_response(file, std::string("bytes=0-5999999"), false, true);
  EXPECT_EQ(header(closed, "Content-Range"), "bytes 0-4194303/6000000");
  EXPECT_FALSE(closed.stream.has_value());
  // The suffix asks for bytes from 1000000 on, but the cap keeps only the last 4194304, hence the
  // start at 6000000 - 4194304 = 1805696.
  SchemeResponse suffix = serve_file_response(file, std::string("bytes=-5000000"), false, true);
  EXPECT_EQ(header(suffix, "Content-Range"), "bytes 1805696-5999999/6000000");
  EXPECT_FALSE(suffix.stream.has_value());
}

TEST(FileResponse, ContentTypesFollowTheLowerCasedExtension) {
  // Unknown, missing and undecodable extensions all fall back to application/octet-stream; the
  // name ending in byte 0xff must not make the lookup fail.
  const std::map<std::string, std::string> cases{
      {"a.MOV", "video/quicktime"},
      {"a.txt", "application/octet-stream"},
      {"a.JFIF", "image/jpeg"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"noext", "application/octet-stream"},
      {"a.m4a", "audio/mp4"},
      {"a.html", "text/html; charset=utf-8"},
      {"a.\xff", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(AppOrigin, OnlyTheApplicationPageIsTheAppOrigin) {
  // Only the tovi scheme with host "app", no port, and an empty path, "/" or "/index.html" counts;
  // a query does not matter. Other files of the same host, such as js/main.js, do not.
  const std::map<std::string, bool> cases{
      {"tovi://app/", true},
      {"tovi://app", true},
      {"tovi://app/index.html", true},
      {"tovi://app/index.html?winMode=board&zurarId=x", true},
      {"http://tovi.app/index.html", false},
      {"https://tovi.app/", false},
      {"http://tovi.app/", false},
      {"tovi://app/js/main.js", false},
      {"tovi://app:80/", false},
      {"tovi://thumb/1", false},
      {"http://tovi.app.evil.example/", false},
      {"http://x@tovi.app/", false},
      {"http://127.0.0.1:8000/index.html", false},
      {"about:blank", false},
      {"not a uri", false},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(is_app_origin(address), expected) << address;
}

TEST(LoopbackRoad, TargetsNeedTheSecretAndNameMedia) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  // The secret must be the entire first path segment. With one more character behind it, or left
  // out, the result is an empty string. A match strips the segment and keeps the rest, query
  // included.
  EXPECT_EQ(tovi_address_of_target("/" + secret + "/file/4/a.mp4?zurar=b", secret), "tovi://file/4/a.mp4?zurar=b");
  EXPECT_EQ(tovi_address_of_target("/" + secret + "x/file/4/a.mp4", secret), "");
  EXPECT_EQ(tovi_address_of_target("/file/4/a.mp4", secret), "");
  EXPECT_EQ(tovi_address_of_target("", secret), "");
  EXPECT_TRUE(is_media_address("tovi://file/4/a.mp4"));
  // The longer form under app/media counts as media just as the short form does.
  EXPECT_TRUE(is_media_address("tovi://app/media/thumb/4"));
  EXPECT_FALSE(is_media_address("tovi://app/index.html"));
  EXPECT_FALSE(is_media_address("tovi://app/../secret.txt"));
}

}  // namespace
}  // namespace tovi::tovi_scheme_test

namespace tovi::tovi_scheme_test {
namespace {

// The loopback server over real HTTP (Debian's curl): the secret gates
// every address, ranges come back as 206, HEAD carries no body.
TEST(LoopbackRoad, ServesRangesOverHttpBehindTheSecret) {
  test::TempDir dir;
  const fs::path clip = dir / "clip.webm";
  test::write_file(clip, std::string(6000000, 'w'));
  // The handler holds `clip` by reference. `clip` is declared before the server, so it is
  // destroyed after it and stays valid for as long as the server can call the handler.
  auto server = start_media_server([&clip](const SchemeRequest& request) {
    if (!is_media_address(request.uri)) return status_response(404);
    // The streaming mode for open ranges is not requested here, so the usual 4 MiB cap applies;
    // that is why "-r 0-" below downloads 4194304 bytes and not 6000000.
    return serve_file_response(clip, visible_range(request.range), request.method == "HEAD");
  });
  ASSERT_TRUE(server) << server.error().joined();
  const std::string base = media_base_address(*server);
  // The prefix is 17 characters long and ends at the colon; the port is known only once the server
  // is running.
  ASSERT_EQ(base.substr(0, 17), "http://127.0.0.1:");

  // Runs curl with the body thrown away and returns the status code and the number of body bytes,
  // for example "206 4194304".
  auto status_of = [](const std::vector<std::string>& extra, const std::string& url) {
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return test::run_process(argv).out;
  };
  EXPECT_EQ(status_of({}, base + "file/1/clip.webm"), "200 6000000");
  EXPECT_EQ(status_of({"-r", "0-"}, base + "file/1/clip.webm"), "206 4194304");
  EXPECT_EQ(status_of({"-I"}, base + "file/1/clip.webm"), "200 0");
  // The secret is right here, but the address is not media, so the handler itself refuses it.
  EXPECT_EQ(status_of({}, base + "app/index.html"), "404 0");
  // The wrong secret has the right length, so only its characters can give it away. The answer is
  // the same "404 0" as for an unsuitable address.
  const std::string wrong = "http://127.0.0.1:" + std::to_string(server->port) + "/" +
                            std::string(server->secret.size(), '0') + "/file/1/clip.webm";
  EXPECT_EQ(status_of({}, wrong), "404 0");
}

}  // namespace
}  // namespace tovi::tovi_scheme_test
