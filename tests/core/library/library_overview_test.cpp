// The library-wide methods through the real tovi-core: the settings table
// with its guarded keys, backupNow's scrubbed copies, the stats overview,
// systemInfo and webServices.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "core/accounts/gateway_registry.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// Reads the raw bytes rather than going through SQL, so the backup case can search every page of a
// database copy: text left in a freed page would be found here, while a query would show live rows
// only.
std::string file_bytes(const fs::path& file) { return read_file(file); }

TEST(LibraryOverview, ReservedGatewayIds) {
  // The table pins the edges of the rule. A fixed name must match whole, so "libtv2" is not
  // reserved, and the "c" form needs one or more digits and nothing else after a lower-case c:
  // "c1" and "c0099" pass, "c", "c1a", "cx" and "C1" do not. A "gateway:" prefix does not make an
  // id reserved here, although setSetting refuses such keys as well.
  const std::pair<const char*, bool> cases[] = {
      {"libtv", true}, {"neowow", true}, {"workrally", true}, {"prompt_mcp", true}, {"c1", true},
      {"c12", true},   {"c0099", true},  {"c", false},        {"", false},          {"c1a", false},
      {"C1", false},   {"cx", false},    {"libtv2", false},   {"gateway:c1", false}};
  for (const auto& [id, reserved] : cases) EXPECT_EQ(is_reserved_gateway_id(id), reserved) << id;
  // Redaction depends on both the id and the shape of the value: an object under a reserved id
  // loses "key" and "tokens" and keeps the rest, an array under the same id passes through
  // unchanged, and an id that is not reserved keeps even a member called "key".
  EXPECT_EQ(redact_gateway_setting("c3", Json{{"key", "k"}, {"tokens", 1}, {"name", "n"}}), (Json{{"name", "n"}}));
  EXPECT_EQ(redact_gateway_setting("c3", Json::array({"key"})), Json::array({"key"}));
  EXPECT_EQ(redact_gateway_setting("other", Json{{"key", "k"}}), (Json{{"key", "k"}}));
}

TEST(LibraryOverview, SettingsKeepAnyValueButTheGuardedKeys) {
  TempDir dir;
  LibraryService lib(dir / "data");
  // One message is shared by every refused key except hfToken, which has its own. A key moved from
  // one group to the other therefore fails on its text, even though it is still refused.
  const std::string kGateway = "此配置需通过连接服务界面管理";
  const std::pair<const char*, std::string> refused[] = {
      {"hfToken", "当前模型下载不使用用户令牌"},
      {"c12", kGateway},
      {"libtv", kGateway},
      {"prompt_mcp", kGateway},
      {"cli_custom", kGateway},
      {"cli_custom_seq", kGateway},
      {"gateway:anything", kGateway},
      {"gateway:", kGateway},
  };
  // Both halves are needed: the error shows that the call was refused, and the row count shows
  // that nothing had been written before the refusal.
  for (const auto& [key, message] : refused) {
    EXPECT_EQ(lib.error("setSetting", Json::array({key, 1})), message) << key;
    EXPECT_EQ(lib.count("SELECT count(*) FROM settings WHERE key=?", {key}), 0) << key;
  }

  // Stored as compact JSON text, answered back as the value.
  const std::pair<const char*, Json> stored[] = {
      {"c", Json(true)},
      {"theme", Json("ab")},
      {"layout", Json{{"cols", 4}, {"names", Json::array({"x", "y"})}}},
      {"nothing", Json(nullptr)},
      {"Gateway:x", Json(2.5)},
  };
  // The keys include near misses of the guarded ones: "c" has no digits and "Gateway:x" has a
  // capital letter, so both are stored like any other key.
  for (const auto& [key, value] : stored) {
    EXPECT_EQ(lib.result("setSetting", Json::array({key, value})), Json(nullptr)) << key;
    // The fallback is a value that none of the rows hold, so a row that was not found would show
    // up as "fallback". For "nothing" this separates a stored null, which is answered as null,
    // from an absent key.
    EXPECT_EQ(lib.result("setting", Json::array({key, "fallback"})), value) << key;
  }
  // The column holds JSON text, so the quotes are part of the stored string: the value ab takes
  // four characters.
  EXPECT_EQ(lib.rows("SELECT value FROM settings WHERE key='theme'")[0]["value"], "\"ab\"");
  // A null value is stored as the four-letter JSON text, not as an SQL NULL, so the row exists and
  // counts as set.
  EXPECT_EQ(lib.rows("SELECT value FROM settings WHERE key='nothing'")[0]["value"], "null");

  // Rows the methods did not write: a token never read back, text that is
  // not JSON, a gateway entry whose secrets stay inside.
  lib.exec("INSERT OR REPLACE INTO settings VALUES('hfToken','\"hf_secret\"')");
  lib.exec("INSERT OR REPLACE INTO settings VALUES('broken','{not json')");
  lib.exec("INSERT OR REPLACE INTO settings VALUES('c7','{\"name\":\"mine\",\"key\":\"sk\",\"tokens\":{\"a\":1}}')");
  lib.exec("INSERT OR REPLACE INTO settings VALUES('plain','{\"key\":\"shown\"}')");
  // Each entry pairs the whole argument list with its answer, because some reads pass no fallback.
  // The token and the broken text answer the fallback as an absent key does, or null when none is
  // given. The c7 row loses its two secret members, while "plain" keeps its "key" because its name
  // is not reserved.
  const std::tuple<Json, Json> reads[] = {
      {Json::array({"hfToken", false}), Json(false)},
      {Json::array({"hfToken"}), Json(nullptr)},
      {Json::array({"broken", 5}), Json(5)},
      {Json::array({"absent", Json{{"d", 1}}}), Json{{"d", 1}}},
      {Json::array({"absent"}), Json(nullptr)},
      {Json::array({"c7", nullptr}), Json{{"name", "mine"}}},
      {Json::array({"plain", nullptr}), Json{{"key", "shown"}}},
  };
  for (const auto& [args, answer] : reads) EXPECT_EQ(lib.result("setting", args), answer) << to_compact(args);
}

// The guarded keys are registered at start-up, before any door runs: a
// one-shot `--call` without the service redacts and refuses as the service does.
TEST(LibraryOverview, SettingGuardsHoldOnTheCallDoor) {
  // A built-in gateway's row with a secret in it would be moved to the
  // keyring as the library opens; this one holds none to move.
  TempDir dir;
  const fs::path data = dir / "data";
  {
    // The library is opened in this process only to seed the rows. The block ends before the first
    // call, so the state is destroyed by the time another process opens the same folder.
    AppState state = open_test_library(data);
    ASSERT_TRUE(exec_batch(state.db,
                           "INSERT OR REPLACE INTO settings VALUES"
                           "('hfToken','\"hf_secret\"'),"
                           "('neowow','{\"name\":\"n\",\"key\":\"\",\"tokens\":{\"expires\":1}}'),"
                           "('prompt_mcp','{\"url\":\"u\",\"tokens\":{\"access\":\"at\"}}'),"
                           "('c3','{\"key\":\"sk\"}'),"
                           "('gateway:c3','{\"ticket\":\"t\",\"key\":\"kept\"}'),"
                           "('plain','{\"key\":\"shown\",\"tokens\":1}')"));
  }
  // Each call starts a tovi-core process of its own that handles one method and ends. Nothing
  // carries over from one call to the next except what is in the data folder.
  const auto call = [&](const char* method, const Json& args) {
    return run_core(data, {"--call", method, to_compact(args)});
  };
  // The c3 row holds nothing but a key, so its answer is an empty object and not the null
  // fallback: a redacted row still counts as present. The "gateway:c3" row comes back whole, since
  // redaction goes by the reserved id and the prefixed name is not one.
  const std::tuple<Json, Json> reads[] = {
      {Json::array({"hfToken", "d"}), Json("d")},
      {Json::array({"neowow", nullptr}), Json{{"name", "n"}}},
      {Json::array({"prompt_mcp", nullptr}), Json{{"url", "u"}}},
      {Json::array({"c3", nullptr}), Json::object()},
      {Json::array({"gateway:c3", nullptr}), Json{{"ticket", "t"}, {"key", "kept"}}},
      {Json::array({"plain", nullptr}), Json{{"key", "shown"}, {"tokens", 1}}},
  };
  for (const auto& [args, answer] : reads) {
    const ProcessResult run = call("setting", args);
    // Stops here on a failed run, because the next line takes the parsed value without checking
    // that the output was JSON.
    ASSERT_EQ(run.exit_code, 0) << to_compact(args) << run.err;
    EXPECT_EQ(parse_json(run.out).value(), answer) << to_compact(args);
  }
  const std::pair<const char*, std::string> refused[] = {
      {"hfToken", "当前模型下载不使用用户令牌"},
      {"workrally", "此配置需通过连接服务界面管理"},
      {"cli_custom", "此配置需通过连接服务界面管理"},
  };
  for (const auto& [key, message] : refused) {
    const ProcessResult run = call("setSetting", Json::array({key, 1}));
    EXPECT_NE(run.exit_code, 0) << key;
    // The whole error stream is compared, so a warning or log line printed beside the message
    // would fail the case too.
    EXPECT_EQ(run.err, "Error: " + message + "\n") << key;
  }
  // One process writes and a second one reads, so the value must have reached the database. The
  // member is called "key" on purpose: under an ordinary setting name it has to survive both the
  // write and the read.
  const ProcessResult kept = call("setSetting", Json::array({"theme", Json{{"key", "k"}}}));
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  const ProcessResult read = call("setting", Json::array({"theme"}));
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(parse_json(read.out).value(), (Json{{"key", "k"}}));
}

TEST(LibraryOverview, BackupNowTwiceMakesTwoScrubbedCopies) {
  TempDir dir;
  LibraryService lib(dir / "data");
  // A distinctive string that would not turn up in a database file by chance, since the check
  // below is a plain byte search.
  const std::string secret = "SEEDED-SECRET-7f3a9";
  lib.exec("INSERT OR REPLACE INTO settings VALUES('c3',?)",
           {to_compact(Json{{"name", "gw"}, {"key", secret}, {"tokens", {{"access", secret}}}})});
  lib.exec("INSERT OR REPLACE INTO settings VALUES('hfToken',?)", {to_compact(Json(secret))});
  // The control row: a copy whose settings table had simply been emptied would pass the search for
  // the secret but fail on this row.
  lib.exec("INSERT OR REPLACE INTO settings VALUES('keepme','\"visible\"')");

  // Both requests are in the pipe before either answer is read.
  lib.core.send_line(to_compact(Json{{"id", "a"}, {"method", "backupNow"}, {"args", Json::array()}}));
  lib.core.send_line(to_compact(Json{{"id", "b"}, {"method", "backupNow"}, {"args", Json::array()}}));
  std::vector<Json> answers;
  // The answers are taken in the order they arrive and are not matched to the ids "a" and "b". The
  // checks below hold for either copy, so the order of completion does not matter.
  for (int i = 0; i < 2; ++i) {
    auto reply = parse_json(lib.core.read_line(120000));
    ASSERT_TRUE(reply.ok());
    ASSERT_TRUE(reply->contains("result")) << to_compact(*reply);
    answers.push_back((*reply)["result"]);
  }
  // A set, so that two answers naming the same file would collapse into one entry and fail the
  // size check after the loop. The requests arrive close enough together that the clock alone may
  // not tell the names apart.
  std::set<std::string> paths;
  for (const Json& answer : answers) {
    EXPECT_EQ(answer["ok"], true);
    const fs::path copy = answer["path"].get<std::string>();
    paths.insert(copy.string());
    EXPECT_EQ(copy.parent_path(), fs::path(lib.data_dir / "backups"));
    EXPECT_EQ(copy.extension(), ".db");
    // The reported size is compared with the file as it stands once the answer is out, so it has
    // to be the size of the finished copy, not one taken before the last write.
    EXPECT_EQ(answer["bytes"].get<uint64_t>(), fs::file_size(copy));
    EXPECT_EQ(file_bytes(copy).find(secret), std::string::npos) << copy;

    // Opened read-only so that the checks cannot alter the copy they are judging.
    auto db = open_database(copy.string(), SQLITE_OPEN_READONLY, 5000);
    ASSERT_TRUE(db.ok());
    auto check = prepare(*db, "PRAGMA integrity_check");
    ASSERT_TRUE(check.ok());
    {
      // The statement has to be stepped onto its row before text(0) can be read, and the assertion
      // separates a failed step from one that found no row.
      auto row = check->step();
      ASSERT_TRUE(row.ok() && *row);
    }
    EXPECT_EQ(check->text(0), "ok");
    auto kept = prepare(*db, "SELECT value FROM settings WHERE key='keepme'");
    ASSERT_TRUE(kept.ok());
    {
      auto row = kept->step();
      ASSERT_TRUE(row.ok() && *row);
    }
    EXPECT_EQ(kept->text(0), "\"visible\"");
  }
  EXPECT_EQ(paths.size(), 2u);
  // Only the two copies: no partial file or log is left beside them.
  std::set<std::string> left;
  // The folder is listed only after the loop, when the connections opened for the checks have gone
  // out of scope.
  for (const auto& entry : fs::directory_iterator(lib.data_dir / "backups")) left.insert(entry.path().string());
  EXPECT_EQ(left, paths);
}

TEST(LibraryOverview, BackupNowTakesTheNextFreeName) {
  TempDir dir;
  // The clock is pinned, and the names of that millisecond are taken up to "-2".
  const std::string ms = "1797502493216";
  LibraryService lib(dir / "data", {{"TOVI_TEST_NOW_MS", ms}});
  fs::create_directories(lib.data_dir / "backups");
  // The placeholders are plain text, not databases: it is enough that the name exists for it to
  // count as taken.
  write_file(lib.data_dir / "backups" / ("library-" + ms + ".db"), "taken");
  write_file(lib.data_dir / "backups" / ("library-" + ms + "-2.db"), "taken");
  const Json answer = lib.result("backupNow", Json::array());
  const std::string name = fs::path(answer["path"].get<std::string>()).filename().string();
  // The name without a suffix is the first choice and the numbering goes on from 2, so with the
  // plain name and "-2" both present the next free one is "-3".
  EXPECT_EQ(name, "library-" + ms + "-3.db");
  // Every SQLite database file begins with this text, so the check shows that a real copy was
  // written under the new name. The line after it shows that the file under the plain name was not
  // overwritten.
  EXPECT_EQ(file_bytes(lib.data_dir / "backups" / name).rfind("SQLite format 3", 0), 0u);
  EXPECT_EQ(file_bytes(lib.data_dir / "backups" / ("library-" + ms + ".db")), "taken");
}

TEST(LibraryOverview, StatsCountsASmallLibrary) {
  TempDir dir;
  const fs::path folder = dir / "shots";
  ASSERT_TRUE(make_png(folder / "a.png", "red"));
  ASSERT_TRUE(make_png(folder / "b.png", "blue"));
  ASSERT_TRUE(make_jpeg(folder / "c.jpg"));
  // A byte-for-byte copy, which is what makes the duplicate figure below 1.
  fs::copy_file(folder / "a.png", folder / "d.png");
  LibraryService lib(dir / "data");
  lib.result("addPaths", Json::array({Json::array({folder.string()}), Json{{"mode", "one"}}}));
  ASSERT_EQ(lib.count("SELECT count(*) FROM assets"), 4);
  // count() answers the integer of whatever query it is given, so here it fetches an id rather
  // than a number of rows.
  const int64_t some = lib.count("SELECT id FROM assets WHERE name='c.jpg'");
  lib.exec("UPDATE assets SET pick=1 WHERE id=?", {some});
  // A folder source on a drive that is gone, with one present asset.
  lib.exec("INSERT INTO sources(path,kind) VALUES('/nonexistent/drive/gone/','folder')");
  const int64_t gone = lib.count("SELECT id FROM sources WHERE path='/nonexistent/drive/gone/'");
  // Only the source of c.jpg changes. Its row keeps missing=0, so although its drive is gone the
  // asset still counts in "all", and "missing" stays 0.
  lib.exec("UPDATE assets SET source_id=? WHERE id=?", {gone, some});

  const Json stats = lib.result("stats", Json::array());
  std::set<std::string> keys;
  for (const auto& [key, value] : stats.items()) keys.insert(key);
  // The exact set is compared, so a member added to the answer fails here just as a lost one does.
  EXPECT_EQ(keys, (std::set<std::string>{"sources", "all", "pick", "inbox", "untagged", "archived", "missing", "trash",
                                         "dupes", "projects", "smartFolders", "atypes", "progress"}));
  EXPECT_EQ(stats["all"], 4);
  EXPECT_EQ(stats["pick"], 1);
  EXPECT_EQ(stats["untagged"], 4);
  EXPECT_EQ(stats["archived"], 0);
  EXPECT_EQ(stats["missing"], 0);
  EXPECT_EQ(stats["trash"], 0);
  // The figure counts the copies beyond the first in each group of equal files: a.png and d.png
  // are a group of two and give 1.
  EXPECT_EQ(stats["dupes"], 1);  // d.png copies a.png
  EXPECT_EQ(stats["inbox"], lib.count("SELECT count(*) FROM assets a WHERE NOT EXISTS(SELECT 1 FROM asset_projects "
                                      "WHERE asset_id=a.id)"));
  ASSERT_EQ(stats["projects"].size(), 1u);
  EXPECT_EQ(stats["projects"][0]["name"], "shots");
  EXPECT_EQ(stats["projects"][0]["count"], 4);
  int64_t typed = 0;
  // Which types the add assigns is not fixed here, so only their sum is checked, against the rows
  // that have a type.
  for (const Json& t : stats["atypes"]) typed += t["count"].get<int64_t>();
  EXPECT_EQ(typed, lib.count("SELECT count(*) FROM assets WHERE atype<>''"));
  EXPECT_TRUE(stats["smartFolders"].is_array());
  // The whole progress object of nativeProgress, with the visual index's
  // status and the generation platforms' list.
  const Json progress = lib.result("nativeProgress", Json::array());
  std::set<std::string> members;
  for (const auto& [key, value] : stats["progress"].items()) members.insert(key);
  EXPECT_EQ(members,
            (std::set<std::string>{"pending", "total", "scanning", "skipped", "paused", "review", "ai", "clis"}));
  // The two objects come from separate requests, so this equality also needs the progress to stand
  // still between them.
  EXPECT_EQ(stats["progress"], progress);
  EXPECT_TRUE(stats["progress"]["ai"].contains("state")) << stats["progress"]["ai"];
  ASSERT_TRUE(stats["progress"]["clis"].is_array());
  EXPECT_FALSE(stats["progress"]["clis"].empty());  // the built-in platforms

  Json sources = Json::object();
  // Indexed by path, so the checks do not depend on the order in which the sources are listed.
  for (const Json& s : stats["sources"]) sources[s["path"].get<std::string>()] = s;
  ASSERT_TRUE(sources.contains("/nonexistent/drive/gone/")) << to_compact(stats["sources"]);
  EXPECT_EQ(sources["/nonexistent/drive/gone/"]["online"], false);
  // The stored path ends in a slash, and the name must still be its last folder, not an empty
  // string.
  EXPECT_EQ(sources["/nonexistent/drive/gone/"]["name"], "gone");
  EXPECT_EQ(sources["/nonexistent/drive/gone/"]["c"], 1);
  if (sources.contains(folder.string())) {
    EXPECT_EQ(sources[folder.string()]["online"], true);
    EXPECT_EQ(sources[folder.string()]["name"], "shots");
    // Four files were added from this folder and c.jpg was moved to the other source, which leaves
    // 3.
    EXPECT_EQ(sources[folder.string()]["c"], 3);
  }
}

// The overview's figures as a count over the rows would give them.
Json recounted_stats(LibraryService& lib) {
  const auto n = [&](const char* sql) { return lib.count(sql); };
  // Most figures count shown assets only, those with missing=0 and archived=0. Trash is missing=2
  // together with a native_removed row, whatever the archived flag says. For dupes, a hash counts
  // only while its recorded mtime and size still match the asset, and each group gives its size
  // less one: groups of 3 and 2 files give 2 + 1 = 3.
  Json out{{"all", n("SELECT COUNT(*) FROM assets WHERE missing=0 AND archived=0")},
           {"pick", n("SELECT COUNT(*) FROM assets WHERE missing=0 AND archived=0 AND pick=1")},
           {"inbox", n("SELECT COUNT(*) FROM assets WHERE missing=0 AND archived=0 AND NOT EXISTS(SELECT 1 FROM "
                       "asset_projects WHERE asset_id=assets.id)")},
           {"untagged", n("SELECT COUNT(*) FROM assets WHERE missing=0 AND archived=0 AND NOT EXISTS(SELECT 1 FROM "
                          "asset_tags WHERE asset_id=assets.id)")},
           {"archived", n("SELECT COUNT(*) FROM assets WHERE missing=0 AND archived=1")},
           {"missing", n("SELECT COUNT(*) FROM assets WHERE missing=1")},
           {"trash", n("SELECT count(*) FROM assets a WHERE a.missing=2 AND EXISTS(SELECT 1 FROM native_removed WHERE "
                       "id=a.id)")},
           {"dupes", n("SELECT coalesce(sum(n-1),0) FROM (SELECT count(*) n FROM native_exact x JOIN assets a ON "
                       "a.id=x.id AND a.missing=0 AND a.archived=0 AND a.mtime=x.mtime AND a.size=x.size GROUP BY hash "
                       "HAVING count(*)>1)")}};
  Json projects = Json::object();
  // The count is a subquery for each project, so a project without shown assets stays in the
  // result with 0. The join to assets also drops links whose asset row no longer exists.
  for (const Json& row : lib.rows("SELECT p.id,(SELECT count(*) FROM asset_projects x JOIN assets a ON "
                                  "a.id=x.asset_id WHERE x.project_id=p.id AND a.missing=0 AND a.archived=0) c FROM "
                                  "projects p"))
    projects[std::to_string(row["id"].get<int64_t>())] = row["c"];
  out["projects"] = projects;
  Json sources = Json::object();
  // Restricted to folder sources, so the answer of `stats` must not list sources of another kind.
  for (const Json& row : lib.rows("SELECT id,(SELECT count(*) FROM assets WHERE source_id=sources.id AND missing=0 "
                                  "AND archived=0) c FROM sources WHERE kind='folder'"))
    sources[std::to_string(row["id"].get<int64_t>())] = row["c"];
  out["sources"] = sources;
  Json atypes = Json::object();
  // Grouping leaves out a type that no shown asset has, unlike the projects and sources above,
  // which appear with 0. A type whose last asset is hidden must therefore disappear from the
  // answer.
  for (const Json& row : lib.rows("SELECT atype,count(*) c FROM assets WHERE atype<>'' AND missing=0 AND archived=0 "
                                  "GROUP BY atype"))
    atypes[row["atype"].get<std::string>()] = row["c"];
  out["atypes"] = atypes;
  return out;
}

// The same figures out of what `stats` answers.
Json answered_stats(LibraryService& lib) {
  const Json stats = lib.result("stats", Json::array());
  Json out = Json::object();
  // These names and the three maps below must match the members of recounted_stats exactly,
  // because the two objects are compared whole.
  for (const char* key : {"all", "pick", "inbox", "untagged", "archived", "missing", "trash", "dupes"})
    out[key] = stats[key];
  out["projects"] = Json::object();
  // Lists become maps keyed by id, which takes their order out of the comparison. Sources carry
  // their number as "c", while projects and types use "count".
  for (const Json& p : stats["projects"]) out["projects"][std::to_string(p["id"].get<int64_t>())] = p["count"];
  out["sources"] = Json::object();
  for (const Json& s : stats["sources"]) out["sources"][std::to_string(s["id"].get<int64_t>())] = s["c"];
  out["atypes"] = Json::object();
  for (const Json& t : stats["atypes"]) out["atypes"][t["name"].get<std::string>()] = t["count"];
  return out;
}

// The kept counts follow every kind of write that changes what they
// count: each step's answer equals a count over the rows.
TEST(LibraryOverview, StatsFollowsEveryWriteAsACountOverTheRowsWould) {
  TempDir dir;
  const fs::path folder = dir / "shots";
  ASSERT_TRUE(make_png(folder / "a.png", "red"));
  ASSERT_TRUE(make_png(folder / "b.png", "blue"));
  ASSERT_TRUE(make_jpeg(folder / "参考" / "c.jpg"));
  // Sets up two groups of equal files: a, d and e in the first folder, and b with its copy g
  // across the two folders. With both folders added that makes 2 + 1 = 3 duplicates, which the
  // later steps take apart.
  fs::copy_file(folder / "a.png", folder / "d.png");
  fs::copy_file(folder / "a.png", folder / "e.png");
  const fs::path other = dir / "other";
  ASSERT_TRUE(make_png(other / "f.png", "green"));
  fs::copy_file(folder / "b.png", other / "g.png");
  LibraryService lib(dir / "data");

  // Keyed by file name, which works because no name occurs in both folders. The map is filled in
  // the second step, and the steps capture it by reference, so they read the ids when they run. A
  // name that is not in the map would silently give the id 0.
  std::map<std::string, int64_t> id;
  const auto ids = [&] {
    for (const Json& row : lib.rows("SELECT id,name FROM assets")) id[row["name"]] = row["id"];
  };
  int64_t project = 0;
  struct Step {
    const char* what;
    std::function<void()> write;
  };
  // The steps build on one another and must run in this order: a later one relies on the ids,
  // tags, archived flags and hashes that earlier ones left behind.
  const std::vector<Step> steps = {
      {"add a folder as a project",
       [&] {
         lib.result("addPaths", Json::array({Json::array({folder.string()}), Json{{"mode", "one"}}}));
       }},
      {"add a second folder",
       [&] {
         lib.result("addPaths", Json::array({Json::array({other.string()}), Json::object()}));
         ids();
         project = lib.count("SELECT id FROM projects WHERE name='shots'");
       }},
      {"pick", [&] { lib.exec("UPDATE assets SET pick=1 WHERE id=?", {id["b.png"]}); }},
      {"tag twice and once",
       [&] {
         // Gives a.png two tags and f.png one, so the next step can remove a tag from an asset
         // that must still count as tagged.
         lib.result("addTag", Json::array({{id["a.png"], id["f.png"]}, "红"}));
         lib.result("addTag", Json::array({{id["a.png"]}, "蓝"}));
       }},
      {"untag one of two",
       [&] {
         lib.result("removeTag", Json::array({{id["a.png"]}, "红"}));
       }},
      {"link to a project",
       [&] {
         lib.result("addToProject", Json::array({{id["f.png"], id["g.png"]}, project}));
       }},
      {"unlink",
       [&] {
         // Only the link is removed, so a.png stays in the library and leaves just the project's
         // count.
         lib.result("removeFromProject", Json::array({{id["a.png"]}, project}));
       }},
      {"archive",
       [&] {
         // Archiving d.png shrinks the group of a, d and e to two shown files. Only f.png is
         // unarchived afterwards, so d.png stays hidden for the steps that follow.
         lib.result("archiveAssets", Json::array({{id["d.png"], id["f.png"]}}));
       }},
      {"unarchive", [&] { lib.result("unarchiveAssets", Json::array({{id["f.png"]}})); }},
      {"trash",
       [&] {
         // Takes a file from each group of equal files. With d.png already archived, a.png and
         // b.png are each left alone and no duplicates remain.
         lib.result("trash", Json::array({Json::array({id["e.png"], id["g.png"]})}));
       }},
      {"undo the trash", [&] { lib.result("undoTrash", Json::array()); }},
      {"trash again", [&] { lib.result("trash", Json::array({Json::array({id["e.png"]})})); }},
      {"a file goes missing", [&] { lib.exec("UPDATE assets SET missing=1 WHERE id=?", {id["b.png"]}); }},
      {"and comes back changed",
       [&] { lib.exec("UPDATE assets SET missing=0,mtime=mtime+1000 WHERE id=?", {id["b.png"]}); }},
      {"its hash is taken again",
       [&] {
         // The step before changed the mtime of b.png, so its old hash stopped counting. This
         // writes a row with the present mtime and size and the hash of g.png, which makes the two
         // a pair again. The parameters are numbered because ?2, the source of the hash, appears
         // before ?1 in the text.
         lib.exec(
             "INSERT OR REPLACE INTO native_exact SELECT id,mtime,size,(SELECT hash FROM native_exact WHERE "
             "id=?2) FROM assets WHERE id=?1",
             {id["b.png"], id["g.png"]});
       }},
      {"a hash replaced by another",
       [&] {
         // d.png is still archived at this point, so a new hash for it must leave the duplicate
         // figure as it was.
         lib.exec("INSERT OR REPLACE INTO native_exact SELECT id,mtime,size,'other' FROM assets WHERE id=?",
                  {id["d.png"]});
       }},
      {"moved to another source",
       [&] {
         // The first parameter names the asset whose source is taken and the second the asset that
         // moves: a.png goes to the source of f.png, so one source loses an asset and the other
         // gains it.
         lib.exec("UPDATE assets SET source_id=(SELECT source_id FROM assets WHERE id=?) WHERE id=?",
                  {id["f.png"], id["a.png"]});
       }},
      {"an asset type set", [&] { lib.exec("UPDATE assets SET atype='参考' WHERE id=?", {id["a.png"]}); }},
      {"forget an asset", [&] { lib.result("forget", Json::array({{id["f.png"]}})); }},
      // A shown asset's row goes while its links stay (the rows that name it
      // would refuse the deletion otherwise).
      {"a row deleted",
       [&] {
         // SQLite keeps this switch per connection, so it is turned on again at once, or the later
         // steps would run without foreign keys. The deletion leaves the "蓝" tag link of a.png
         // behind, naming an asset that no longer exists.
         lib.exec("PRAGMA foreign_keys=OFF");
         lib.exec("DELETE FROM assets WHERE id=?", {id["a.png"]});
         lib.exec("PRAGMA foreign_keys=ON");
       }},
      {"a missing file cleared",
       [&] {
         // g.png is the only asset with missing=1 here: b.png has come back, and the trashed e.png
         // is in another state, which clearing must leave alone for the final trash figure to
         // hold.
         lib.exec("UPDATE assets SET missing=1 WHERE id=?", {id["g.png"]});
         lib.result("clearMissing", Json::array());
       }},
      {"trash a copy", [&] { lib.result("trash", Json::array({Json::array({id["d.png"]})})); }},
      {"delete the project", [&] { lib.result("deleteProject", Json::array({project})); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    // Compared after every step rather than once at the end, so a count that drifts is reported
    // under the write that caused it and cannot be evened out by a later one.
    EXPECT_EQ(answered_stats(lib), recounted_stats(lib));
  }
  // The steps reached every figure at least once.
  EXPECT_GT(lib.count("SELECT count(*) FROM native_exact"), 0);
  // The two are e.png, trashed for the second time after the undo, and d.png, which was still
  // archived when it went to the trash.
  EXPECT_EQ(answered_stats(lib)["trash"], 2);
}

TEST(LibraryOverview, SystemInfoShapeAndWebServices) {
  TempDir dir;
  LibraryService lib(dir / "data");
  // The two files lie at different depths, so the expected 1234 bytes (1000 + 234) come out only
  // if the size is summed through the subfolders.
  write_file(lib.data_dir / "thumbs" / "a" / "1.webp", std::string(1000, 'x'));
  write_file(lib.data_dir / "thumbs" / "2.webp", std::string(234, 'y'));
  const Json info = lib.result("systemInfo", Json::array());
  // The versions are literals, so a change of the program's version has to be made here as well.
  EXPECT_EQ(info["version"], "1.0.58");
  EXPECT_EQ(info["engine"], "1.0.58");
  EXPECT_EQ(info["protocol"], 2);
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["architecture"], "x86_64");
  // The fields of other platforms are still present on Linux, one as an empty string and the other
  // as null, and both count towards the number of members checked below.
  EXPECT_EQ(info["macos"], "");
  EXPECT_TRUE(info["windowsBuild"].is_null());
  EXPECT_TRUE(info["chip"].is_string() && !info["chip"].get<std::string>().empty());
  EXPECT_GT(info["memoryGB"].get<int64_t>(), 0);
  EXPECT_TRUE(info["ffmpeg"].is_string() && !info["ffmpeg"].get<std::string>().empty());
  EXPECT_EQ(info["dataDir"], lib.data_dir.string());
  // Compared with the main database file alone; a journal or log beside it is not part of the
  // figure.
  EXPECT_EQ(info["dbBytes"].get<uint64_t>(), fs::file_size(lib.data_dir / "library.db"));
  EXPECT_EQ(info["thumbsBytes"], 1234);
  EXPECT_EQ(info["userVersion"], lib.count("PRAGMA user_version"));
  EXPECT_GT(info["userVersion"].get<int64_t>(), 0);
  EXPECT_EQ(info["assetsCount"], 0);
  EXPECT_EQ(info["ftsCount"], 0);
  EXPECT_EQ(info["boardsCount"], 0);
  // Every one of the 17 members is checked above, so this fails when a field is added without a
  // check of its own.
  EXPECT_EQ(info.size(), 17u);

  // Arrays compare element by element, so the order of the services is fixed along with their ids
  // and names.
  EXPECT_EQ(lib.result("webServices", Json::array()),
            Json::parse(R"([{"id":"jimeng","name":"即梦 AI"},{"id":"tapnow","name":"TapNow"},)"
                        R"({"id":"runninghub","name":"RunningHub"},{"id":"workrally","name":"WorkRally"},)"
                        R"({"id":"higgsfield","name":"Higgsfield"}])"));
}

}  // namespace
}  // namespace tovi::test
