// The recovery of recordings a crash left pending: batches of at most four
// sessions below the bound fixed at start-up, in process on a real library,
// and the recovery thread of a restarted tovi-core.
#include <gtest/gtest.h>

#include <string>

#include "core/capture/recording_import.h"
#include "core/capture/recording_recovery.h"
#include "core/capture/recording_sessions.h"
#include "core/runtime/diagnostics.h"
#include "core/service/background.h"
#include "tests/core/capture/recording_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// Runs the recovery in process against a library in a temporary directory, then once through a
// tovi-core that is stopped and started again. Session ids count up from 1 in a new library, so
// the tests name rows and bounds by number: they reserve sessions, put files in the folders, run a
// batch up to a bound, and compare the reply and the row states. The directory member must stay
// first, since the library and the diagnostics folder lie inside it. Diagnostics get a store of
// their own, so an event count covers one test only.
struct RecoveryTest : ::testing::Test {
  TempDir dir;
  fs::path data = dir.path() / "lib";
  AppState state = open_test_library(data);
  ScopedEnv diagnostics{"TOVI_DIAGNOSTICS_DIR", (dir.path() / "diag").c_str()};
  // A batch stops after ten seconds; four imports can take that long on a
  // busy machine, and these tests are about which sessions a batch takes.
  ScopedEnv batch_time{"TOVI_TEST_RECORDING_BATCH_MS", "600000"};

  // A reserved session's folder.
  fs::path reserve_session(const char* kind = "video") {
    auto reply = reserve_recording(state, {Json(kind)});
    EXPECT_TRUE(reply.ok()) << reply.error().joined();
    return reply ? fs::path((*reply)["dir"].get<std::string>()) : fs::path();
  }
  fs::path reserve_with_video(const std::string& name = "ToviRecording-take.mp4") {
    const fs::path folder = reserve_session();
    EXPECT_TRUE(make_mp4(folder / name));
    return folder;
  }
  std::string state_of(int64_t id) {
    auto rows = query_json_rows(state, "SELECT state FROM recording_sessions WHERE id=?", {id});
    return rows && !rows->empty() ? (*rows)[0]["state"].get<std::string>() : "";
  }
  // A failed call is recorded as a test failure and gives a null Json, so the caller's comparison
  // fails too instead of reading a value that is not there.
  Json batch(int64_t bound) {
    auto result = recover_recordings(state, bound);
    EXPECT_TRUE(result.ok()) << result.error().joined();
    return result ? *result : Json();
  }
  // Adds up occurrences because one row can stand for several events. The sum over no rows is
  // NULL, which coalesce turns into 0, while -1 means that the store could not be opened or read.
  int64_t recording_events() {
    auto conn = open_diagnostics_store();
    if (!conn) return -1;
    auto count = query_count(*conn, "SELECT coalesce(sum(occurrences),0) FROM events WHERE code='recording_failed'");
    return count ? *count : -1;
  }
};

// The whole reply is compared, so an extra or missing key fails as well. `failed` counts this
// batch alone, `failedTotal` also the failures from before it.
Json batch_result(int64_t recovered, int64_t failed, int64_t pending, int64_t failed_total, const char* code) {
  return Json{{"code", code},
              {"failed", failed},
              {"failedTotal", failed_total},
              {"pending", pending},
              {"recovered", recovered}};
}

TEST_F(RecoveryTest, SixPendingSessionsTakeTwoBatches) {
  EXPECT_EQ(*pending_recording_bound(state), 0);
  for (int i = 0; i < 6; ++i) reserve_with_video();
  const int64_t bound = *pending_recording_bound(state);
  ASSERT_EQ(bound, 6);
  // Reserved after start-up: the running desktop program hands it off itself.
  reserve_with_video();

  // Sessions 1 to 4 are imported, and 5 and 6 make up the pending count of 2. Session 7 lies above
  // the bound of 6, so it is neither taken nor counted.
  EXPECT_EQ(batch(bound), batch_result(4, 0, 2, 0, "recording_recovery_pending"));
  EXPECT_EQ(state_of(4), "imported");
  EXPECT_EQ(state_of(5), "reserved");
  EXPECT_EQ(batch(bound), batch_result(2, 0, 0, 0, "recording_recovery_complete"));
  EXPECT_EQ(state_of(6), "imported");
  EXPECT_EQ(state_of(7), "reserved");
  EXPECT_EQ(*query_count(state.db, "SELECT count(*) FROM assets"), 6);
}

TEST_F(RecoveryTest, AnOldFailureKeepsEveryBatchIncomplete) {
  // Session 1 has no file, so finalizing it fails before any recovery runs. It stands for the old
  // failure that later batches still have to report.
  reserve_session();
  ASSERT_FALSE(finalize_recording(state, 1, std::nullopt).ok());
  ASSERT_EQ(state_of(1), "failed");
  reserve_with_video();
  reserve_session();  // never got a file
  const int64_t bound = *pending_recording_bound(state);
  // Session 2 is recovered and session 3 fails for want of a file, which with session 1 makes a
  // total of 2.
  EXPECT_EQ(batch(bound), batch_result(1, 1, 0, 2, "recording_recovery_incomplete"));
  // Nothing is left to take, yet the code stays incomplete because the two failures still stand.
  EXPECT_EQ(batch(bound), batch_result(0, 0, 0, 2, "recording_recovery_incomplete"));
  EXPECT_EQ(recover_recordings(state, -1).error().message, "采集恢复批次界限无效");
}

TEST_F(RecoveryTest, AnInterruptedImportTakesTheFileItHadChosen) {
  const fs::path folder = reserve_with_video("ToviRecording-first.mp4");
  // With two finished files the folder alone cannot tell which one to import. Only the path stored
  // in the row decides.
  ASSERT_TRUE(make_mp4(folder / "ToviRecording-second.mp4"));
  const std::string chosen = (folder / "ToviRecording-second.mp4").string();
  ASSERT_TRUE(execute_json(state, "UPDATE recording_sessions SET state='importing',final_path=? WHERE id=1", {chosen}));
  EXPECT_EQ(batch(1), batch_result(1, 0, 0, 0, "recording_recovery_complete"));
  EXPECT_EQ(*query_json_rows(state, "SELECT path FROM assets", {}), (std::vector<Json>{{{"path", chosen}}}));
}

TEST_F(RecoveryTest, ASessionWhoseFailureCannotBeWrittenEndsTheRecovery) {
  const fs::path bin = data / "resources" / "native" / "bin";
  fs::create_directories(bin);
  const fs::path log = dir.path() / "ffprobe.log";
  write_file(bin / "ffprobe", "#!/bin/sh\necho run >> '" + log.string() + "'\nexec /usr/bin/ffprobe \"$@\"\n");
  fs::permissions(bin / "ffprobe", fs::perms::owner_all);

  const fs::path folder = reserve_session();
  ASSERT_TRUE(make_audio_mp4(folder / "ToviRecording-sound-only.mp4"));
  // The file has no picture, so the import of this video session fails and the row should turn to
  // failed. The trigger aborts exactly that update, which leaves the row in a state that recovery
  // would take again.
  ASSERT_TRUE(exec_batch(state.db,
                         "CREATE TRIGGER keep_pending BEFORE UPDATE OF state ON recording_sessions "
                         "WHEN NEW.state='failed' BEGIN SELECT RAISE(ABORT,'refused'); END;"));
  run_recording_recovery(state, 1);
  EXPECT_EQ(state_of(1), "importing");
  // A single line shows that the session was probed once, although it is still importing. Without
  // the stop, the loop could pick the same row for ever.
  EXPECT_EQ(read_file(log), "run\n");
  EXPECT_EQ(recording_events(), 1);
}

TEST(RecoveryOnRestart, APendingRecordingIsImportedWhenTheCoreStartsAgain) {
  TempDir dir;
  const fs::path data = dir.path() / "lib";
  fs::path folder;
  {
    // The inner scope ends the first core before the file is written, so only the second start can
    // find the recording.
    LibraryService t(data);
    folder = reserve(t, "audio");
    EXPECT_EQ(t.core.finish().exit_code, 0);
  }
  ASSERT_TRUE(make_wav(folder / "ToviAudio-crash.wav"));
  LibraryService t(data);
  // Recovery runs on a thread of its own after start-up, so the test polls for the imported row
  // instead of reading it once.
  EXPECT_TRUE(
      eventually([&] { return t.count("SELECT count(*) FROM recording_sessions WHERE state='imported'") == 1; }));
  EXPECT_EQ(t.rows("SELECT path FROM assets"),
            (std::vector<Json>{{{"path", (folder / "ToviAudio-crash.wav").string()}}}));
}

}  // namespace
}  // namespace tovi::test
