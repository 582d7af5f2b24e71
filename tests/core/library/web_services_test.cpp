// Outside creation platforms: the one table (ids, names, secure home pages,
// the product's site) and openWebService through the real opening road, a
// private XDG desktop whose https handler is a script recording what it was
// given.
#include <gtest/gtest.h>

#include <thread>

#include "core/library/web_services.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// The order of the rows is checked as well as their content, and the opening test below relies on
// it when it takes a home page by index.
TEST(WebServices, OneTableOfFivePlatformsAndTheSite) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const WebService& service : web_services()) {
    rows.emplace_back(service.id, service.name);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(service.home_page.rfind("https://", 0), 0u) << service.id;
    // These characters would need quoting in a shell or a desktop entry.
    EXPECT_EQ(service.home_page.find_first_of(" \"'\\"), std::string_view::npos) << service.id;
  }
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"jimeng", "即梦 AI"},
                                                                    {"tapnow", "TapNow"},
                                                                    {"runninghub", "RunningHub"},
                                                                    {"workrally", "WorkRally"},
                                                                    {"higgsfield", "Higgsfield"}}));
  EXPECT_EQ(tovi_website_url(), "https://tovi.app/");
}

// A desktop of its own: XDG folders in `dir` where https addresses go to a
// script that writes its argument to `dir`/opened.
EnvChanges private_desktop(const TempDir& dir, bool with_handler) {
  // `dir` must outlive the service that gets these settings, since they hold only paths into it.
  // Without a handler the folders exist but no application in them claims https.
  const fs::path apps = dir / "xdg-data" / "applications";
  fs::create_directories(apps);
  fs::create_directories(dir / "xdg-config");
  if (with_handler) {
    const fs::path handler = dir / "browser.sh";
    // The script writes to a temporary name and then renames it within the same folder, so a test
    // waiting for `opened` can't read it half written. The address is passed as "$1" in quotes and
    // reaches the file unchanged.
    write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (dir / "opened.tmp").string() + "\"\nmv \"" +
                            (dir / "opened.tmp").string() + "\" \"" + (dir / "opened").string() + "\"\n");
    fs::permissions(handler, fs::perms::owner_all);
    // %u is where the desktop puts the address, and the MimeType line declares that this entry can
    // open https. The mimeapps.list below then makes it the default.
    write_file(apps / "tovi-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Tovi test browser\nNoDisplay=true\nExec=" + handler.string() +
                   " %u\nMimeType=x-scheme-handler/https;\n");
    write_file(dir / "xdg-config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=tovi-test-browser.desktop\n");
  }
  // The two search lists name a folder not created here. Left unset, they would fall back to the
  // system's own folders, and a real browser installed there could take the address.
  return {{"XDG_DATA_HOME", (dir / "xdg-data").string()},
          {"XDG_DATA_DIRS", (dir / "none").string()},
          {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
          {"XDG_CONFIG_DIRS", (dir / "none").string()}};
}

TEST(WebServices, OpenReachesTheDesktopBrowserForAnExactId) {
  TempDir dir;
  LibraryService lib(dir / "data", private_desktop(dir, true));
  // The id must match exactly: other capitals, a trailing space, an empty text and a host name are
  // all refused, and so is a number in the next check.
  for (const char* id : {"TapNow", "tapnow ", "", "jimeng.jianying.com"}) {
    EXPECT_EQ(lib.error("openWebService", Json::array({id})), "未知服务") << id;
  }
  EXPECT_EQ(lib.error("openWebService", Json::array({7})), "未知服务");
  EXPECT_FALSE(fs::exists(dir / "opened"));

  EXPECT_TRUE(lib.result("openWebService", Json::array({"tapnow"})).is_null());
  // The call may return before the handler script has run, so the test waits for the file.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "opened"); }));
  EXPECT_EQ(read_file(dir / "opened"), std::string(web_services()[1].home_page) + "\n");
}

TEST(WebServices, OpenAnswersNullWhenNothingTakesTheAddress) {
  TempDir dir;
  LibraryService lib(dir / "data", private_desktop(dir, false));
  // The result is null here just as after a successful opening, so a caller can't tell the two
  // apart by it.
  EXPECT_TRUE(lib.result("openWebService", Json::array({"higgsfield"})).is_null());
}

TEST(WebServices, TheSiteOpensInTheBrowserOrSaysNoneCould) {
  TempDir with;
  LibraryService lib(with / "data", private_desktop(with, true));
  EXPECT_EQ(lib.result("openToviWebsite", Json::array()), true);
  ASSERT_TRUE(eventually([&] { return fs::exists(with / "opened"); }));
  EXPECT_EQ(read_file(with / "opened"), "https://tovi.app/\n");

  TempDir without;
  LibraryService bare(without / "data", private_desktop(without, false));
  // Unlike `openWebService`, this call reports an error when no browser takes the address, and
  // true when one does.
  EXPECT_EQ(bare.error("openToviWebsite", Json::array()), "无法打开系统浏览器");
}

}  // namespace
}  // namespace tovi::test
