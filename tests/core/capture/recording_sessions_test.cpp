// Recording sessions through a real tovi-core: reservation with its folder
// and the panel's filing, finalize with the import of the one finished file
// in place, and discard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/core/capture/recording_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// Sends reserve, finalize and discard calls to a running tovi-core and checks three things after
// them: the reply, the session's row and the files on disk. A reservation gives a row and a folder
// named after the row's id, a test writes files into that folder as a recorder would, and finalize
// or discard then settles the session. Each test has a new library, so ids start at 1 and follow
// the order of the reserve calls; adding a reservation shifts the numbers used below it. The
// directory is declared before the service because the library lies inside it.
struct RecordingTest : ::testing::Test {
  TempDir dir;
  LibraryService t{dir.path() / "lib"};

  // The core answers with resolved paths, so the expected ones are resolved too. canonical()
  // throws for a missing path, which makes this usable only once the library folder exists.
  fs::path recordings() { return fs::canonical(dir.path() / "lib") / "collected" / "recordings"; }
  Json session(int64_t id) {
    auto rows = t.rows(
        "SELECT state,error_code,final_path,asset_id,config_json,directory FROM recording_sessions "
        "WHERE id=?",
        {id});
    return rows.empty() ? Json() : rows[0];
  }
  // Gives the whole reply, not only its result, so that a test can look at either `result` or
  // `error`. Without a path the core has to find the file in the session's folder itself.
  Json finalize(int64_t id, const std::optional<fs::path>& path = std::nullopt) {
    return t.call("captureRecordingFinalize", path ? Json::array({id, path->string()}) : Json::array({id}));
  }
};

TEST_F(RecordingTest, ReserveMakesARowAndAnEmptyFolderOfItsOwn) {
  // With no argument the kind is video.
  const Json first = t.result("captureRecordingReserve", Json::array());
  EXPECT_EQ(first, (Json{{"dir", (recordings() / "1").string()}, {"id", 1}, {"kind", "video"}, {"state", "reserved"}}));
  EXPECT_TRUE(fs::is_directory(recordings() / "1"));
  EXPECT_TRUE(fs::is_empty(recordings() / "1"));
  // The config is compared as text, so the order of its keys (note, project, tag) is part of what
  // is expected.
  EXPECT_EQ(session(1)["config_json"], R"({"note":"","project":null,"tag":""})");
  EXPECT_EQ(session(1)["directory"], (recordings() / "1").string());

  // The kind may come as a bare string or inside an object. These two calls are the second and
  // third reservations, hence the folder named 3 below.
  EXPECT_EQ(t.result("captureRecordingReserve", Json::array({"audio"}))["kind"], "audio");
  EXPECT_EQ(t.result("captureRecordingReserve", Json::array({{{"kind", "audio"}}}))["dir"],
            (recordings() / "3").string());
  // An unknown kind and a known one in the wrong case are refused alike, so the match is exact.
  for (const Json& args : {Json::array({"image"}), Json::array({{{"kind", "Video"}}})}) {
    EXPECT_EQ(t.error("captureRecordingReserve", args), "采集类型必须是 video 或 audio") << args;
  }
}

TEST_F(RecordingTest, ReservationTakesTheStoredPanelOnce) {
  // Longer than the 512 letters that a reservation keeps, so the cut shows in the expected config.
  const std::string tag600(600, 't');
  // Only a positive whole number counts as a project: 0, -3, 2.5 and the string "7" all become
  // null. A bad field or a panel that is no object does not fail the reservation; defaults take
  // its place.
  const struct {
    std::string panel;
    std::string config;
  } cases[] = {
      {R"({"project":9,"tag":"rec","note":"said"})", R"({"note":"said","project":9,"tag":"rec"})"},
      {R"({"project":0})", R"({"note":"","project":null,"tag":""})"},
      {R"({"project":-3})", R"({"note":"","project":null,"tag":""})"},
      {R"({"project":2.5})", R"({"note":"","project":null,"tag":""})"},
      {R"({"project":"7"})", R"({"note":"","project":null,"tag":""})"},
      {R"({"tag":")" + tag600 + R"("})", R"({"note":"","project":null,"tag":")" + std::string(512, 't') + R"("})"},
      {"[1]", R"({"note":"","project":null,"tag":""})"},
      // Over 1 MiB of text is not read at all.
      {R"({"tag":"x","note":")" + std::string(1048577 - 21, 'n') + R"("})", R"({"note":"","project":null,"tag":""})"},
  };
  int64_t id = 0;
  for (const auto& c : cases) {
    // Replaces the one stored panel before each reservation, so each new session must show the
    // panel in force at that moment.
    t.exec("INSERT OR REPLACE INTO settings VALUES('capturePanel',?)", {c.panel});
    id = t.result("captureRecordingReserve", Json::array())["id"].get<int64_t>();
    EXPECT_EQ(session(id)["config_json"], c.config) << c.panel.substr(0, 60);
  }
  // The JSON around the note takes 21 characters and the note 1048556, together 1048577, one more
  // than 1 MiB. This makes sure that the last case really went over the limit and that the stored
  // setting was not shortened.
  EXPECT_EQ(t.rows("SELECT length(value) AS n FROM settings WHERE key='capturePanel'")[0]["n"], 1048577);
}

TEST_F(RecordingTest, AnExistingFolderFailsTheReservationAndStaysUntouched) {
  // The first reservation gets id 1, so this folder stands exactly where it wants to make its own.
  fs::create_directories(recordings() / "1");
  write_file(recordings() / "1" / "keep.txt", "mine");
  EXPECT_EQ(sentence(t.error("captureRecordingReserve", Json::array())), "无法创建唯一采集预留目录，已有文件未改动");
  // The row is kept as failed with an error code instead of being removed, so the failed attempt
  // can still be looked up.
  EXPECT_EQ(session(1)["state"], "failed");
  EXPECT_EQ(session(1)["error_code"], "directory_creation_failed");
  EXPECT_EQ(read_file(recordings() / "1" / "keep.txt"), "mine");
}

TEST_F(RecordingTest, ALinkedCollectedFolderRefusesEveryReservation) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link can only take the name once the real folder is gone. Its target lies outside the
  // library, so anything created through it would show up there.
  fs::remove_all(dir.path() / "lib" / "collected");
  fs::create_directory_symlink(elsewhere, dir.path() / "lib" / "collected");
  EXPECT_EQ(t.error("captureRecordingReserve", Json::array()), "采集预留路径必须是普通文件或目录，不能使用链接");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RecordingTest, FinalizeImportsTheOneFinishedFileInPlace) {
  // Project and tag exist beforehand, so the import has to link the asset to them. The tag count
  // of 1 further down shows that no second `rec` was made.
  t.exec("INSERT INTO projects(id,name) VALUES(9,'Shots')");
  t.exec("INSERT INTO tags(name) VALUES('rec')");
  t.exec("INSERT OR REPLACE INTO settings VALUES('capturePanel',?)", {R"({"project":9,"tag":"rec","note":"said"})"});
  const fs::path folder = reserve(t, "video");
  ASSERT_TRUE(make_mp4(folder / "ToviRecording-20260101_1.mp4"));
  // The partial file and the log lie beside the finished recording and must not count as
  // candidates, or the folder would seem to hold more than one.
  write_file(folder / "ToviRecording-20260101_2.partial.mp4", "partial");
  write_file(folder / "ToviRecording-20260101_1.encoder.log", "log");

  const Json reply = finalize(1);
  ASSERT_TRUE(reply.contains("result")) << reply;
  const Json result = reply["result"];
  const std::string path = (folder / "ToviRecording-20260101_1.mp4").string();
  const int64_t asset = result["assetId"].get<int64_t>();
  // Compared as a whole, so every key of the reply is fixed here. `reused` is false because this
  // call did the import itself.
  EXPECT_EQ(result, (Json{{"assetId", asset},
                          {"assetIds", {asset}},
                          {"id", 1},
                          {"ok", true},
                          {"path", path},
                          {"reused", false},
                          {"state", "imported"}}));
  EXPECT_EQ(session(1)["state"], "imported");
  EXPECT_EQ(session(1)["asset_id"], asset);
  EXPECT_EQ(session(1)["final_path"], path);
  EXPECT_EQ(t.rows("SELECT path,kind,note FROM assets WHERE id=?", {asset}),
            (std::vector<Json>{{{"path", path}, {"kind", "video"}, {"note", "said"}}}));
  EXPECT_EQ(t.count("SELECT count(*) FROM tags"), 1);
  EXPECT_EQ(t.count("SELECT count(*) FROM asset_tags"), 1);
  // count() reads the single number a query gives; here that is the project's id, not a number of
  // rows.
  EXPECT_EQ(t.count("SELECT project_id FROM asset_projects"), 9);
  // The value of the hash is left open and only its length is checked: 64 characters, as a SHA-256
  // has in hex.
  EXPECT_EQ(t.rows("SELECT hash FROM media_files f JOIN asset_files a ON a.file_id=f.id")[0]["hash"]
                .get<std::string>()
                .size(),
            64u);
  // The capture table gets its own row with the filing taken from the panel at reservation, next
  // to the links made for the asset.
  EXPECT_EQ(t.rows("SELECT name,kind,file,asset,project,tag,note FROM tovi_capture"),
            (std::vector<Json>{{{"name", "ToviRecording-20260101_1.mp4"},
                                {"kind", "video"},
                                {"file", path},
                                {"asset", asset},
                                {"project", 9},
                                {"tag", "rec"},
                                {"note", "said"}}}));
  // All three files are still there under their old names, so the import neither moved the
  // recording nor cleaned up around it.
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"ToviRecording-20260101_1.encoder.log", "ToviRecording-20260101_1.mp4",
                                      "ToviRecording-20260101_2.partial.mp4"}));
}

TEST_F(RecordingTest, FinalizeRefusesWhatIsNoFinishedRecording) {
  // The prefix has 14 characters and the extension 4, so 163 letters bring the name to 181. The
  // form of the name is right and only its length is wrong.
  const std::string long_name = "ToviRecording-" + std::string(181 - 18, 'a') + ".mp4";
  ASSERT_EQ(long_name.size(), 181u);
  // `give_path` decides which check a bad name meets. With a path the name itself is refused;
  // without one the search passes over the file and reports that the folder does not hold exactly
  // one finished recording.
  struct Case {
    const char* kind;
    std::string name;  // the file made in the session's folder, or empty for none
    std::function<bool(const fs::path&)> make;
    bool give_path;
    std::string error;
  };
  const auto zero = [](const fs::path& p) {
    write_file(p, "");
    return true;
  };
  const Case cases[] = {
      {"video", "ToviRecording-a.mp4", make_audio_mp4, false, "最终录像必须是真实有效的 MP4 视频"},
      {"audio", "ToviAudio-a.wav", make_matroska_audio, false, "最终录音必须是真实有效的 WAV 音频"},
      {"audio", "ToviAudio-z.wav", zero, false, "采集文件为空"},
      {"video", long_name, make_mp4, true, "只能导入正确命名的最终采集文件"},
      {"video", "ToviAudio-x.wav", make_wav, true, "只能导入正确命名的最终采集文件"},
      {"video", "ToviRecording-a b.mp4", make_mp4, false, "预留目录必须恰有一个已完成的采集文件；未导入临时文件或日志"},
      {"video", "toviRecording-a.mp4", make_mp4, false, "预留目录必须恰有一个已完成的采集文件；未导入临时文件或日志"},
      {"video", "ToviRecording-.mp4", make_mp4, false, "预留目录必须恰有一个已完成的采集文件；未导入临时文件或日志"},
      {"video", "ToviRecording-a.MP4", make_mp4, false, "预留目录必须恰有一个已完成的采集文件；未导入临时文件或日志"},
  };
  for (const Case& c : cases) {
    const fs::path folder = reserve(t, c.kind);
    ASSERT_TRUE(c.make(folder / c.name)) << c.name;
    // The folder is named after the session's id, so the id can be read back from its path.
    const int64_t id = std::stoll(folder.filename().string());
    const Json reply = finalize(id, c.give_path ? std::optional<fs::path>(folder / c.name) : std::nullopt);
    EXPECT_EQ(sentence(reply.value("error", "")), c.error) << c.name << " " << reply;
    EXPECT_EQ(session(id)["state"], "failed") << c.name;
    EXPECT_EQ(session(id)["error_code"], "validation_or_import_failed");
    // A refused file stays where it was, since it may be the only copy of what was recorded.
    EXPECT_TRUE(fs::exists(folder / c.name)) << c.name;
  }
  EXPECT_EQ(t.count("SELECT count(*) FROM assets"), 0);
}

TEST_F(RecordingTest, AFileStillOpenForWritingIsLeftUntilItIsClosed) {
  const fs::path folder = reserve(t, "audio");
  const fs::path wav = folder / "ToviAudio-1.wav";
  ASSERT_TRUE(make_wav(wav));
  // The recorder of another process still holds the file.
  const int writer = ::open(wav.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // The descriptor has to be valid, or the next call would find a file that nobody holds and the
  // refusal would not be tested.
  ASSERT_GE(writer, 0);
  EXPECT_EQ(sentence(finalize(1).value("error", "")), "采集文件仍在写入或被占用；请完成停止后重试，原文件已保留");
  EXPECT_EQ(session(1)["state"], "failed");
  ::close(writer);
  // Failed is not a final state: once the writer has closed the file, the same session can be
  // finalized again and imports it.
  const Json reply = finalize(1, wav);
  ASSERT_TRUE(reply.contains("result")) << reply;
  EXPECT_EQ(reply["result"]["path"], wav.string());
}

TEST_F(RecordingTest, AFileOfAnotherSessionIsRefused) {
  // This is the folder of session 1; the reservation after it is session 2, which the calls below
  // finalize with a file it does not own.
  const fs::path seventh = reserve(t, "video");
  reserve(t, "video");
  ASSERT_TRUE(make_mp4(seventh / "ToviRecording-mine.mp4"));
  // The path is well formed and the file exists, so only its place in another session's folder is
  // wrong.
  EXPECT_EQ(finalize(2, seventh / "ToviRecording-mine.mp4").value("error", ""), "最终采集文件不在本次预留目录内");
  // A bare file name, and a path that reaches session 1 through "..", are refused by their form,
  // with a different message from that of a file in the wrong folder.
  EXPECT_EQ(finalize(2, fs::path("ToviRecording-mine.mp4")).value("error", ""), "只能导入正确命名的最终采集文件");
  EXPECT_EQ(finalize(2, recordings() / "2" / ".." / "1" / "ToviRecording-mine.mp4").value("error", ""),
            "只能导入正确命名的最终采集文件");
  // A link in the session's own folder is no recording of its own.
  fs::create_symlink(seventh / "ToviRecording-mine.mp4", recordings() / "2" / "ToviRecording-link.mp4");
  EXPECT_EQ(finalize(2).value("error", ""), "采集预留路径必须是普通文件或目录，不能使用链接");
  EXPECT_EQ(t.count("SELECT count(*) FROM assets"), 0);
}

TEST_F(RecordingTest, ASecondFinalizeAnswersTheStoredResultWithoutProbing) {
  // ffprobe through a stand-in that notes every run.
  const fs::path bin = dir.path() / "lib" / "resources" / "native" / "bin";
  fs::create_directories(bin);
  const fs::path log = dir.path() / "ffprobe.log";
  write_file(bin / "ffprobe", "#!/bin/sh\necho run >> '" + log.string() + "'\nexec /usr/bin/ffprobe \"$@\"\n");
  fs::permissions(bin / "ffprobe", fs::perms::owner_all);

  const fs::path folder = reserve(t, "audio");
  ASSERT_TRUE(make_wav(folder / "ToviAudio-take.wav"));
  const Json first = finalize(1);
  ASSERT_TRUE(first.contains("result")) << first;
  const std::string runs = read_file(log);
  EXPECT_FALSE(runs.empty());
  Json again = first["result"];
  // The stored answer differs from the first one in this flag alone.
  again["reused"] = true;
  EXPECT_EQ(finalize(1)["result"], again);
  // Once the session is imported the path no longer matters: even the name of a file that was
  // never made gets the stored result.
  EXPECT_EQ(finalize(1, folder / "ToviAudio-other.wav")["result"], again);
  EXPECT_EQ(read_file(log), runs);
  EXPECT_EQ(t.count("SELECT count(*) FROM tovi_capture"), 1);
  // An imported session cannot be discarded any more, because its file now belongs to an asset.
  EXPECT_EQ(t.error("captureRecordingDiscard", Json::array({1})), "采集已导入，请在资料库中管理该素材");
}

TEST_F(RecordingTest, DiscardKeepsTheFilesAndRefusesALaterImport) {
  const fs::path folder = reserve(t, "video");
  ASSERT_TRUE(make_mp4(folder / "ToviRecording-x.mp4"));
  const Json expected{{"filesRetained", true}, {"id", 1}, {"ok", true}, {"state", "discarded"}};
  EXPECT_EQ(t.result("captureRecordingDiscard", Json::array({1})), expected);
  EXPECT_EQ(finalize(1).value("error", ""), "这次采集已取消，原文件已保留，不会重新导入");
  EXPECT_EQ(session(1)["state"], "discarded");
  // Discarding twice gives the same answer, so a caller may repeat the call without first asking
  // for the state.
  EXPECT_EQ(t.result("captureRecordingDiscard", Json::array({1})), expected);
  EXPECT_TRUE(fs::exists(folder / "ToviRecording-x.mp4"));

  // A string, zero, a negative number and a fraction are no ids at all. The 99 below is a valid id
  // without a row and gets a different message.
  for (const Json& id : {Json("5"), Json(0), Json(-2), Json(1.5)}) {
    EXPECT_EQ(t.error("captureRecordingDiscard", Json::array({id})), "采集预留编号无效") << id;
  }
  EXPECT_EQ(sentence(t.error("captureRecordingDiscard", Json::array({99}))), "采集预留记录不存在");
  EXPECT_EQ(sentence(finalize(99).value("error", "")), "采集预留记录不存在");
}

// A start the desktop refused discards a reservation nothing was written
// into: its empty folder goes with it. A folder holding anything, a link
// put in its place, and a folder the row no longer names all stay.
TEST_F(RecordingTest, DiscardGivesBackOnlyTheEmptyFolderItsReservationMade) {
  const fs::path empty = reserve(t, "video");
  const fs::path used = reserve(t, "audio");
  ASSERT_TRUE(make_wav(used / "ToviAudio-take.wav"));
  const fs::path linked = reserve(t, "video");
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  // Removes the reserved folder, which is still empty, so that a link can stand under the same
  // name.
  fs::remove(linked);
  fs::create_directory_symlink(outside, linked);
  const fs::path renamed = reserve(t, "video");
  const fs::path elsewhere = dir.path() / "lib" / "collected" / "mine";
  fs::create_directories(elsewhere);
  // The row of session 4 now names another folder. Both folders are empty, so emptiness alone must
  // not be enough to remove either of them.
  t.exec("UPDATE recording_sessions SET directory=? WHERE id=4", {elsewhere.string()});
  const fs::path nested = reserve(t, "video");
  // A subfolder without files still counts as content, so this folder has to stay.
  fs::create_directories(nested / "sub");

  // The five answers are alike whether or not the folder was removed, so a caller cannot tell from
  // the reply.
  for (int64_t id = 1; id <= 5; ++id) {
    EXPECT_EQ(t.result("captureRecordingDiscard", Json::array({id})),
              (Json{{"filesRetained", true}, {"id", id}, {"ok", true}, {"state", "discarded"}}))
        << id;
  }
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(used / "ToviAudio-take.wav"));
  // is_symlink looks at the link itself, not at its target. The next check covers the target,
  // which must not be removed through the link.
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::is_directory(outside));
  EXPECT_TRUE(fs::is_directory(renamed));
  EXPECT_TRUE(fs::is_directory(elsewhere));
  EXPECT_TRUE(fs::is_directory(nested / "sub"));
  // A second discard of the first finds nothing to give back and says the same.
  EXPECT_EQ(t.result("captureRecordingDiscard", Json::array({1}))["state"], "discarded");
  EXPECT_EQ(session(1)["state"], "discarded");
}

TEST_F(RecordingTest, ALibraryWithoutTheCaptureTableStillImports) {
  // The table is dropped while the core is running, so the import has to cope with its absence at
  // that moment and not only at start-up.
  t.exec("DROP TABLE tovi_capture");
  const fs::path folder = reserve(t, "video");
  ASSERT_TRUE(make_mp4(folder / "ToviRecording-x.mp4"));
  const Json reply = finalize(1);
  ASSERT_TRUE(reply.contains("result")) << reply;
  EXPECT_EQ(session(1)["state"], "imported");
}

}  // namespace
}  // namespace tovi::test
