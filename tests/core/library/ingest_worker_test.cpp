// Ingest with the resident media worker, through the real service and real
// children: an add runs several workers at once (seen in the process
// list), below the service's own priority, a worker that dies on a file
// fails that file only and leaves no child behind, and the road without
// the worker stores the same facts as the road with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/library/file_layout.h"
#include "core/media/measure_pool.h"
#include "core/media/media_measure.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

const fs::path kWorker = fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-media-worker";

struct ProcEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;  // the first 15 bytes of the program's name
  char state = '?';
};

std::optional<ProcEntry> proc_entry(pid_t pid) {
  // A process may end while it is read: plain reads, no stream exceptions.
  std::string text;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.assign(buf, static_cast<size_t>(n));
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  e.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  rest >> e.state >> e.parent;
  return e;
}

// The children of `parent` whose program name starts with `name`.
std::vector<ProcEntry> children_named(pid_t parent, const std::string& name) {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.empty() || file.find_first_not_of("0123456789") != std::string::npos) continue;
    auto e = proc_entry(static_cast<pid_t>(std::stoi(file)));
    if (e && e->parent == parent && e->name.rfind(name.substr(0, 15), 0) == 0) out.push_back(*e);
  }
  return out;
}

// The nice value of a process (its first thread) as the process list has it.
std::optional<int> nice_of(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // From the state on: the nice value is the seventeenth field.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 0; i < 17; ++i)
    if (!(rest >> field)) return std::nullopt;
  return std::stoi(field);
}

int own_nice() {
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  EXPECT_FALSE(value == -1 && errno != 0);
  return value;
}

bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto e = proc_entry(pid);
  return !e;
}

void bundle_worker(const fs::path& data, const fs::path& program = kWorker) {
  fs::create_directories(data / "resources/native/bin");
  fs::create_symlink(program, data / "resources/native/bin/tovi-media-worker");
}

int64_t import_failed_events(const fs::path& data) {
  auto db = open_database((data / ".diagnostics/diagnostics.db").string(), SQLITE_OPEN_READONLY, 1000);
  if (!db) return 0;
  auto n = query_count(*db, "SELECT coalesce(sum(occurrences),0) FROM events WHERE code='import_failed'");
  return n ? *n : -1;
}

TEST(IngestWorker, AnAddOfTwoHundredFilesRunsSeveralWorkersAtOnce) {
  if (measure_pool_size() < 2) GTEST_SKIP() << "one hardware thread: the pool has one worker";
  TempDir dir;
  const fs::path media = dir / "media";
  fs::create_directories(media);
  const auto made = run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=320x240:r=25",
                                 "-frames:v", "200", (media / "frame_%03d.png").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const fs::path data = dir / "data";
  bundle_worker(data);
  LibraryService lib(data);
  const pid_t core = lib.core.pid();

  std::atomic<bool> adding{true};
  size_t most = 0;
  std::set<pid_t> seen;
  std::thread watcher([&] {
    while (adding.load()) {
      const auto workers = children_named(core, "tovi-media-worker");
      most = std::max(most, workers.size());
      for (const auto& w : workers) seen.insert(w.pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const Json ids = lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()}));
  adding = false;
  watcher.join();

  ASSERT_EQ(ids.size(), 200u);
  EXPECT_GT(most, 1u);
  EXPECT_LE(most, measure_pool_size());
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets WHERE status=1 AND width=320 AND height=240 AND codec='png' AND "
                      "length(color)=7"),
            200);
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_print WHERE length(print)=768"), 200);
  EXPECT_EQ(import_failed_events(data), 0);

  // The service ends its workers as it stops.
  EXPECT_EQ(lib.core.finish().exit_code, 0);
  for (const pid_t pid : seen) EXPECT_TRUE(eventually([pid] { return process_gone(pid); }, std::chrono::seconds(120)));
}

// A pool thread runs ten nice steps below the thread that handed it work
// (at most at the lowest priority), and so does every program it starts;
// the thread that handed the work keeps its own.
TEST(IngestWorker, ThePoolAndTheProgramsItStartsRunBelowTheThreadThatHandsItWork) {
  const int mine = own_nice();
  const int lowered = std::min(mine + 10, 19);
  const size_t count = measure_pool_size() * 2;
  std::vector<int> threads(count, -100);
  std::vector<std::string> programs(count);
  std::vector<MeasureTask> tasks;
  for (size_t i = 0; i < count; ++i)
    tasks.emplace_back([&threads, &programs, i](MeasureSlot* slot) {
      if (!slot) return;  // run here: no pool thread could be had
      threads[i] = own_nice();
      programs[i] = run_process({"nice"}).out;
    });
  const std::vector<bool> threw = run_on_measure_pool(std::move(tasks));
  ASSERT_EQ(threw.size(), count);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_FALSE(threw[i]);
    EXPECT_EQ(threads[i], lowered) << i;
    EXPECT_EQ(programs[i], std::to_string(lowered) + "\n") << i;
  }
  EXPECT_EQ(own_nice(), mine);
}

// The service's resident media workers, which an add starts from the pool,
// run below the service itself, whose own threads keep its priority.
TEST(IngestWorker, TheServicesMediaWorkersRunBelowTheServicesOwnThreads) {
  TempDir dir;
  const fs::path media = dir / "media";
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(make_png(media / ("p" + std::to_string(i) + ".png"), "blue", "40x30"));
  const fs::path data = dir / "data";
  bundle_worker(data);
  LibraryService lib(data);
  ASSERT_EQ(lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()})).size(), 12u);

  const std::optional<int> service = nice_of(lib.core.pid());
  ASSERT_TRUE(service);
  EXPECT_EQ(*service, own_nice());
  // The workers stay for an idle minute after the add.
  const auto workers = children_named(lib.core.pid(), "tovi-media-worker");
  ASSERT_FALSE(workers.empty());
  for (const auto& worker : workers) EXPECT_EQ(nice_of(worker.pid), std::min(*service + 10, 19)) << worker.pid;
  EXPECT_EQ(lib.core.finish().exit_code, 0);
}

// The command line's add names each file by itself: they are still
// measured together, on several workers.
TEST(IngestWorker, FilesNamedOneByOneOnTheCommandLineAreMeasuredTogether) {
  if (measure_pool_size() < 2) GTEST_SKIP() << "one hardware thread: the pool has one worker";
  TempDir dir;
  const fs::path media = dir / "media";
  fs::create_directories(media);
  const auto made = run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=320x240:r=25",
                                 "-frames:v", "60", (media / "shot_%02d.jpg").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const fs::path data = dir / "data";
  bundle_worker(data);
  ASSERT_EQ(run_core(data, {"--cli", "list"}).exit_code, 0);  // the library exists
  std::vector<std::string> args{"--cli", "add"};
  for (const auto& name : names_in(media)) args.push_back((media / name).string());

  CoreSession cli(data, {}, args);
  size_t most = 0;
  while (proc_entry(cli.pid()) && proc_entry(cli.pid())->state != 'Z') {
    most = std::max(most, children_named(cli.pid(), "tovi-media-worker").size());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const ProcessResult done = cli.finish();
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(parse_json(done.out).value().size(), 60u);
  EXPECT_GT(most, 1u);

  auto db = open_database((data / "library.db").string(), SQLITE_OPEN_READONLY, 1000);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(query_count(*db, "SELECT count(*) FROM assets WHERE status=1 AND width=320 AND codec='mjpeg'").value(), 60);
  EXPECT_EQ(query_count(*db, "SELECT count(*) FROM sources WHERE kind='file'").value(), 60);
}

// A stand-in worker that hands each request line to a fresh real worker,
// logs the lines it reads, and kills itself on a file named "crash".
std::string crashing_stand_in(const fs::path& log) {
  return "#!/bin/sh\n"
         "while IFS= read -r line; do\n"
         "  printf '%s %s\\n' \"$$\" \"$line\" >> '" +
         log.string() +
         "'\n"
         "  case \"$line\" in *crash*) kill -9 $$ ;; esac\n"
         "  printf '%s\\n' \"$line\" | '" +
         kWorker.string() +
         "'\n"
         "done\n";
}

TEST(IngestWorker, AWorkerThatDiesOnAFileFailsThatFileAndLeavesNoChild) {
  TempDir dir;
  const fs::path media = dir / "media";
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(make_png(media / ("ok" + std::to_string(i) + ".png"), "blue", "80x60"));
  ASSERT_TRUE(make_png(media / "crash.png", "blue", "80x60"));
  const fs::path data = dir / "data";
  const fs::path stand_in = dir / "stand-in.sh";
  write_file(stand_in, crashing_stand_in(dir / "lines.log"));
  fs::permissions(stand_in, fs::perms::owner_all);
  bundle_worker(data, stand_in);
  LibraryService lib(data);
  ASSERT_EQ(lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()})).size(), 13u);

  const auto crash = lib.rows("SELECT status,meta,width FROM assets WHERE name='crash.png'");
  ASSERT_EQ(crash.size(), 1u);
  EXPECT_EQ(crash[0]["status"], 2);
  EXPECT_EQ(crash[0]["meta"], "null");
  EXPECT_EQ(crash[0]["width"], 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets WHERE name<>'crash.png' AND status=1 AND width=80 AND hue='蓝'"),
            12);

  // The stand-in that read the crash line is gone and reaped; every child
  // left is a live stand-in of this run.
  const std::string lines = read_file(dir / "lines.log");
  const auto at = lines.find("crash.png");
  ASSERT_NE(at, std::string::npos);
  const auto line_start = lines.rfind('\n', at);
  const pid_t crashed = std::stoi(lines.substr(line_start == std::string::npos ? 0 : line_start + 1));
  EXPECT_TRUE(process_gone(crashed));
  // (A script started by that name shows the name of the link.)
  for (const auto& child : children_named(lib.core.pid(), "tovi-media-worker")) {
    EXPECT_NE(child.state, 'Z');
    EXPECT_NE(child.pid, crashed);
  }

  // A later file goes to a worker started after the crash.
  ASSERT_TRUE(make_png(dir / "later" / "after.png", "green", "40x30"));
  ASSERT_EQ(lib.result("addPaths", Json::array({Json::array({(dir / "later").string()}), Json::object()})).size(), 1u);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets WHERE name='after.png' AND status=1 AND width=40 AND hue='绿'"), 1);
  EXPECT_EQ(lib.core.finish().exit_code, 0);
}

// One slot, as a pool thread holds it: the file that kills its worker
// fails, the next file is served by a new worker of the same slot.
TEST(IngestWorker, TheSlotRestartsItsWorkerAfterADeath) {
  TempDir dir;
  ASSERT_TRUE(make_png(dir / "media" / "crash.png", "red", "64x48"));
  ASSERT_TRUE(make_png(dir / "media" / "next.png", "red", "64x48"));
  const fs::path stand_in = dir / "stand-in.sh";
  write_file(stand_in, crashing_stand_in(dir / "lines.log"));
  fs::permissions(stand_in, fs::perms::owner_all);
  const fs::path resources = dir / "resources";
  fs::create_directories(resources / "native/bin");
  fs::create_symlink(stand_in, resources / "native/bin/tovi-media-worker");

  MeasureSlot slot;
  const MediaMeasure failed = measure_media(&slot, resources, dir / "media" / "crash.png", "image");
  EXPECT_TRUE(failed.probe.facts.is_null());
  EXPECT_FALSE(failed.probe.poster);
  EXPECT_EQ(slot.worker.pid, -1);

  const MediaMeasure next = measure_media(&slot, resources, dir / "media" / "next.png", "image");
  EXPECT_EQ(next.probe.facts["streams"][0]["width"], 64);
  ASSERT_TRUE(next.probe.poster);
  ASSERT_TRUE(next.colour);
  EXPECT_GT(next.colour->red, 200);
  EXPECT_LT(next.colour->blue, 60);
  ASSERT_TRUE(next.print);
  EXPECT_EQ(next.print->size(), kVisualPrintBytes);
  const pid_t restarted = slot.worker.pid;
  EXPECT_GT(restarted, 0);
  close_measure_slot(slot);
  EXPECT_TRUE(process_gone(restarted));
}

// The same table of files added by a library with the worker and by one
// without it (ffprobe and ffmpeg instead): the same stored facts, and the
// values those facts must have.
TEST(IngestWorker, TheProgramsRoadStoresWhatTheWorkerRoadStores) {
  TempDir dir;
  const fs::path media = dir / "media";
  ASSERT_TRUE(make_png(media / "red.png", "red", "64x48"));
  ASSERT_TRUE(ffmpeg_make(media / "photo.jpg", "testsrc=s=96x64", {"-frames:v", "1"}));
  ASSERT_TRUE(ffmpeg_make(media / "leaf.webp", "color=c=green:s=50x40", {"-frames:v", "1", "-c:v", "libwebp"}));
  ASSERT_TRUE(ffmpeg_make(media / "moving.gif", "testsrc=s=40x30:r=10", {"-frames:v", "3"}));
  ASSERT_TRUE(ffmpeg_make(media / "sound.mp4", "testsrc=s=64x48:d=1:r=10",
                          {"-f", "lavfi", "-i", "sine=d=1", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}));
  ASSERT_TRUE(make_wav(media / "tone.wav"));

  const fs::path with = dir / "with";
  const fs::path without = dir / "without";
  bundle_worker(with);
  std::map<std::string, Json> rows[2];
  std::map<std::string, std::string> thumbs[2];
  std::string errors[2];
  const fs::path datas[2] = {with, without};
  for (int road = 0; road < 2; ++road) {
    LibraryService lib(datas[road]);
    ASSERT_EQ(lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()})).size(), 6u);
    for (auto& row :
         lib.rows("SELECT a.*,nullif(hex(p.print),'') AS print FROM assets a LEFT JOIN native_print p ON p.id=a.id")) {
      const std::string name = row["name"].get<std::string>();
      thumbs[road][name] =
          read_file(thumbnail_path(lib.state, row["id"].get<int64_t>(), row["kind"].get<std::string>()));
      for (const char* volatile_column : {"id", "added_at", "tv", "mtime", "btime", "source_id"})
        row.erase(volatile_column);
      rows[road][name] = row;
    }
    errors[road] = lib.core.finish().err;
  }

  struct Expect {
    const char* name;
    int width;
    int height;
    const char* codec;
    int has_audio;
    const char* hue;  // null: not checked
    bool print;
  };
  const Expect table[] = {
      {"red.png", 64, 48, "png", 0, "红", true},        {"photo.jpg", 96, 64, "mjpeg", 0, nullptr, true},
      {"leaf.webp", 50, 40, "webp", 0, "绿", true},     {"moving.gif", 40, 30, "gif", 0, nullptr, true},
      {"sound.mp4", 64, 48, "h264", 1, nullptr, false}, {"tone.wav", 0, 0, "", 1, nullptr, false},
  };
  ASSERT_EQ(rows[0].size(), 6u);
  ASSERT_EQ(rows[1].size(), 6u);
  for (const Expect& e : table) {
    SCOPED_TRACE(e.name);
    const Json& row = rows[0][e.name];
    EXPECT_EQ(row, rows[1][e.name]);
    EXPECT_TRUE(thumbs[0][e.name] == thumbs[1][e.name]) << "thumbnails differ";
    EXPECT_FALSE(thumbs[0][e.name].empty());
    EXPECT_EQ(row["status"], 1);
    EXPECT_EQ(row["width"], e.width);
    EXPECT_EQ(row["height"], e.height);
    EXPECT_EQ(row["codec"], e.codec);
    EXPECT_EQ(row["has_audio"], e.has_audio);
    if (e.hue) {
      EXPECT_EQ(row["hue"], e.hue);
    }
    EXPECT_EQ(row["print"].is_string(), e.print);
    const auto meta = parse_json(row["meta"].get<std::string>());
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ((*meta)["format"]["filename"], "file:" + (fs::canonical(media) / e.name).string());
  }
  EXPECT_EQ(rows[0]["sound.mp4"]["fps"], 10.0);
  EXPECT_NEAR(rows[0]["sound.mp4"]["duration"].get<double>(), 1.0, 0.1);
  EXPECT_NEAR(rows[0]["tone.wav"]["duration"].get<double>(), 0.5, 0.05);
  EXPECT_TRUE(rows[0]["tone.wav"]["color"].is_null());

  // The library without the worker said so once, and recorded it once.
  const std::string said = "媒体处理组件无法启动，改用 ffprobe 与 ffmpeg";
  EXPECT_EQ(errors[0].find(said), std::string::npos);
  const auto first = errors[1].find(said);
  EXPECT_NE(first, std::string::npos) << errors[1];
  EXPECT_EQ(errors[1].find(said, first + 1), std::string::npos);
  EXPECT_EQ(import_failed_events(with), 0);
  EXPECT_EQ(import_failed_events(without), 1);
}

}  // namespace
}  // namespace tovi::test
